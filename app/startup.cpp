#include "app/startup.hpp"

#include <cstdio>
#include <exception>
#include <optional>

#include <pthread.h>

#include "app/background_presence_state.hpp"
#include "app/command_table.hpp"
#include "app/p2p/p2p_state.hpp"
#include "app/service_settings.hpp"
#include "app/services/background_setup.hpp"
#include "frontend/app_context.hpp"
#include "platform/panic.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/gtk_shell.hpp"

namespace selvras {

namespace {

constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

struct ContextJob {
    std::function<AppContext(std::shared_ptr<const AssetStore>)> build;
    std::shared_ptr<const AssetStore> assets;
    std::optional<AppContext> context;
    std::string failure;
};

void* build_context_on_thread(void* data) {
    auto* job = static_cast<ContextJob*>(data);
    pthread_setname_np(pthread_self(), "app-context");
    try {
        job->context = job->build(std::move(job->assets));
    } catch (const std::exception& error) {
        job->failure = error.what();
    } catch (...) {
        job->failure = "unknown failure";
    }
    return nullptr;
}

// Builds the context on its own thread with a large stack and waits for it.
// Nothing when the thread could not start or the builder failed (both already
// reported on standard error).
std::optional<AppContext> build_context(ContextJob job) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_thread_stack);
    pthread_t thread;
    int created = pthread_create(&thread, &attributes, &build_context_on_thread, &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) {
        std::fprintf(stderr, "Selvras: unable to create thread with 8MiB stack\n");
        return std::nullopt;
    }
    pthread_join(thread, nullptr);
    if (!job.context) {
        std::fprintf(stderr, "Selvras: the application context panicked during creation: %s\n", job.failure.c_str());
        return std::nullopt;
    }
    return std::move(job.context);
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
    ShellWindow* main = app.get_window("main");
    if (!main) return;
    (void)main->show();
    (void)main->unminimize();
    (void)main->set_focus();
}

int run(std::vector<std::string> args, RunOptions options) {
    if (!options.build_context) options.build_context = build_app_context;
    if (!options.assets) options.assets = embedded_assets;

    // The command tasks' runtime. It is shut down before the shell goes, so
    // no task outlives the application handle it holds.
    std::optional<rt::Runtime> runtime(rt::Runtime::multi_thread());
    CommandDispatcher dispatcher(runtime->handle());

    ShellBuilder builder;
    builder.manage(P2pState::create());
    builder.manage(std::make_shared<BackgroundPresenceState>());
    builder.manage(options.services ? options.services : ServiceSettings::from_build_settings());
    builder.with_dialog().with_fs();
    builder.setup([](AppHandle& app) { return setup_background(app, on_tray_icon_event); });
    builder.on_window_event(on_main_window_event);
    InvokeHandler invoke = [&dispatcher](AppHandle& app, IpcCall& call) {
        return dispatcher.dispatch_command(app, call);
    };
    if (options.wrap_invoke) invoke = options.wrap_invoke(std::move(invoke));
    builder.invoke_handler(std::move(invoke));

    auto context = build_context(ContextJob{options.build_context, options.assets(), std::nullopt, {}});
    if (!context) return startup_failure_exit_code;

    auto shell = builder.build(std::move(*context), std::move(args));
    if (!shell) {
        std::fprintf(stderr, "Selvras: error while building Selvras: %s\n", shell.error().c_str());
        return startup_failure_exit_code;
    }
    if (options.on_built) options.on_built(**shell);
    int code = 0;
    try {
        (*shell)->run();
        code = (*shell)->exit_code();
    } catch (const Panic& error) {
        std::fprintf(stderr, "Selvras: %s\n", error.what());
        code = startup_failure_exit_code;
    }
    runtime.reset();
    return code;
}

}  // namespace selvras
