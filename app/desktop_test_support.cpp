#include "app/desktop_test_support.hpp"

#include <thread>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>

namespace selvras::testing {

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

std::vector<Window> windows_of(Display* display, const std::string& instance) {
    std::vector<Window> found;
    Window root_return, parent;
    Window* children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return found;
    for (unsigned int i = 0; i < count; ++i) {
        XClassHint hint{};
        if (XGetClassHint(display, children[i], &hint)) {
            if (hint.res_name && instance == hint.res_name) found.push_back(children[i]);
            XFree(hint.res_name);
            XFree(hint.res_class);
        }
    }
    XFree(children);
    return found;
}

bool viewable(Display* display, Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

}  // namespace

X11Probe::X11Probe() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler(&ignore_x_errors); }
X11Probe::~X11Probe() {
    if (display_) XCloseDisplay(static_cast<Display*>(display_));
}

bool X11Probe::exists(const std::string& instance) {
    auto* display = static_cast<Display*>(display_);
    return display && !windows_of(display, instance).empty();
}

bool X11Probe::is_viewable(const std::string& instance) {
    auto* display = static_cast<Display*>(display_);
    if (!display) return false;
    for (Window window : windows_of(display, instance)) {
        if (viewable(display, window)) return true;
    }
    return false;
}

void X11Probe::request_close(const std::string& instance) {
    auto* display = static_cast<Display*>(display_);
    if (!display) return;
    for (Window window : windows_of(display, instance)) {
        if (!viewable(display, window)) continue;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
    }
    XFlush(display);
}

bool call_tray(const std::string& bus_name, const std::string& method) {
    GError* error = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!address) {
        g_clear_error(&error);
        return false;
    }
    GDBusConnection* connection = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    g_free(address);
    if (!connection) {
        g_clear_error(&error);
        return false;
    }
    GVariant* reply = g_dbus_connection_call_sync(connection, bus_name.c_str(), "/StatusNotifierItem",
                                                  "org.kde.StatusNotifierItem", method.c_str(),
                                                  g_variant_new("(ii)", 0, 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                                  nullptr, &error);
    bool ok = reply != nullptr;
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    g_object_unref(connection);
    return ok;
}

}  // namespace selvras::testing
