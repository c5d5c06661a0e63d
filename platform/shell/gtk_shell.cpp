/*
 * Implements the desktop shell on GTK 3 and WebKitGTK. GtkShell::run enters the GTK main loop,
 * whose first queued job registers the app and asset URI schemes, creates each configured window
 * with a web view loading the app page plus the embedded IPC bridge, and runs the setup hook. Page
 * messages arrive through a script message handler and are parsed in handle_message. From there
 * they go to the shell's own "plugin:" commands or to the host's invoke handler, with answers and
 * events returning as evaluated scripts. Work from other threads reaches the loop through
 * MainLoopQueue, and C callbacks route exceptions to fail, which stops the loop so run rethrows
 * them.
 */
#include "platform/shell/gtk_shell.hpp"

#include <atomic>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/runtime/runtime.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <nlohmann/json.hpp>

#include "platform/embedded_file.hpp"
#include "platform/fs/user_folders.hpp"
#include "platform/panic.hpp"
#include "platform/shell/asset_protocol.hpp"
#include "platform/shell/folder_watch.hpp"
#include "platform/shell/launcher_entry.hpp"
#include "platform/shell/status_notifier.hpp"

namespace selvras::embedded {
std::span<const EmbeddedFile> shell_files();
}

namespace selvras {

namespace fs = std::filesystem;

namespace {

// The bridge posts under this name; create_window registers a handler by it and listens on the
// matching detailed signal.
constexpr const char* ipc_handler_name = "selvrasIpc";

// Linear search of the embedded files; a missing bridge is asserted as a programming error, and
// the empty view after the assertion is reached only if it returns.
std::string_view bridge_script() {
    for (const EmbeddedFile& file : embedded::shell_files()) {
        if (file.path == "/ipc_bridge.js") return file.bytes;
    }
    SLV_ASSERT(false, "the IPC bridge script is not embedded");
    return {};
}

// A JSON string literal for `text`, safe to place in a script.
std::string js_string(std::string_view text) {
    // ensure_ascii set to true escapes every non-ASCII character, and invalid UTF-8 is replaced
    // instead of throwing, so any bytes yield one quoted literal that can be joined into script
    // text.
    return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

std::string base64(std::string_view bytes) {
    // GLib allocates the encoded text; it is copied into a std::string and freed.
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string text(encoded);
    g_free(encoded);
    return text;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

bool is_app_uri(const char* uri) {
    // Requiring the slash after the origin keeps a URI whose host merely begins with the origin's
    // text from matching.
    return uri && starts_with(uri, std::string(app_origin) + "/");
}

// The path part of "scheme://host/path?query".
std::string_view url_path(std::string_view uri) {
    auto scheme_end = uri.find("://");
    if (scheme_end == std::string_view::npos) return {};
    auto path_start = uri.find('/', scheme_end + 3);
    if (path_start == std::string_view::npos) return "/";
    return uri.substr(path_start);
}

// One FIFO of jobs drained in order on the main loop. Any thread may post;
// once closed, posts are dropped (the shell is gone). A job that throws ends
// the drain and hands what it threw to `on_failure`.
class MainLoopQueue : public std::enable_shared_from_this<MainLoopQueue> {
public:
    // Called on the loop thread with the exception from a failed job; the jobs after it in the
    // same drain are dropped.
    std::function<void(std::exception_ptr)> on_failure;

    // Only the first post after a drain schedules an idle source; later posts just append, since
    // the pending drain takes the whole deque. The source holds a heap shared_ptr to the queue,
    // deleted by its destroy notify, which keeps the queue alive until the drain has run.
    void post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        if (closed_) return;
        jobs_.push_back(std::move(job));
        if (scheduled_) return;
        scheduled_ = true;
        auto* self = new std::shared_ptr<MainLoopQueue>(shared_from_this());
        g_idle_add_full(G_PRIORITY_DEFAULT, &MainLoopQueue::drain, self,
                        [](gpointer data) { delete static_cast<std::shared_ptr<MainLoopQueue>*>(data); });
    }
    // dropped is declared before the lock, so the swapped-out jobs, and everything they captured,
    // are destroyed only after the mutex is released.
    void close() {
        std::deque<std::function<void()>> dropped;
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(jobs_);
    }

private:
    // Takes the whole batch under the lock and clears scheduled_, so a job that posts schedules a
    // fresh drain instead of joining this one; the jobs themselves run unlocked.
    static gboolean drain(gpointer data) {
        auto& self = *static_cast<std::shared_ptr<MainLoopQueue>*>(data);
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(self->mutex_);
            jobs.swap(self->jobs_);
            self->scheduled_ = false;
        }
        try {
            for (auto& job : jobs) {
                // Checked before each job, so a close, including one made by an earlier job of
                // this batch, skips the rest.
                if (self->is_closed()) break;
                job();
            }
        } catch (...) {
            if (self->on_failure) self->on_failure(std::current_exception());
        }
        // One-shot: the next post schedules a new source.
        return G_SOURCE_REMOVE;
    }
    bool is_closed() {
        std::lock_guard lock(mutex_);
        return closed_;
    }

    std::mutex mutex_;
    std::deque<std::function<void()>> jobs_;
    // True while an idle source is pending, which keeps posts from scheduling one source each.
    bool scheduled_ = false;
    // Never cleared once set: later posts are dropped and drains stop.
    bool closed_ = false;
};

}  // namespace

struct ShellWindowEntry;

struct GtkShell::Impl {
    // Set by the GtkShell constructor; the setup hook, invoke and emit all need the public object.
    GtkShell* owner = nullptr;
    AppContext context;
    std::vector<std::string> args;
    std::shared_ptr<StateRegistry> states;
    // With dialog or fs false, the matching "plugin:" commands fall through and are rejected as
    // not found.
    bool dialog = false;
    bool fs = false;
    // Runs file reads off the loop; build asserts it is present whenever fs is on.
    std::optional<rt::Handle> blocking;
    SetupHook setup;
    std::vector<WindowEventListener> window_listeners;
    InvokeHandler invoke;
    FolderPickedListener folder_picked;

    // run asserts the loop runs on this thread, and on_loop compares against it to choose between
    // acting now and posting.
    std::thread::id loop_thread = std::this_thread::get_id();
    std::shared_ptr<MainLoopQueue> queue = std::make_shared<MainLoopQueue>();
    // Paths the page may read through fs commands and through the asset scheme; answer_dialog
    // widens both with what the user picks.
    PathScope fs_scope;
    PathScope asset_scope;
    WebKitWebContext* web_context = nullptr;
    // Changed on the event-loop thread only; `get_window` may read it from any.
    std::mutex windows_mutex;
    // std::less<> lets get_window look up a string_view label without building a string.
    std::map<std::string, std::unique_ptr<ShellWindowEntry>, std::less<>> windows;
    std::vector<std::unique_ptr<StatusNotifierItem>> trays;
    std::unique_ptr<LauncherEntry> launcher;
    // Set when the setup hook returns an error; run panics with it after the loop ends.
    std::optional<std::string> setup_error;
    // The first panic (or other exception) that reached one of our callbacks
    // on the event-loop thread; it ends the loop and `run` rethrows it.
    std::exception_ptr failure;
    // The page's folder watches by resource id.
    std::map<std::uint32_t, std::unique_ptr<FolderWatch>> watches;
    // Resource ids start at 1 and are not reused within one shell.
    std::uint32_t next_watch = 1;
    // True only while gtk_main runs, so fail and window_destroyed never call gtk_main_quit outside
    // a loop.
    bool running = false;
    // Atomic because request_exit may be called from any thread.
    std::atomic<int> exit_code{0};

    // Our callbacks are called from C; nothing may unwind through those
    // frames, so each one hands what it throws to `fail`.
    void fail(std::exception_ptr error) {
        // Only the first failure is kept; later ones arrive while the loop is already winding
        // down.
        if (!failure) failure = std::move(error);
        if (running) gtk_main_quit();
    }
    template <class F>
    void guarded(F&& body) noexcept {
        try {
            body();
        } catch (...) {
            fail(std::current_exception());
        }
    }

    bool on_loop_thread() const { return std::this_thread::get_id() == loop_thread; }
    // The badge is the application's, not a window's: one for all windows.
    LauncherEntry& launcher_entry() {
        // Made on the first badge request, named after the application's identifier with
        // ".desktop" appended.
        if (!launcher) launcher = std::make_unique<LauncherEntry>(context.identifier + ".desktop");
        return *launcher;
    }
    void on_ready();
    void create_window(const WindowConfig& config);
    void window_destroyed(const std::string& label);
    void handle_message(ShellWindowEntry& window, std::string_view text);
    bool handle_shell_command(ShellWindowEntry& window, IpcCall& call);
    // Lives on the heap while a file chooser is open; the response handler takes ownership and
    // frees it.
    struct DialogCall {
        Impl* shell;
        bool multiple;
        IpcResolver resolver;
    };
    void open_dialog(ShellWindowEntry& window, const nlohmann::json& args, IpcResolver resolver);
    void answer_dialog(DialogCall& pending, GtkNativeDialog* dialog, gint response);
    void watch_folders(const nlohmann::json& args, IpcResolver& resolver);
    void run_script(WebKitWebView* view, const std::string& script);
};

// One per window: the ShellWindow the host sees, plus the widget and view pointers, which
// on_destroy clears when GTK destroys the window.
struct ShellWindowEntry final : ShellWindow {
    GtkShell::Impl* shell;
    std::string label_;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;

    ShellWindowEntry(GtkShell::Impl* s, std::string l) : shell(s), label_(std::move(l)) {}

    const std::string& label() const override { return label_; }

    // On the loop thread the operation runs at once, or fails if the window is already destroyed.
    // From another thread it is posted and finds the window again by label, since this entry may
    // be gone by then; that path reports success even if the window vanishes before the job runs.
    ShellResult on_loop(std::function<void(GtkWindow*)> operation) {
        if (shell->on_loop_thread()) {
            if (!window) return std::unexpected(std::string("the window is gone"));
            operation(GTK_WINDOW(window));
            return {};
        }
        std::string wanted = label_;
        GtkShell::Impl* owner = shell;
        shell->queue->post([owner, wanted, operation = std::move(operation)] {
            auto found = owner->windows.find(wanted);
            if (found != owner->windows.end() && found->second->window) operation(GTK_WINDOW(found->second->window));
        });
        return {};
    }
    ShellResult show() override { return on_loop([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); }); }
    ShellResult hide() override { return on_loop([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); }); }
    ShellResult unminimize() override { return on_loop([](GtkWindow* w) { gtk_window_deiconify(w); }); }
    ShellResult set_focus() override { return on_loop([](GtkWindow* w) { gtk_window_present(w); }); }
    // on_loop serves only to reach the loop thread; the window is unused because the badge belongs
    // to the application, yet on the loop thread a destroyed window still makes this fail.
    ShellResult set_badge_count(std::optional<std::int64_t> count) override {
        GtkShell::Impl* owner = shell;
        return on_loop([owner, count](GtkWindow*) { owner->launcher_entry().set_count(count); });
    }
    bool is_visible() const override { return window && gtk_widget_get_visible(window); }

    void dispatch(WindowEvent& event) {
        // Listeners run in order and may set close_prevented on the shared event.
        for (auto& listener : shell->window_listeners) listener(*this, event);
    }
};

namespace {

gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    auto* entry = static_cast<ShellWindowEntry*>(data);
    // A listener that fails keeps the window: the failure ends the
    // application in order anyway.
    WindowEvent event{WindowEvent::Kind::close_requested};
    bool dispatched = false;
    entry->shell->guarded([&] {
        entry->dispatch(event);
        dispatched = true;
    });
    // TRUE keeps the window: a listener threw or one set close_prevented. FALSE lets GTK destroy
    // it, which then fires on_destroy.
    return !dispatched || event.close_prevented ? TRUE : FALSE;
}

void on_focus_change(GtkWidget*, GdkEvent* event, gpointer data) {
    auto* entry = static_cast<ShellWindowEntry*>(data);
    entry->shell->guarded([&] {
        // Both focus signals share this handler; the event's in flag tells them apart.
        WindowEvent window_event{event->focus_change.in ? WindowEvent::Kind::focused : WindowEvent::Kind::unfocused};
        entry->dispatch(window_event);
    });
}

void on_destroy(GtkWidget*, gpointer data) {
    auto* entry = static_cast<ShellWindowEntry*>(data);
    entry->shell->guarded([&] {
        WindowEvent event{WindowEvent::Kind::destroyed};
        entry->dispatch(event);
    });
    // Cleared before window_destroyed so posted jobs and get_window already see the window as
    // gone; the entry itself is erased later by the queued job.
    entry->window = nullptr;
    entry->view = nullptr;
    entry->shell->window_destroyed(entry->label_);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Responses keep the default handling; only navigation and new-window decisions are filtered.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // New windows are never opened, whatever page asks.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    // Only the application's own pages may hold the bridge, so the window
    // never leaves its origin.
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    if (is_app_uri(webkit_uri_request_get_uri(request))) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* entry = static_cast<ShellWindowEntry*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // Non-string messages are ignored; a null string becomes an empty message, which
    // handle_message drops as unparsable.
    if (!jsc_value_is_string(value)) return;
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    entry->shell->guarded([&] { entry->shell->handle_message(*entry, message); });
}

void finish_with_bytes(WebKitURISchemeRequest* request, std::string bytes, const std::string& content_type,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
    // The string moves to the heap and its buffer is wrapped without a copy; the GBytes free
    // function deletes it when the last reference to the bytes goes. The local references are
    // dropped after finishing, leaving the response's own.
    auto* owned = new std::string(std::move(bytes));
    GBytes* data = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                              [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    gsize size = g_bytes_get_size(data);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : headers) soup_message_headers_append(soup, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, soup);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(data);
}

void finish_error(WebKitURISchemeRequest* request, int code, const std::string& text) {
    GError* error = g_error_new_literal(G_IO_ERROR, code, text.c_str());
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

void serve_app_scheme(GtkShell::Impl* shell, WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // Any failed lookup is answered as not found with one fixed text; a Content-Security-Policy
    // header is added only when the asset carries one.
    auto served = serve_app_asset(shell->context, url_path(uri ? uri : ""));
    if (!served) {
        finish_error(request, G_IO_ERROR_NOT_FOUND, "the entry page is missing");
        return;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    if (served->content_security_policy) headers.emplace_back("Content-Security-Policy", *served->content_security_policy);
    finish_with_bytes(request, std::move(served->bytes), served->content_type, headers);
}

void serve_asset_scheme(GtkShell::Impl* shell, WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    // asset_scope decides first, and a refusal is answered as permission denied with the scope's
    // text. An allowed file is streamed rather than read into memory.
    auto file = resolve_asset_file(shell->asset_scope, url_path(uri ? uri : ""));
    if (!file) {
        finish_error(request, G_IO_ERROR_PERMISSION_DENIED, file.error());
        return;
    }
    GFile* handle = g_file_new_for_path(file->c_str());
    GError* error = nullptr;
    GFileInputStream* stream = g_file_read(handle, nullptr, &error);
    g_object_unref(handle);
    std::error_code size_error;
    auto size = fs::file_size(*file, size_error);
    // The response needs both a stream and a size; when both fail, GIO's message is the one
    // reported.
    if (!stream || size_error) {
        finish_error(request, G_IO_ERROR_FAILED, error ? error->message : size_error.message());
        g_clear_error(&error);
        if (stream) g_object_unref(stream);
        return;
    }
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(G_INPUT_STREAM(stream), static_cast<gint64>(size));
    webkit_uri_scheme_response_set_content_type(response, content_type_for(file->string()).c_str());
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Lets pages on the app origin read these responses across the two schemes.
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(app_origin).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

void on_app_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell::Impl*>(data);
    shell->guarded([&] { serve_app_scheme(shell, request); });
}

void on_asset_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* shell = static_cast<GtkShell::Impl*>(data);
    shell->guarded([&] { serve_asset_scheme(shell, request); });
}

// The web view asks the session for the accessibility bus's address, and
// waits for the answer, when its first page is created. On a desktop whose
// accessibility bus is not running yet, the session starts it for that call
// (about 0.1 s, during which the view's processes are not started). Asking
// without waiting before the display is opened lets that start overlap the
// toolkit's own start-up; when the bus already runs it answers at once. The
// answer itself is not needed here.
void start_accessibility_bus() {
    GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // No session bus means no call is made.
    if (!session) return;
    g_dbus_connection_call(session, "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", nullptr,
                           G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           [](GObject* source, GAsyncResult* result, gpointer) {
                               // The reply is only released; a failure is ignored.
                               GVariant* answer = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
                               if (answer) g_variant_unref(answer);
                           },
                           nullptr);
    g_object_unref(session);
}

// True when this machine has no graphics device for GL to draw with (no
// render node, no proprietary driver's control device): GL would then be a
// software renderer on the processor. Virtual machines, remote desktops and
// virtual displays are such machines.
bool software_gl_only() {
    std::error_code error;
    // The proprietary driver's control device counts as a graphics device; an error from exists,
    // or a missing /dev/dri, counts as no device.
    if (fs::exists("/dev/nvidiactl", error)) return false;
    for (fs::directory_iterator it("/dev/dri", error), end; !error && it != end; it.increment(error)) {
        // A render node, e.g. renderD128, is enough.
        if (it->path().filename().string().starts_with("renderD")) return false;
    }
    return true;
}

// A page the engine takes for hidden (its window hidden or minimised) gets
// its timers aligned to whole seconds and stretched: a 1 s interval fires
// every 2 s, a 5 s one every 5.5 s. Without this throttling its timers keep
// their pace. (Animation frames stop in a hidden page all the same: nothing
// is drawn. Requests are never held back.) An engine without the feature
// keeps its own behaviour; the desktop tests would tell.
void keep_timers_at_pace_when_hidden(WebKitSettings* settings) {
    WebKitFeatureList* features = webkit_settings_get_all_features();
    // The feature is found by identifier; when the engine lists none by that name, nothing
    // changes.
    for (gsize i = 0; i < webkit_feature_list_get_length(features); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features, i);
        if (std::string_view(webkit_feature_get_identifier(feature)) == "HiddenPageDOMTimerThrottling") {
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
        }
    }
    webkit_feature_list_unref(features);
}

GdkPixbuf* pixbuf_from(const ShellIcon& icon) {
    // Only a buffer of exactly width*height*4 bytes is accepted, e.g. 16x16 needs 1024; anything
    // else gives nullptr and the caller sets no icon.
    if (icon.width == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return nullptr;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    // RGBA at 8 bits per channel with alpha, rows width*4 bytes apart; the pixbuf holds its own
    // reference to the bytes, so ours is dropped.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    g_bytes_unref(bytes);
    return pixbuf;
}

}  // namespace

void GtkShell::Impl::run_script(WebKitWebView* view, const std::string& script) {
    // No cancellable and no completion callback: results and script errors are not reported back.
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

// Runs as the first queued job inside gtk_main, so schemes, windows and the setup hook all start
// within the loop. An exception from setup reaches fail through the queue's on_failure; an error
// result is kept and quits the loop for run to report.
void GtkShell::Impl::on_ready() {
    web_context = webkit_web_context_new();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    for (std::string_view scheme : {app_scheme, asset_scheme}) {
        std::string name(scheme);
        // Both schemes are marked secure and CORS-enabled before any view loads from them.
        webkit_security_manager_register_uri_scheme_as_secure(security, name.c_str());
        webkit_security_manager_register_uri_scheme_as_cors_enabled(security, name.c_str());
    }
    webkit_web_context_register_uri_scheme(web_context, std::string(app_scheme).c_str(), &on_app_scheme, this, nullptr);
    webkit_web_context_register_uri_scheme(web_context, std::string(asset_scheme).c_str(), &on_asset_scheme, this,
                                           nullptr);
    for (const WindowConfig& config : context.windows) create_window(config);
    if (setup) {
        ShellResult result = setup(*owner);
        if (!result) {
            setup_error = result.error();
            gtk_main_quit();
        }
    }
}

void GtkShell::Impl::create_window(const WindowConfig& config) {
    // The entry is the data of every window, view and content-manager signal, so it must outlive
    // the widget; it joins windows last, under windows_mutex.
    auto entry = std::make_unique<ShellWindowEntry>(this, config.label);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), config.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
    // Size hints are set only when some minimum is positive; the other minimum then goes in as
    // given.
    if (config.min_width > 0 || config.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = config.min_width;
        hints.min_height = config.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_resizable(GTK_WINDOW(window), config.resizable);
    if (context.default_icon) {
        if (GdkPixbuf* icon = pixbuf_from(*context.default_icon)) {
            gtk_window_set_icon(GTK_WINDOW(window), icon);
            g_object_unref(icon);
        }
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string bridge(bridge_script());
    std::string allow = std::string(app_origin) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    // The bridge is injected at document start, in the top frame only, and only into pages under
    // the app origin.
    WebKitUserScript* script = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(content, ipc_handler_name);
    g_signal_connect(content, (std::string("script-message-received::") + ipc_handler_name).c_str(),
                     G_CALLBACK(on_script_message), entry.get());

    auto* view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
    // The view now holds the manager, so the reference from webkit_user_content_manager_new is
    // dropped.
    g_object_unref(content);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_javascript(settings, TRUE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    // Without a graphics device, composited drawing runs GL on the processor:
    // its set-up and shader compilation held the first frame of the page
    // back by 0.4-0.9 s on a loaded machine, against ~0.1 s drawing it
    // directly. With a device, the engine's own choice stands.
    if (software_gl_only()) {
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    if (!config.background_throttling) keep_timers_at_pace_when_hidden(settings);
    g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), entry.get());
    g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_change), entry.get());
    g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_change), entry.get());
    g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), entry.get());
    entry->window = window;
    entry->view = view;

    // config.page is joined to the origin with a slash, e.g. "index.html" loads app_origin +
    // "/index.html".
    webkit_web_view_load_uri(view, (std::string(app_origin) + "/" + config.page).c_str());
    // The view is shown even when the window stays hidden, so a later show of the window displays
    // the page at once.
    gtk_widget_show(GTK_WIDGET(view));
    if (config.visible) gtk_widget_show(window);
    std::lock_guard lock(windows_mutex);
    windows.emplace(config.label, std::move(entry));
}

void GtkShell::Impl::window_destroyed(const std::string& label) {
    // The entry may be the caller's; drop it once the signal has returned.
    queue->post([this, label] {
        {
            std::lock_guard lock(windows_mutex);
            windows.erase(label);
        }
        // Destroying the last window ends the loop.
        if (windows.empty() && running) gtk_main_quit();
    });
}

void GtkShell::Impl::handle_message(ShellWindowEntry& window, std::string_view text) {
    // Only the application's own page may call; the navigation policy keeps
    // the window on it, and this check holds even if a load slips past.
    if (!window.view || !is_app_uri(webkit_web_view_get_uri(window.view))) return;
    // The bridge sends a flat header object on the first line, then, for
    // JSON arguments, their text; a header nested deeper is not from it.
    std::string_view header = text;
    std::optional<std::string_view> args_text;
    if (auto cut = text.find('\n'); cut != std::string_view::npos) {
        header = text.substr(0, cut);
        args_text = text.substr(cut + 1);
    }
    // The callback discards any value nested deeper than 2, and with exceptions off, unparsable
    // text gives a discarded value that fails the object check below.
    nlohmann::json message = nlohmann::json::parse(header, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        return depth <= 2;
    }, false);
    if (!message.is_object()) return;
    auto key = message.find("key");
    auto id = message.find("id");
    auto cmd = message.find("cmd");
    // A message lacking a string key, an unsigned id or a string cmd is dropped without an answer.
    if (key == message.end() || !key->is_string() || id == message.end() || !id->is_number_unsigned() ||
        cmd == message.end() || !cmd->is_string()) {
        return;
    }

    std::string label = window.label_;
    std::string answer_key = js_string(key->get<std::string>());
    std::uint64_t call_id = id->get<std::uint64_t>();
    std::weak_ptr<MainLoopQueue> weak_queue = queue;
    Impl* self = this;
    // The resolver may run on any thread, including a blocking-pool worker. It holds only a weak
    // pointer to the queue, so once the shell is gone it does nothing. The posted job finds the
    // window by label again, so a window closed meanwhile gets no answer.
    IpcResolver resolver([weak_queue, self, label, answer_key, call_id](bool ok, std::string text) {
        auto queue = weak_queue.lock();
        if (!queue) return;
        // For key "k", id 7 and a rejection with text "no", the script ends in
        // answer("k",7,false,"no").
        std::string script = "window.__SELVRAS_NATIVE__ && window.__SELVRAS_NATIVE__.answer(" + answer_key + "," +
                             std::to_string(call_id) + "," + (ok ? "true" : "false") + "," + js_string(text) + ")";
        queue->post([self, label, script = std::move(script)] {
            auto found = self->windows.find(label);
            if (found != self->windows.end() && found->second->view) self->run_script(found->second->view, script);
        });
    });

    IpcPayload payload;
    // A base64 "bytes" field wins, then the text after the newline, then an empty JSON object.
    if (auto bytes = message.find("bytes"); bytes != message.end() && bytes->is_string()) {
        gsize length = 0;
        guchar* decoded = g_base64_decode(bytes->get_ref<const std::string&>().c_str(), &length);
        payload = IpcBytes(decoded, decoded + length);
        g_free(decoded);
    } else if (args_text) {
        payload = IpcJson{std::string(*args_text)};
    } else {
        payload = IpcJson{"{}"};
    }
    IpcCall call{cmd->get<std::string>(), std::move(payload), std::move(resolver)};

    // "plugin:" commands go only to the shell and all others only to invoke; either one falling
    // through is rejected as not found.
    if (starts_with(call.command, "plugin:")) {
        if (handle_shell_command(window, call)) return;
    } else if (invoke && invoke(*owner, call)) {
        return;
    }
    call.resolver.reject("Command " + call.command + " not found");
}

// Returns true once the call is answered or handed on; false leaves the rejection to
// handle_message. A bytes payload counts as no options.
bool GtkShell::Impl::handle_shell_command(ShellWindowEntry& window, IpcCall& call) {
    nlohmann::json parsed = nlohmann::json::object();
    if (const auto* text = std::get_if<IpcJson>(&call.payload)) {
        // The shell's own commands take flat options; deeper nesting is refused.
        parsed = nlohmann::json::parse(text->text, [](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
            return depth <= 4;
        }, false);
        if (!parsed.is_object()) parsed = nlohmann::json::object();
    }
    const nlohmann::json* args = &parsed;
    if (call.command == "plugin:app|version") {
        call.resolver.resolve(nlohmann::json(context.version).dump());
        return true;
    }
    if (call.command == "plugin:app|name") {
        call.resolver.resolve(nlohmann::json(context.product_name).dump());
        return true;
    }
    if (call.command == "plugin:app|identifier") {
        call.resolver.resolve(nlohmann::json(context.identifier).dump());
        return true;
    }
    if (dialog && call.command == "plugin:dialog|open") {
        // Options may be nested under "options" or given flat.
        const nlohmann::json& options = args->contains("options") && (*args)["options"].is_object() ? (*args)["options"] : *args;
        open_dialog(window, options, std::move(call.resolver));
        return true;
    }
    if (fs && call.command == "plugin:fs|watch") {
        watch_folders(*args, call.resolver);
        return true;
    }
    if (call.command == "plugin:resources|close") {
        auto rid = args->find("rid");
        // Erasing the watch destroys it and ends its reports; an unknown or malformed rid is still
        // answered with null.
        if (rid != args->end() && rid->is_number_unsigned()) watches.erase(rid->get<std::uint32_t>());
        call.resolver.resolve("null");
        return true;
    }
    if (fs && (call.command == "plugin:fs|read_file" || call.command == "plugin:fs|read_dir" ||
               call.command == "plugin:fs|stat")) {
        auto path = args->find("path");
        if (path == args->end() || !path->is_string()) {
            // substr(7) strips "plugin:", so "plugin:fs|stat" is reported as "fs|stat".
            call.resolver.reject("invalid args `path` for command `" + call.command.substr(7) + "`");
            return true;
        }
        auto resolved = fs_scope.resolve(fs::path(path->get<std::string>()));
        if (!resolved) {
            call.resolver.reject("forbidden path: " + resolved.error());
            return true;
        }
        // File reads may be long; they run on the runtime's blocking pool,
        // which bounds how many run at once. A job the pool drops (the
        // runtime is shutting down) answers through the resolver's drop.
        blocking->spawn_blocking([command = call.command, file = *resolved, resolver = std::move(call.resolver)]() mutable {
            std::error_code error;
            if (command == "plugin:fs|read_file") {
                std::ifstream in(file, std::ios::binary);
                std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                // good() is false after reading to the end, so only a stream that failed short of
                // end-of-file is rejected, e.g. one that never opened.
                if (!in.good() && !in.eof()) return resolver.reject("cannot read " + file.string());
                // Base64 in a JSON string; the page's bridge hands it on as
                // a Uint8Array.
                resolver.resolve(js_string(base64(bytes)));
            } else if (command == "plugin:fs|read_dir") {
                nlohmann::json entries = nlohmann::json::array();
                for (fs::directory_iterator it(file, error), end; !error && it != end; it.increment(error)) {
                    // isDirectory and isFile follow a link to its target; isSymlink reports the
                    // entry itself.
                    entries.push_back({{"name", it->path().filename().string()},
                                       {"isDirectory", it->is_directory()},
                                       {"isFile", it->is_regular_file()},
                                       {"isSymlink", it->is_symlink()}});
                }
                if (error) return resolver.reject(file.string() + ": " + error.message());
                // replace keeps a name that is not valid UTF-8 from throwing during dump.
                resolver.resolve(entries.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
            } else {
                auto status = fs::status(file, error);
                // Size is read only for regular files and is 0 otherwise; an error from either
                // step rejects with the path.
                auto size = fs::is_regular_file(status) ? fs::file_size(file, error) : 0;
                if (error) return resolver.reject(file.string() + ": " + error.message());
                resolver.resolve(nlohmann::json{{"isFile", fs::is_regular_file(status)},
                                                {"isDirectory", fs::is_directory(status)},
                                                {"size", size}}
                                     .dump());
            }
        });
        return true;
    }
    return false;
}

// "plugin:fs|watch" {paths, options: {recursive, delayMs}}: answers the
// watch's resource id; each quiet burst of changes raises "fs-watch:<id>".
// Only folders inside the file-system scope may be watched.
void GtkShell::Impl::watch_folders(const nlohmann::json& args, IpcResolver& resolver) {
    auto paths = args.find("paths");
    if (paths == args.end() || !paths->is_array()) return resolver.reject("invalid args `paths` for command `fs|watch`");
    std::vector<fs::path> folders;
    for (const auto& path : *paths) {
        if (!path.is_string()) return resolver.reject("invalid args `paths` for command `fs|watch`");
        auto resolved = fs_scope.resolve(fs::path(path.get<std::string>()));
        if (!resolved) return resolver.reject("forbidden path: " + resolved.error());
        folders.push_back(*resolved);
    }
    const nlohmann::json options = args.contains("options") && args["options"].is_object() ? args["options"] : nlohmann::json::object();
    bool recursive = options.contains("recursive") && options["recursive"].is_boolean() && options["recursive"].get<bool>();
    // delayMs is capped at 60000, e.g. 90000 gives a 60 s delay; a missing or non-unsigned value
    // means no delay.
    std::uint64_t delay = options.contains("delayMs") && options["delayMs"].is_number_unsigned()
                              ? std::min<std::uint64_t>(options["delayMs"].get<std::uint64_t>(), 60'000)
                              : 0;
    // The id is taken before start, so a failed start leaves it unused.
    std::uint32_t rid = next_watch++;
    GtkShell* shell = owner;
    auto watch = FolderWatch::start(std::move(folders), recursive, std::chrono::milliseconds(delay),
                                    [shell, rid] { (void)shell->emit("fs-watch:" + std::to_string(rid), "null"); });
    if (!watch) return resolver.reject(watch.error());
    watches.emplace(rid, std::move(*watch));
    resolver.resolve(std::to_string(rid));
}

void GtkShell::Impl::open_dialog(ShellWindowEntry& window, const nlohmann::json& options, IpcResolver resolver) {
    bool directory = options.value("directory", false);
    bool multiple = options.value("multiple", false);
    std::string title = options.contains("title") && options["title"].is_string() ? options["title"].get<std::string>()
                                                                                   : std::string();
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), window.window ? GTK_WINDOW(window.window) : nullptr,
        directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), multiple);
    if (options.contains("defaultPath") && options["defaultPath"].is_string()) {
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser),
                                            options["defaultPath"].get_ref<const std::string&>().c_str());
    }
    auto* pending = new DialogCall{this, multiple, std::move(resolver)};
    // The handler takes ownership of pending and drops the chooser's creation reference, so both
    // live until the user answers.
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         std::unique_ptr<DialogCall> pending(static_cast<DialogCall*>(data));
                         pending->shell->guarded([&] { pending->shell->answer_dialog(*pending, dialog, response); });
                         g_object_unref(dialog);
                     }),
                     pending);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

// Each chosen path is made canonical first, and one that cannot be is left out; the rest widen
// both scopes, so the page can then read them through fs commands and the asset scheme.
void GtkShell::Impl::answer_dialog(DialogCall& pending, GtkNativeDialog* dialog, gint response) {
    nlohmann::json picked = nlohmann::json::array();
    if (response == GTK_RESPONSE_ACCEPT) {
        GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
        for (GSList* item = files; item; item = item->next) {
            std::error_code error;
            fs::path path = fs::canonical(static_cast<char*>(item->data), error);
            g_free(item->data);
            if (error) continue;
            // What the DJ picks becomes readable to the page.
            bool folder = fs::is_directory(path, error);
            for (PathScope* scope : {&fs_scope, &asset_scope}) {
                if (folder) scope->allow_folder(path);
                else scope->allow_file(path);
            }
            if (folder && folder_picked) folder_picked(path);
            picked.push_back(path.string());
        }
        g_slist_free(files);
    }
    // No pick gives null; multiple gives the whole array; otherwise the first path alone.
    nlohmann::json answer = picked.empty() ? nlohmann::json(nullptr) : pending.multiple ? picked : picked.front();
    pending.resolver.resolve(answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void prepare_web_views() {
    // Without overwrite, a value already set in the environment stands.
    if (software_gl_only()) g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", FALSE);
}

std::expected<std::unique_ptr<GtkShell>, std::string> ShellBuilder::build(AppContext context,
                                                                         std::vector<std::string> args) {
    start_accessibility_bus();
    if (!gtk_init_check(nullptr, nullptr)) {
        return std::unexpected(std::string(
            "cannot open a display: no desktop session is reachable (neither DISPLAY nor WAYLAND_DISPLAY works)"));
    }
    // The identifier becomes the program name and the product name the application name, each only
    // when not empty.
    if (!context.identifier.empty()) g_set_prgname(context.identifier.c_str());
    if (!context.product_name.empty()) g_set_application_name(context.product_name.c_str());
    auto impl = std::make_unique<GtkShell::Impl>();
    impl->context = std::move(context);
    impl->args = std::move(args);
    impl->states = states_;
    impl->dialog = dialog_;
    impl->fs = fs_;
    impl->blocking = blocking_;
    SLV_ASSERT(!fs_ || blocking_, "the file-system facility needs a blocking pool");
    impl->setup = std::move(setup_);
    impl->window_listeners = std::move(window_listeners_);
    impl->invoke = std::move(invoke_);
    impl->folder_picked = std::move(folder_picked_);
    return std::unique_ptr<GtkShell>(new GtkShell(std::move(impl)));
}

// on_failure holds a raw Impl pointer; the destructor closes the queue first, so no later drain
// runs jobs that could call it.
GtkShell::GtkShell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->owner = this;
    impl_->queue->on_failure = [impl = impl_.get()](std::exception_ptr error) { impl->fail(std::move(error)); };
}

// Closing the queue drops pending jobs and refuses new ones; watches, tray icons and the launcher
// entry go next.
GtkShell::~GtkShell() {
    impl_->queue->close();
    impl_->watches.clear();
    impl_->trays.clear();
    impl_->launcher.reset();
    for (auto& [label, entry] : impl_->windows) {
        if (entry->window) {
            // Handlers are disconnected before destroying, so on_destroy neither dispatches to
            // listeners nor posts for an entry about to be freed.
            g_signal_handlers_disconnect_by_data(entry->window, entry.get());
            gtk_widget_destroy(entry->window);
        }
    }
    impl_->windows.clear();
    if (impl_->web_context) g_object_unref(impl_->web_context);
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

void GtkShell::run() {
    SLV_ASSERT(impl_->on_loop_thread(), "the shell's event loop must run on the thread that built it");
    impl_->running = true;
    // Posted rather than called, so on_ready runs inside gtk_main, where its gtk_main_quit takes
    // effect.
    impl_->queue->post([impl = impl_.get()] { impl->on_ready(); });
    gtk_main();
    impl_->running = false;
    // std::exchange clears the stored failure as it is rethrown, so a later run starts without it.
    if (impl_->failure) std::rethrow_exception(std::exchange(impl_->failure, nullptr));
    if (impl_->setup_error) panic("the setup hook failed: " + *impl_->setup_error);
}

void GtkShell::quit() {
    // Posted, so quit works from any thread; once the queue is closed it does nothing.
    impl_->queue->post([] { gtk_main_quit(); });
}

void GtkShell::request_exit(int code) {
    // The code is stored before the quit is posted, so exit_code reads it once the loop has ended.
    impl_->exit_code.store(code);
    quit();
}

int GtkShell::exit_code() const { return impl_->exit_code.load(); }

ShellWindow* GtkShell::get_window(std::string_view label) {
    std::lock_guard lock(impl_->windows_mutex);
    auto found = impl_->windows.find(label);
    // A destroyed window reads as absent; the returned pointer stays valid only until the loop's
    // queued erase.
    return found == impl_->windows.end() || !found->second->window ? nullptr : found->second.get();
}

ShellResult GtkShell::emit(std::string_view event, std::string payload_json) {
    if (!is_valid_event_name(event)) return std::unexpected("invalid event name: " + std::string(event));
    // The payload travels as a quoted string, so the page receives its JSON text, e.g.
    // emit("fs-watch:3","null") ends in emit("fs-watch:3","null") in the script.
    std::string script = "window.__SELVRAS_NATIVE__ && window.__SELVRAS_NATIVE__.emit(" + js_string(event) + "," +
                         js_string(payload_json) + ")";
    impl_->queue->post([impl = impl_.get(), script = std::move(script)] {
        for (auto& [label, entry] : impl->windows) {
            if (entry->view) impl->run_script(entry->view, script);
        }
    });
    return {};
}

PathScope& GtkShell::fs_scope() { return impl_->fs_scope; }
PathScope& GtkShell::asset_scope() { return impl_->asset_scope; }

std::expected<TrayIcon*, std::string> GtkShell::add_tray_icon(TrayIconSpec spec) {
    // The handler is taken out of spec before its other fields are moved into create.
    auto handler = std::move(spec.on_event);
    auto item = StatusNotifierItem::create(spec.id, impl_->context.product_name, std::move(spec.tooltip),
                                           std::move(spec.icon), [this, handler](const TrayEvent& event) {
                                               // Tray events arrive from C callbacks, so the host's
                                               // handler runs guarded.
                                               impl_->guarded([&] {
                                                   if (handler) handler(*this, event);
                                               });
                                           });
    if (!item) return std::unexpected(item.error());
    impl_->trays.push_back(std::move(*item));
    // The vector holds unique_ptrs, so the returned pointer survives later additions.
    return impl_->trays.back().get();
}

// Linear search; the first icon with a matching id wins.
TrayIcon* GtkShell::tray_by_id(std::string_view id) {
    for (auto& tray : impl_->trays) {
        if (tray->id() == id) return tray.get();
    }
    return nullptr;
}

const std::vector<std::string>& GtkShell::args() const { return impl_->args; }
StateRegistry& GtkShell::states() { return *impl_->states; }
std::optional<ShellIcon> GtkShell::default_window_icon() const { return impl_->context.default_icon; }
const AppContext& GtkShell::context() const { return impl_->context; }

void GtkShell::evaluate_script(std::string label, std::string script) {
    // Dropped when the label has no live view by the time the job runs.
    impl_->queue->post([impl = impl_.get(), label = std::move(label), script = std::move(script)] {
        auto found = impl->windows.find(label);
        if (found != impl->windows.end() && found->second->view) impl->run_script(found->second->view, script);
    });
}

std::expected<std::filesystem::path, std::string> GtkShell::app_data_dir() const {
    auto base = user_data_folder();
    if (!base) return std::unexpected(base.error());
    // The identifier names the app's folder under the user's data folder.
    return *base / impl_->context.identifier;
}

std::expected<std::filesystem::path, std::string> GtkShell::app_config_dir() const {
    auto base = user_config_folder();
    if (!base) return std::unexpected(base.error());
    return *base / impl_->context.identifier;
}

std::string GtkShell::package_version() const { return impl_->context.version; }

}  // namespace selvras
