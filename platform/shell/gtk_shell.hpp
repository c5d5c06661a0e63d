// The web-view application shell on Linux: GTK 3 windows, each holding a
// WebKitGTK web view that shows the embedded front end, the IPC bridge between
// the page and the invoke handler, events to the page, the asset protocol for
// local files, the folder dialog, the two path scopes and the tray icon.
//
// Everything that travels to a page (answers and events) passes through one
// queue drained in order on the main loop, so an event sent before an answer
// reaches the page before it, whatever thread sent them.
//
// Threads: build and run on the main thread; `emit`, the window operations,
// answers through an `IpcResolver` and `quit` from any thread; the rest on the
// event-loop thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/shell/app_context.hpp"
#include "platform/shell/app_handle.hpp"

namespace selvras {

class GtkShell;

// Chooses, before the first web view and before any other thread exists, how
// web views draw: on a machine without a graphics device they draw directly
// (see `GtkShell`), and the engine is told so up front, which lets it leave
// its GL set-up in this process until after the page's processes have been
// started. A choice already in the environment stands.
void prepare_web_views();

using SetupHook = std::function<ShellResult(AppHandle&)>;
// Told of each folder the member picks in the folder dialog (canonical path),
// on the event-loop thread, before the page learns of the pick.
using FolderPickedListener = std::function<void(const std::filesystem::path&)>;

// Collects what the application registers before the shell exists, in the
// order the application registers it.
class ShellBuilder {
public:
    template <typename T>
    ShellBuilder& manage(std::shared_ptr<T> state) {
        states_->manage(std::move(state));
        return *this;
    }
    // The folder dialog ("plugin:dialog|open") for the page.
    ShellBuilder& with_dialog() { dialog_ = true; return *this; }
    // The file-system facility: its scope starts empty; its reads run on the
    // blocking pool of `runtime`.
    ShellBuilder& with_fs(rt::Handle runtime) {
        fs_ = true;
        blocking_ = std::move(runtime);
        return *this;
    }
    ShellBuilder& setup(SetupHook hook) { setup_ = std::move(hook); return *this; }
    ShellBuilder& on_window_event(WindowEventListener listener) {
        window_listeners_.push_back(std::move(listener));
        return *this;
    }
    ShellBuilder& invoke_handler(InvokeHandler handler) { invoke_ = std::move(handler); return *this; }
    ShellBuilder& on_folder_picked(FolderPickedListener listener) {
        folder_picked_ = std::move(listener);
        return *this;
    }

    // Opens the display and prepares the shell; fails with a text when there
    // is no display to open.
    std::expected<std::unique_ptr<GtkShell>, std::string> build(AppContext context, std::vector<std::string> args);

private:
    friend class GtkShell;
    std::shared_ptr<StateRegistry> states_ = std::make_shared<StateRegistry>();
    bool dialog_ = false;
    bool fs_ = false;
    std::optional<rt::Handle> blocking_;
    SetupHook setup_;
    std::vector<WindowEventListener> window_listeners_;
    InvokeHandler invoke_;
    FolderPickedListener folder_picked_;
};

class GtkShell final : public AppHandle {
public:
    ~GtkShell() override;
    GtkShell(const GtkShell&) = delete;
    GtkShell& operator=(const GtkShell&) = delete;

    // Runs the event loop: when it is ready, creates the context's windows and
    // calls the setup hook once (an error there is fatal). Returns when `quit`
    // is called. A panic (or other exception) thrown by any of the
    // application's handlers on the event-loop thread ends the loop and
    // continues from here.
    void run();
    // Ends `run` (any thread). The application itself never quits this way.
    void quit();

    ShellWindow* get_window(std::string_view label) override;
    ShellResult emit(std::string_view event, std::string payload_json) override;
    PathScope& fs_scope() override;
    PathScope& asset_scope() override;
    std::expected<TrayIcon*, std::string> add_tray_icon(TrayIconSpec spec) override;
    TrayIcon* tray_by_id(std::string_view id) override;
    const std::vector<std::string>& args() const override;
    StateRegistry& states() override;
    std::optional<ShellIcon> default_window_icon() const override;
    std::expected<std::filesystem::path, std::string> app_data_dir() const override;
    std::expected<std::filesystem::path, std::string> app_config_dir() const override;
    std::string package_version() const override;
    void request_exit(int code) override;

    const AppContext& context() const;
    // Runs a script in the page of window `label` (any thread). Tests drive
    // the real page with it, as a member would through its controls.
    void evaluate_script(std::string label, std::string script);
    // The code of the last exit request, 0 when there was none.
    int exit_code() const;

    struct Impl;

private:
    friend class ShellBuilder;
    explicit GtkShell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace selvras
