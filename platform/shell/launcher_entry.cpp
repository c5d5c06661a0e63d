/*
 * Publishes the launcher badge over D-Bus from one stored state. The constructor builds the
 * application URI, connects the bus object and serves the interface with `Impl` as user data.
 * `set_count` stores the count and then emits "Update", and "Query" answers from the same stored
 * count, so a listener that starts later still sees the latest value. `Impl` lives on the heap
 * behind `impl_`, which keeps the user-data pointer valid for the entry's lifetime.
 */
#include "platform/shell/launcher_entry.hpp"

#include <gio/gio.h>

#include "platform/shell/bus_object.hpp"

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
    BusObject bus;

    // Builds a fresh a{sv} dictionary on each call. A count of 3 gives count=3 and
    // count-visible=true, while no count gives count=0 and count-visible=false. The caller's
    // "@a{sv}" format takes in the returned variant.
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
        // Only "Query" is answered; any other method name gets the UnknownMethod error carrying
        // that name.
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
    // Without a bus or a registration the entry stays silent; the count is
    // only a hint to the desktop.
    if (!impl_->bus.connect()) return;
    // The `Impl` pointer handed over as user data is what `on_method_call` casts back to read the
    // URI and count.
    static const GDBusInterfaceVTable vtable{&Impl::on_method_call, nullptr, nullptr, {}};
    (void)impl_->bus.serve(introspection_xml, object_path, vtable, impl_.get());
}

LauncherEntry::~LauncherEntry() = default;

const std::string& LauncherEntry::app_uri() const { return impl_->app_uri; }

void LauncherEntry::set_count(std::optional<std::int64_t> count) {
    impl_->count = count;
    // Without a connection the count is only stored, and no signal goes out.
    if (!impl_->bus.connection) return;
    g_dbus_connection_emit_signal(impl_->bus.connection, nullptr, object_path, interface_name, "Update",
                                  g_variant_new("(s@a{sv})", impl_->app_uri.c_str(), impl_->properties()), nullptr);
}

}  // namespace selvras
