#include "platform/shell/launcher_entry.hpp"

#include <gio/gio.h>

#include "platform/panic.hpp"

namespace selvras {

namespace {

constexpr const char* introspection_xml = R"xml(<node>
  <interface name="com.canonical.Unity.LauncherEntry">
    <method name="Query">
      <arg name="app_uri" type="s" direction="out"/>
      <arg name="properties" type="a{sv}" direction="out"/>
    </method>
    <signal name="Update">
      <arg name="app_uri" type="s"/>
      <arg name="properties" type="a{sv}"/>
    </signal>
  </interface>
</node>)xml";

}  // namespace

struct LauncherEntry::Impl {
    std::string app_uri;
    std::optional<std::int64_t> count;
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node_info = nullptr;
    guint registration = 0;

    ~Impl() {
        if (registration) g_dbus_connection_unregister_object(connection, registration);
        if (node_info) g_dbus_node_info_unref(node_info);
        if (connection) g_object_unref(connection);
    }

    GVariant* properties() const {
        GVariantBuilder builder;
        g_variant_builder_init(&builder, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&builder, "{sv}", "count", g_variant_new_int64(count.value_or(0)));
        g_variant_builder_add(&builder, "{sv}", "count-visible", g_variant_new_boolean(count.has_value()));
        return g_variant_builder_end(&builder);
    }

    static void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant*,
                               GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (std::string_view(method) == "Query") {
            g_dbus_method_invocation_return_value(invocation,
                                                  g_variant_new("(s@a{sv})", self->app_uri.c_str(), self->properties()));
            return;
        }
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
    }
};

LauncherEntry::LauncherEntry(std::string desktop_id) : impl_(std::make_unique<Impl>()) {
    impl_->app_uri = "application://" + std::move(desktop_id);
    GError* error = nullptr;
    impl_->connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    g_clear_error(&error);
    if (!impl_->connection) return;
    impl_->node_info = g_dbus_node_info_new_for_xml(introspection_xml, nullptr);
    SLV_ASSERT(impl_->node_info, "the launcher entry's interface description does not parse");
    static const GDBusInterfaceVTable vtable{&Impl::on_method_call, nullptr, nullptr, {}};
    impl_->registration = g_dbus_connection_register_object(impl_->connection, object_path,
                                                            impl_->node_info->interfaces[0], &vtable, impl_.get(),
                                                            nullptr, &error);
    g_clear_error(&error);
}

LauncherEntry::~LauncherEntry() = default;

const std::string& LauncherEntry::app_uri() const { return impl_->app_uri; }

void LauncherEntry::set_count(std::optional<std::int64_t> count) {
    impl_->count = count;
    if (!impl_->connection) return;
    g_dbus_connection_emit_signal(impl_->connection, nullptr, object_path, interface_name, "Update",
                                  g_variant_new("(s@a{sv})", impl_->app_uri.c_str(), impl_->properties()), nullptr);
}

}  // namespace selvras
