/*
 * Lets desktop tests inspect and drive the running application from outside. An X11 probe finds
 * top-level windows by WM_CLASS instance and optional title, then asks them to close or minimise
 * the way a window manager would. Free functions make one-shot session-bus calls to a
 * StatusNotifierItem and run desktop-file-validate. TrayHostStandIn serves a StatusNotifierWatcher
 * from its own thread and GMainContext, recording registrations and launcher-entry signals under
 * one mutex. Each D-Bus helper opens a private connection through new_session_connection and
 * releases it before returning.
 */
#include "app/desktop_test_support.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>

namespace selvras::testing {

// Polls every 50 ms and checks once more after the deadline, so a condition that becomes true
// during the last sleep still counts. A zero timeout still evaluates the condition once; a 120 ms
// timeout gives about three checks in the loop plus the final one.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

namespace {

// Windows come and go while the toolkit starts; a request about one that just
// went away is not a failure of the test.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// Reads WM_NAME; the result is empty when the window has no name or the request fails.
std::string title_of(Display* display, Window window) {
    char* name = nullptr;
    std::string title;
    if (XFetchName(display, window, &name) && name) title = name;
    XFree(name);
    return title;
}

// Looks only at direct children of the root window and matches the instance part (res_name) of
// WM_CLASS, not the class part. The title is compared only when one is given, and windows whose
// class hint cannot be read are skipped.
std::vector<Window> windows_of(Display* display, const std::string& instance,
                               const std::optional<std::string>& title = std::nullopt) {
    std::vector<Window> found;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    // If the tree cannot be queried, the result is an empty list, so callers see no windows.
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        XClassHint hint{};
        if (XGetClassHint(display, children[i], &hint)) {
            if (hint.res_name && instance == hint.res_name && (!title || title_of(display, children[i]) == *title)) {
                found.push_back(children[i]);
            }
            // XGetClassHint allocates both strings, so they are freed whether or not the window
            // matched.
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
    }
    XFree(children);
    return found;
}

// IsViewable requires the window and all its ancestors to be mapped. A failed attribute request,
// such as for a window that has just gone, counts as not viewable.
bool viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

}  // namespace

// XOpenDisplay(nullptr) uses the DISPLAY environment variable; when it fails, display_ is null and
// every method returns false or does nothing. The error handler is process-wide and replaces any
// earlier one.
X11Probe::X11Probe() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(&ignore_x_errors); }
X11Probe::~X11Probe() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

// Counts mapped and unmapped windows alike, unlike is_viewable.
bool X11Probe::exists(const std::string& instance) {
    auto* display = static_cast<Display*>(display_);
    return display && !windows_of(display, instance).empty();
}

bool X11Probe::is_viewable(const std::string& instance, std::optional<std::string> title) {
    auto* display = static_cast<Display*>(display_);
    if (!display) return false;
    for (Window window : windows_of(display, instance, title)) {
        if (viewable(display, window)) return true;
    }
    return false;
}

// Windows that are not shown are skipped, so hidden ones (for example after minimise) get no close
// request.
void X11Probe::request_close(const std::string& instance, std::optional<std::string> title) {
    auto* display = static_cast<Display*>(display_);
    if (!display) return;
    for (Window window : windows_of(display, instance, title)) {
        if (!viewable(display, window)) continue;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        // The ICCCM form of a close request: a WM_PROTOCOLS ClientMessage with WM_DELETE_WINDOW in
        // the first data slot and a timestamp in the second. An empty event mask delivers it to
        // the client that created the window.
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
    }
    // Nothing else flushes the request buffer, so without this the messages could stay queued
    // after the call returns.
    XFlush(display);
}

void X11Probe::minimise(const std::string& instance, std::optional<std::string> title) {
    auto* display = static_cast<Display*>(display_);
    if (!display) return;
    // WM_STATE is written with WM_STATE as its own type, in 32-bit format with two items.
    Atom wm_state = XInternAtom(display, "WM_STATE", False);
    for (Window window : windows_of(display, instance, title)) {
        if (!viewable(display, window)) continue;
        // WM_STATE: the state (3, iconic) and the icon window (none).
        long state[2] = {IconicState, None};
        XChangeProperty(display, window, wm_state, wm_state, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(state), 2);
        // The toolkit takes an unmapping it did not ask for as minimising.
        XUnmapWindow(display, window);
    }
    XFlush(display);
}

namespace {

// Builds a non-shared connection from the session bus address. The message-bus flag makes it
// register with the bus and get a unique name. Any error is discarded and null is returned.
GDBusConnection* new_session_connection() {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (!address) return nullptr;
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    g_clear_error(&error);
    return connection;
}

}  // namespace

// The object path is fixed at /StatusNotifierItem, and the method gets two int32 zeros (the x,y
// form that Activate-style item methods take). Only whether a reply came back within 5000 ms
// matters; its content is dropped.
bool call_tray(const std::string& bus_name, const std::string& method) {
    GDBusConnection* connection = new_session_connection();
    if (!connection) return false;
    GVariant* reply = g_dbus_connection_call_sync(connection, bus_name.c_str(), "/StatusNotifierItem",
                                                  "org.kde.StatusNotifierItem", method.c_str(),
                                                  g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, nullptr);
    bool ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_object_unref(connection);
    return ok;
}

namespace {

// Introspection data for the watcher; serve registers its first interface, with method calls
// handled by on_call and property reads by on_get.
constexpr const char* watcher_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)xml";

}  // namespace

// Runs the checker named by SELVRAS_DESKTOP_FILE_VALIDATE without a PATH search, capturing stdout
// and discarding stderr. If the checker cannot be started, the spawn error text is returned, so
// the file reads as not valid. For example, an exit code of 1 usually shows as "status 256: ...",
// because the raw wait status is reported.
std::string validate_desktop_file(const std::string& path) {
    gchar* output = nullptr;
    gint status = 0;
    const gchar* argv[] = {SELVRAS_DESKTOP_FILE_VALIDATE, path.c_str(), nullptr};
    GError* error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr, nullptr,
                      &output, nullptr, &status, &error)) {
        std::string text = error ? error->message : "cannot run desktop-file-validate";
        g_clear_error(&error);
        return text;
    }
    std::string printed = output ? output : "";
    g_free(output);
    return g_spawn_check_wait_status(status, nullptr) ? std::string() : "status " + std::to_string(status) + ": " + printed;
}

// Reads the ToolTip property through org.freedesktop.DBus.Properties.Get, and only a "(v)" reply
// is accepted. Of the tooltip's (icon name, pixmaps, title, description) tuple, only the title is
// returned.
std::optional<std::string> tray_tooltip(const std::string& bus_name) {
    GDBusConnection* connection = new_session_connection();
    if (!connection) return std::nullopt;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, bus_name.c_str(), "/StatusNotifierItem", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierItem", "ToolTip"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    // The reply does not depend on the connection, so the connection is released before the reply
    // is parsed.
    g_object_unref(connection);
    if (!reply) return std::nullopt;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const char* title = nullptr;
    // The &s format borrows from `value`, so the title is copied into `text` before the variant is
    // released.
    g_variant_get(value, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string text = title ? title : "";
    g_variant_unref(value);
    g_variant_unref(reply);
    return text;
}

// mutex guards items, updates and owned, which the serving thread writes and callers read. context
// and loop are created with the object and released only by the destructor, after the thread has
// ended.
struct TrayHostStandIn::Impl {
    mutable std::mutex mutex;
    std::vector<std::string> items;
    std::vector<LauncherUpdate> updates;
    bool owned = false;

    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;

    // When the registered service starts with '/', it is an object path, and the item is recorded
    // by the caller's unique bus name; otherwise the given name is recorded. Repeated
    // registrations are all kept. Other methods, such as RegisterStatusNotifierHost, only get an
    // empty reply.
    static void on_call(GDBusConnection*, const char* sender, const char*, const char*, const char* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            const char* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            std::lock_guard lock(self->mutex);
            self->items.push_back(service && *service == '/' ? std::string(sender) : std::string(service));
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
    // The two constant properties are answered without locking. Any other name, in practice
    // RegisteredStatusNotifierItems, gets a snapshot of items.
    static GVariant* on_get(GDBusConnection*, const char*, const char*, const char*, const char* name, GError**,
                            gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string_view n = name;
        if (n == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (n == "ProtocolVersion") return g_variant_new_int32(0);
        std::lock_guard lock(self->mutex);
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& item : self->items) g_variant_builder_add(&list, "s", item.c_str());
        return g_variant_builder_end(&list);
    }
    // Takes Update(app URI, a{sv}) from any sender and path. A missing "count" or "count-visible"
    // key leaves 0 or false in place.
    static void on_update(GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* parameters,
                          gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* uri = nullptr;
        GVariant* properties = nullptr;
        g_variant_get(parameters, "(&s@a{sv})", &uri, &properties);
        LauncherUpdate update{uri};
        g_variant_lookup(properties, "count", "x", &update.count);
        gboolean visible = FALSE;
        g_variant_lookup(properties, "count-visible", "b", &visible);
        update.count_visible = visible;
        g_variant_unref(properties);
        std::lock_guard lock(self->mutex);
        self->updates.push_back(std::move(update));
    }

    // The context is made thread-default before the connection is created, so the connection's
    // callbacks are dispatched on this thread.
    void serve() {
        g_main_context_push_thread_default(context);
        GDBusConnection* connection = new_session_connection();
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(watcher_xml, nullptr);
        static const GDBusInterfaceVTable vtable{&on_call, &on_get, nullptr, {}};
        guint registration = 0, subscription = 0;
        // The object and signal subscription are set up before the name is requested, so an item
        // that reacts to the watcher appearing finds the object already there.
        if (connection) {
            registration = g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0],
                                                             &vtable, this, nullptr, nullptr);
            subscription = g_dbus_connection_signal_subscribe(connection, nullptr, "com.canonical.Unity.LauncherEntry",
                                                              "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                                              &on_update, this, nullptr);
            // Flag 4 is DBUS_NAME_FLAG_DO_NOT_QUEUE, and answer 1 means primary owner. If another
            // watcher already holds the name, owned stays false and ready() never becomes true.
            GVariant* reply = g_dbus_connection_call_sync(
                connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u), G_VARIANT_TYPE("(u)"),
                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
            if (reply) {
                guint32 answer = 0;
                g_variant_get(reply, "(u)", &answer);
                g_variant_unref(reply);
                std::lock_guard lock(mutex);
                owned = answer == 1;
            }
        }
        // Runs until the destructor queues a quit on this context.
        g_main_loop_run(loop);
        if (subscription) g_dbus_connection_signal_unsubscribe(connection, subscription);
        if (registration) g_dbus_connection_unregister_object(connection, registration);
        g_dbus_node_info_unref(info);
        if (connection) {
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
            g_object_unref(connection);
        }
        // Drains sources still pending on the context after the connection is closed, before the
        // context stops being thread-default.
        while (g_main_context_iteration(context, FALSE)) {
        }
        g_main_context_pop_thread_default(context);
    }
};

// The thread captures a raw pointer, which stays valid because the destructor joins before impl_
// is freed. The wait gives up after ten seconds without failing, so callers check ready()
// themselves.
TrayHostStandIn::TrayHostStandIn() : impl_(std::make_unique<Impl>()) {
    impl_->thread = std::thread([impl = impl_.get()] { impl->serve(); });
    wait_until([&] { return ready(); }, std::chrono::seconds(10));
}

// The quit is queued on the loop's own context so it runs on the serving thread. The join comes
// before the unrefs so serve never touches a freed loop or context.
TrayHostStandIn::~TrayHostStandIn() {
    g_main_context_invoke(impl_->context, [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
    }, impl_->loop);
    impl_->thread.join();
    g_main_loop_unref(impl_->loop);
    g_main_context_unref(impl_->context);
}

bool TrayHostStandIn::ready() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->owned;
}

// Returns a copy so the caller can iterate while the serving thread keeps appending.
std::vector<std::string> TrayHostStandIn::registered_items() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->items;
}

std::vector<TrayHostStandIn::LauncherUpdate> TrayHostStandIn::launcher_updates() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->updates;
}

}  // namespace selvras::testing
