#include "app/startup.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <optional>

#include "app/command_table.hpp"
#include "app/managed_states.hpp"
#include "app/services/background_setup.hpp"
#include "frontend/app_context.hpp"
#include "platform/panic.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/thread.hpp"
#include "platform/shell/gtk_shell.hpp"
#include "platform/shell/single_instance.hpp"

namespace selvras {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

// Builds the context on its own thread with a large stack and waits for it.
// Nothing when the thread could not start or the builder panicked (both
// already reported on standard error).
std::optional<AppContext> build_context(std::function<AppContext(std::shared_ptr<const AssetStore>)> build,
                                        std::shared_ptr<const AssetStore> assets) {
    auto thread = rt::spawn_thread(rt::ThreadOptions{.name = "app-context", .stack_size = context_thread_stack},
                                   [build = std::move(build), assets = std::move(assets)]() mutable {
                                       return build(std::move(assets));
                                   });
    if (!thread) {
        std::fprintf(stderr, "Selvras: unable to create thread with 8MiB stack: %s\n", thread.error().message().c_str());
        return std::nullopt;
    }
    auto context = thread->join();
    if (!context) {
        std::fprintf(stderr, "Selvras: the application context panicked during creation: %s\n",
                     context.error().panic_message().c_str());
        return std::nullopt;
    }
    return std::move(*context);
}

}  // namespace

void on_main_window_event(ShellWindow& window, WindowEvent& event) {
    if (event.kind != WindowEvent::Kind::close_requested) return;
    event.prevent_close();
    (void)window.hide();
}

void on_tray_icon_event(AppHandle& app, const TrayEvent& event) {
    bool left_release = event.kind == TrayEvent::Kind::click && event.button == MouseButton::left &&
                        event.state == MouseButtonState::up;
    bool left_double = event.kind == TrayEvent::Kind::double_click && event.button == MouseButton::left;
    if (!left_release && !left_double) return;
    show_main_window(app);
}

void on_second_launch(AppHandle& app, const std::vector<std::string>& arguments) {
    // The autostart entry may fire while the member already runs Selvras:
    // that launch leaves the window as it is.
    if (std::ranges::find(arguments, autostart_flag) != arguments.end()) return;
    show_main_window(app);
}

void show_main_window(AppHandle& app) {
    ShellWindow* main = app.get_window("main");
    if (!main) return;
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
}

int run(std::vector<std::string> args, RunOptions options) {
    prepare_web_views();
    exit_on_uncaught_panic(startup_failure_exit_code, "Selvras: panicked");

    // One instance per session: a later launch shows this one's window.
    auto instance = SingleInstance::claim(app_identifier, args);
    if (!instance) {
        std::fprintf(stderr, "Selvras: %s\n", instance.error().c_str());
        return startup_failure_exit_code;
    }
    if (!*instance) return 0;
    if (!options.build_context) options.build_context = build_app_context;
    if (!options.assets) options.assets = embedded_assets;

    // The command tasks' runtime. It is shut down before the shell goes, so
    // no task outlives the application handle it holds.
    std::optional<rt::Runtime> runtime(rt::Runtime::multi_thread());
    CommandDispatcher dispatcher(runtime->handle());

    ShellBuilder builder;
    ManagedStates states = ManagedStates::for_this_user(app_identifier);
    if (options.services) states.services = options.services;
    states.register_with(builder);
    builder.with_dialog().with_fs(runtime->handle());
    // Folders the member picks in the dialog are the ones the page may
    // authorise (folder_grants.hpp).
    builder.on_folder_picked([grants = states.folder_grants](const fs::path& folder) { grants->grant(folder); });
    builder.setup([autostart = states.autostart](AppHandle& app) {
        return setup_background(app, *autostart, on_tray_icon_event);
    });
    builder.on_window_event(on_main_window_event);
    InvokeHandler invoke = [&dispatcher](AppHandle& app, IpcCall& call) {
        return dispatcher.dispatch_command(app, call);
    };
    if (options.wrap_invoke) invoke = options.wrap_invoke(std::move(invoke));
    builder.invoke_handler(std::move(invoke));

    auto context = build_context(options.build_context, options.assets());
    if (!context) return startup_failure_exit_code;

    auto shell = builder.build(std::move(*context), std::move(args));
    if (!shell) {
        std::fprintf(stderr, "Selvras: error while building Selvras: %s\n", shell.error().c_str());
        return startup_failure_exit_code;
    }
    if (options.on_built) options.on_built(**shell);
    (*instance)->on_activate([app = shell->get()](const std::vector<std::string>& arguments) {
        on_second_launch(*app, arguments);
    });
    int code = 0;
    try {
        (*shell)->run();
        code = (*shell)->exit_code();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Selvras: panicked on the main thread: %s\n", error.what());
        code = startup_failure_exit_code;
    } catch (...) {
        std::fprintf(stderr, "Selvras: panicked on the main thread\n");
        code = startup_failure_exit_code;
    }
    (*instance)->on_activate(nullptr);
    runtime.reset();
    return code;
}

}  // namespace selvras
