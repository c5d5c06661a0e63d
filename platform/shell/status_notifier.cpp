/*
 * Shows a tray icon by exporting a StatusNotifierItem object on the session bus, owning a
 * per-process well-known name and registering that name with the watcher each time the watcher
 * appears. Impl holds the item's state and is the user data of every bus callback. Property reads
 * build fresh values from that state, and incoming method calls become TrayEvents for the sink.
 * set_title and set_tooltip change the state, then emit a change signal so the host reads the
 * property again. Impl therefore has to outlive the name ownership, the watch and the exported
 * object.
 */
#include "platform/shell/status_notifier.hpp"

#include <atomic>
#include <cstdio>

#include <gio/gio.h>
#include <unistd.h>

#include "platform/shell/bus_object.hpp"

namespace selvras {

namespace {

// The item interface name is also the prefix of each item's bus name.
constexpr const char* item_interface = "org.kde.StatusNotifierItem";
constexpr const char* watcher_name = "org.kde.StatusNotifierWatcher";
constexpr const char* watcher_path = "/StatusNotifierWatcher";

constexpr const char* introspection_xml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// Shared by every item in the process so their bus names differ.
std::atomic<int> item_counter{0};

}  // namespace

struct StatusNotifierItem::Impl {
    std::string id;
    std::string title;
    std::string tooltip;
    std::optional<ShellIcon> icon;
    EventSink on_event;
    std::string bus_name;
    BusObject bus;
    // A zero id means there is nothing to release.
    guint name_owner = 0;
    guint watcher_watch = 0;

    // The watch and the name go before the object (the bus object's own release).
    ~Impl() {
        // These stop before the BusObject member is destroyed, which happens after this body runs.
        if (watcher_watch) g_bus_unwatch_name(watcher_watch);
        if (name_owner) g_bus_unown_name(name_owner);
    }

    // Builds the one-entry picture list, or an empty list when there is no icon or its size does
    // not match.
    GVariant* icon_pixmaps() const {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("a(iiay)"));
        // Four bytes per pixel are required; for example, 16 by 16 needs 1024 bytes. The width is
        // widened to size_t before the multiplication.
        if (icon && icon->rgba.size() == std::size_t{icon->width} * icon->height * 4) {
            // The item speaks ARGB32 in network byte order.
            std::vector<std::uint8_t> argb(icon->rgba.size());
            // Rotates each pixel from RGBA to ARGB. The bytes 10, 20, 30, 255 become 255, 10, 20,
            // 30.
            for (std::size_t i = 0; i < icon->rgba.size(); i += 4) {
                argb[i] = icon->rgba[i + 3];
                argb[i + 1] = icon->rgba[i];
                argb[i + 2] = icon->rgba[i + 1];
                argb[i + 3] = icon->rgba[i + 2];
            }
            // g_variant_new_fixed_array copies the bytes, so argb may go out of scope afterwards.
            GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
            g_variant_builder_add(&list, "(ii@ay)", static_cast<gint32>(icon->width),
                                  static_cast<gint32>(icon->height), bytes);
        }
        return g_variant_builder_end(&list);
    }

    // Returns a new value for each read. A null result marks an unknown name, which
    // on_get_property turns into an error.
    GVariant* property(const char* name) const {
        std::string_view n = name;
        if (n == "Category") return g_variant_new_string("ApplicationStatus");
        if (n == "Id") return g_variant_new_string(id.c_str());
        // An empty title falls back to the id.
        if (n == "Title") return g_variant_new_string(title.empty() ? id.c_str() : title.c_str());
        if (n == "Status") return g_variant_new_string("Active");
        if (n == "WindowId") return g_variant_new_int32(0);
        // No themed icon names are offered, so the picture comes only from IconPixmap.
        if (n == "IconName" || n == "OverlayIconName" || n == "AttentionIconName") return g_variant_new_string("");
        if (n == "IconPixmap") return icon_pixmaps();
        if (n == "ToolTip") {
            GVariantBuilder no_icon;
            g_variant_builder_init(&no_icon, G_VARIANT_TYPE("a(iiay)"));
            // The tooltip tuple is icon name, icon pixmaps, title and body; the tooltip text goes
            // in the title slot.
            return g_variant_new("(sa(iiay)ss)", "", &no_icon, tooltip.c_str(), "");
        }
        if (n == "ItemIsMenu") return g_variant_new_boolean(FALSE);
        // ItemIsMenu is false and no menu object is exported.
        if (n == "Menu") return g_variant_new_object_path("/NO_DBUSMENU");
        return nullptr;
    }

    // A null destination broadcasts the signal. Without a connection nothing is sent.
    void emit_signal(const char* name) {
        if (!bus.connection) return;
        g_dbus_connection_emit_signal(bus.connection, nullptr, StatusNotifierItem::object_path, item_interface, name,
                                      nullptr, nullptr);
    }

    static void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method,
                               GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string_view m = method;
        // The caller gets its reply before the sink runs, so a slow sink does not hold up the
        // caller. Scroll and any other method produce no event.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        std::optional<TrayEvent> event;
        if (m == "Activate") event = TrayEvent{TrayEvent::Kind::click, MouseButton::left, MouseButtonState::up};
        else if (m == "ContextMenu") event = TrayEvent{TrayEvent::Kind::click, MouseButton::right, MouseButtonState::up};
        else if (m == "SecondaryActivate")
            event = TrayEvent{TrayEvent::Kind::click, MouseButton::middle, MouseButtonState::up};
        if (event && self->on_event) self->on_event(*event);
    }

    static GVariant* on_get_property(GDBusConnection*, const char*, const char*, const char*, const char* name,
                                     GError** error, gpointer data) {
        GVariant* value = static_cast<Impl*>(data)->property(name);
        // D-Bus reports this to the caller as an unknown-property error.
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return value;
    }

    // Runs when the watcher is first seen and again each time it comes back, so a restarted host
    // learns of the item too. The call is asynchronous and its answer is ignored.
    static void on_watcher_appeared(GDBusConnection* connection, const char*, const char*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        g_dbus_connection_call(connection, watcher_name, watcher_path, watcher_name, "RegisterStatusNotifierItem",
                               g_variant_new("(s)", self->bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
                               nullptr, nullptr, nullptr);
    }
};

std::expected<std::unique_ptr<StatusNotifierItem>, std::string> StatusNotifierItem::create(
    std::string id, std::string title, std::string tooltip, std::optional<ShellIcon> icon, EventSink on_event) {
    auto impl = std::make_unique<Impl>();
    impl->id = std::move(id);
    impl->title = std::move(title);
    impl->tooltip = std::move(tooltip);
    impl->icon = std::move(icon);
    impl->on_event = std::move(on_event);

    // A missing bus is the only failure that stops the icon. An absent watcher does not.
    if (auto connected = impl->bus.connect(); !connected) {
        return std::unexpected("no session bus for the tray icon: " + connected.error());
    }
    // Static because the registration keeps the vtable beyond this call.
    static const GDBusInterfaceVTable vtable{&Impl::on_method_call, &Impl::on_get_property, nullptr, {}};
    // The object is exported before the name is owned and the watcher is told about it.
    if (auto served = impl->bus.serve(introspection_xml, object_path, vtable, impl.get()); !served) {
        return std::unexpected("cannot export the tray icon: " + served.error());
    }
    // For example, "org.kde.StatusNotifierItem-4242-1" for the first item of process 4242.
    impl->bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-" + std::to_string(++item_counter);
    impl->name_owner = g_bus_own_name_on_connection(impl->bus.connection, impl->bus_name.c_str(),
                                                    G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
    // The watcher is passed impl.get(), which the returned object keeps alive until the destructor
    // drops the watch.
    impl->watcher_watch = g_bus_watch_name_on_connection(impl->bus.connection, watcher_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                         &Impl::on_watcher_appeared, nullptr, impl.get(), nullptr);
    return std::unique_ptr<StatusNotifierItem>(new StatusNotifierItem(std::move(impl)));
}

StatusNotifierItem::StatusNotifierItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusNotifierItem::~StatusNotifierItem() = default;

const std::string& StatusNotifierItem::id() const { return impl_->id; }
const std::string& StatusNotifierItem::bus_name() const { return impl_->bus_name; }

// Never fails. The host picks up the new title when it reads Title after NewTitle.
ShellResult StatusNotifierItem::set_title(std::string title) {
    impl_->title = std::move(title);
    impl_->emit_signal("NewTitle");
    return {};
}

// Never fails. NewToolTip makes the host read the ToolTip property again.
ShellResult StatusNotifierItem::set_tooltip(std::string tooltip) {
    impl_->tooltip = std::move(tooltip);
    impl_->emit_signal("NewToolTip");
    return {};
}

}  // namespace selvras
