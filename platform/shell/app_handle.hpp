// What the application sees of the web-view shell: its windows, the tray
// icon, events to the page, the two path scopes, managed state and the IPC
// calls that the page makes. The GTK shell implements it; tests put a fake in
// its place to drive the command table without a display.
#pragma once

#include <any>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <variant>
#include <vector>

#include "platform/panic.hpp"
#include "platform/shell/path_scope.hpp"

namespace selvras {

using ShellResult = std::expected<void, std::string>;

// A window of the application. Any thread may call; the shell carries the
// operation out on the event-loop thread (at once when called there, queued
// otherwise, in which case the answer is success).
class ShellWindow {
public:
    virtual ~ShellWindow() = default;
    virtual const std::string& label() const = 0;
    virtual ShellResult show() = 0;
    virtual ShellResult hide() = 0;
    virtual ShellResult unminimize() = 0;
    virtual ShellResult set_focus() = 0;
    // The count on the application's launcher badge (the dock or task bar
    // icon); nothing removes the badge.
    virtual ShellResult set_badge_count(std::optional<std::int64_t> count) = 0;
    // Event-loop thread only: whether the window is shown (mapped) now.
    virtual bool is_visible() const = 0;
};

// An event of a window, delivered on the event-loop thread to each listener.
struct WindowEvent {
    enum class Kind { close_requested, focused, unfocused, destroyed };
    Kind kind;
    // Meaningful for close_requested: a listener that sets it keeps the window.
    bool close_prevented = false;
    void prevent_close() { close_prevented = true; }
};

enum class MouseButton { left, right, middle };
enum class MouseButtonState { up, down };

// An event of the tray icon, delivered on the event-loop thread.
struct TrayEvent {
    enum class Kind { click, double_click, enter, move, leave };
    Kind kind;
    MouseButton button = MouseButton::left;
    MouseButtonState state = MouseButtonState::up;
};

class AppHandle;
using TrayEventHandler = std::function<void(AppHandle&, const TrayEvent&)>;

// The application's tray icon. Event-loop thread only.
class TrayIcon {
public:
    virtual ~TrayIcon() = default;
    virtual const std::string& id() const = 0;
    // An empty text removes the title.
    virtual ShellResult set_title(std::string title) = 0;
    virtual ShellResult set_tooltip(std::string tooltip) = 0;
};

// A 32 x 32 RGBA image (or any size; `rgba` holds width * height * 4 bytes).
struct ShellIcon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;
};

struct TrayIconSpec {
    std::string id;
    std::string tooltip;
    std::optional<ShellIcon> icon;
    TrayEventHandler on_event;
};

// Managed state looked up by type; each type is registered once.
class StateRegistry {
public:
    template <typename T>
    void manage(std::shared_ptr<T> state) {
        std::lock_guard lock(mutex_);
        auto [_, inserted] = states_.emplace(std::type_index(typeid(T)), std::move(state));
        SLV_ASSERT(inserted, "a managed state type was registered twice");
    }
    // The state must have been registered; asking for another is a bug.
    template <typename T>
    T& get() const {
        std::lock_guard lock(mutex_);
        auto found = states_.find(std::type_index(typeid(T)));
        SLV_ASSERT(found != states_.end(), "a managed state was used before it was registered");
        return *std::any_cast<const std::shared_ptr<T>&>(found->second);
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::any> states_;
};

// The payload of an IPC call: normally the JSON text of the arguments object
// (the application reads it with its own value-tree rules); the page may also
// send raw bytes, which none of the application's commands accepts.
struct IpcJson {
    std::string text;
};
using IpcBytes = std::vector<std::uint8_t>;
using IpcPayload = std::variant<IpcJson, IpcBytes>;

// Answers one IPC call exactly once. Movable into a task on any thread. The
// first of `resolve`/`reject` wins and later ones are ignored; a resolver
// dropped without an answer answers with an error, so the page never waits
// for a call that a failed task abandoned.
class IpcResolver {
public:
    // `ok` true: `json` is the answer's JSON text; false: the failure text.
    using Sink = std::function<void(bool ok, std::string json_or_text)>;

    IpcResolver() = default;
    explicit IpcResolver(Sink sink) : sink_(std::move(sink)) {}
    IpcResolver(IpcResolver&& other) noexcept : sink_(std::exchange(other.sink_, nullptr)) {}
    IpcResolver& operator=(IpcResolver&& other) noexcept {
        if (this != &other) {
            abandon();
            sink_ = std::exchange(other.sink_, nullptr);
        }
        return *this;
    }
    IpcResolver(const IpcResolver&) = delete;
    IpcResolver& operator=(const IpcResolver&) = delete;
    ~IpcResolver() { abandon(); }

    void resolve(std::string json) {
        if (auto sink = std::exchange(sink_, nullptr)) sink(true, std::move(json));
    }
    void reject(std::string text) {
        if (auto sink = std::exchange(sink_, nullptr)) sink(false, std::move(text));
    }
    bool answered() const { return !sink_; }

private:
    void abandon() noexcept {
        if (auto sink = std::exchange(sink_, nullptr)) {
            try {
                sink(false, "the command ended without an answer");
            } catch (...) {
            }
        }
    }
    Sink sink_;
};

struct IpcCall {
    std::string command;
    IpcPayload payload;
    IpcResolver resolver;
};

// Receives every application command the page calls. Answers false when the
// name is not one of its commands (the shell then rejects the call with
// "Command {} not found"); otherwise it has taken the resolver and answers.
using InvokeHandler = std::function<bool(AppHandle&, IpcCall&)>;
using WindowEventListener = std::function<void(ShellWindow&, WindowEvent&)>;

class AppHandle {
public:
    virtual ~AppHandle() = default;

    // Nullptr when no window has the label. Any thread.
    virtual ShellWindow* get_window(std::string_view label) = 0;
    // Sends an event with a JSON payload to every window's page. Any thread;
    // it reaches the page after every answer and event sent before it. Names
    // hold only letters, digits, '-', '/', ':' and '_'.
    virtual ShellResult emit(std::string_view event, std::string payload_json) = 0;
    virtual PathScope& fs_scope() = 0;
    virtual PathScope& asset_scope() = 0;
    // Event-loop thread only.
    virtual std::expected<TrayIcon*, std::string> add_tray_icon(TrayIconSpec spec) = 0;
    virtual TrayIcon* tray_by_id(std::string_view id) = 0;
    virtual const std::vector<std::string>& args() const = 0;
    virtual StateRegistry& states() = 0;
    // The application's default window icon, when its context has one.
    virtual std::optional<ShellIcon> default_window_icon() const = 0;
    // The application's data folder (per user, named by the application's
    // identifier); not created here. Fails with a text when it cannot be
    // determined, as it does for a handle that has none. Any thread.
    virtual std::expected<std::filesystem::path, std::string> app_data_dir() const;
    // The application's configuration folder, likewise.
    virtual std::expected<std::filesystem::path, std::string> app_config_dir() const;
    // The application's own version, as its embedded configuration states it.
    virtual std::string package_version() const = 0;
    // Asks the event loop to end the application with `code`, which the
    // process then exits with. Any thread; the handle must outlive the call.
    virtual void request_exit(int code) = 0;

    template <typename T>
    T& state() { return states().get<T>(); }
};

// The rule on event names, shared by the shell and its fakes.
bool is_valid_event_name(std::string_view name);

}  // namespace selvras
