#include "platform/shell/single_instance.hpp"

#include <optional>
#include <utility>

#include <gio/gio.h>

#include "platform/shell/bus_object.hpp"

namespace selvras {

namespace {

constexpr const char* introspection_xml = R"xml(<node>
  <interface name="com.selvra.desktop.Instance">
    <method name="Activate"><arg name="arguments" type="as" direction="in"/></method>
  </interface>
</node>)xml";

// The answers of org.freedesktop.DBus.RequestName.
constexpr guint32 primary_owner = 1;
constexpr guint32 already_owner = 4;
constexpr guint32 do_not_queue = 4;

// "/com/selvra/desktop" for "com.selvra.desktop".
std::string object_path_for(const std::string& bus_name) {
    std::string path = "/";
    for (char c : bus_name) path += c == '.' ? '/' : (g_ascii_isalnum(c) ? c : '_');
    return path;
}

std::string error_text(GError* error) { return error ? error->message : "unknown failure"; }

}  // namespace

struct SingleInstance::Impl {
    BusObject bus;
    std::string bus_name;
    Listener listener;

    // The name goes before the object (the bus object's own release).
    ~Impl() {
        if (bus.connection && !bus_name.empty()) {
            g_dbus_connection_call_sync(bus.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                        "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", bus_name.c_str()),
                                        nullptr, G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        }
    }

    static void on_method_call(GDBusConnection*, const char*, const char*, const char*, const char*,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::vector<std::string> arguments;
        GVariantIter* iter = nullptr;
        g_variant_get(parameters, "(as)", &iter);
        const char* argument = nullptr;
        while (g_variant_iter_next(iter, "&s", &argument)) arguments.emplace_back(argument);
        g_variant_iter_free(iter);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (self->listener) self->listener(arguments);
    }

    // Asks the bus for the name: true when this process now owns it.
    std::expected<bool, std::string> request_name() {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus.connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", bus_name.c_str(), do_not_queue), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
            nullptr, &error);
        if (!reply) {
            std::string text = error_text(error);
            g_clear_error(&error);
            return std::unexpected("cannot claim " + bus_name + " on the session bus: " + text);
        }
        guint32 answer = 0;
        g_variant_get(reply, "(u)", &answer);
        g_variant_unref(reply);
        return answer == primary_owner || answer == already_owner;
    }

    // Hands the arguments to the owner of the name. Nothing when it took
    // them; the failure's text and whether the owner went away meanwhile.
    std::optional<std::pair<std::string, bool>> activate_owner(const std::vector<std::string>& arguments) {
        GVariantBuilder list;
        g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
        for (const auto& argument : arguments) {
            // D-Bus texts are UTF-8; an argument that is not cannot travel.
            if (g_utf8_validate(argument.data(), static_cast<gssize>(argument.size()), nullptr)) {
                g_variant_builder_add(&list, "s", argument.c_str());
            }
        }
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(bus.connection, bus_name.c_str(), object_path_for(bus_name).c_str(),
                                                      interface_name, "Activate", g_variant_new("(as)", &list),
                                                      nullptr, G_DBUS_CALL_FLAGS_NONE, 30'000, nullptr, &error);
        if (reply) {
            g_variant_unref(reply);
            return std::nullopt;
        }
        bool gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                    g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        std::string text = error_text(error);
        g_clear_error(&error);
        return std::pair{text, gone};
    }
};

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::claim(
    const std::string& bus_name, const std::vector<std::string>& arguments) {
    auto impl = std::make_unique<Impl>();
    if (!impl->bus.connect()) return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));

    // The object is there before the name, so a launch that sees the name
    // taken always finds someone to call.
    static const GDBusInterfaceVTable vtable{&Impl::on_method_call, nullptr, nullptr, {}};
    if (auto served = impl->bus.serve(introspection_xml, object_path_for(bus_name).c_str(), vtable, impl.get());
        !served) {
        return std::unexpected("cannot serve " + bus_name + " on the session bus: " + served.error());
    }
    impl->bus_name = bus_name;

    // An instance that ends just as this one starts gives up the name between
    // the two calls; asking again settles it.
    std::string last_failure;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto owned = impl->request_name();
        if (!owned) return std::unexpected(owned.error());
        if (*owned) return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
        auto failed = impl->activate_owner(arguments);
        if (!failed) {
            impl->bus_name.clear();  // never ours: nothing to release
            return std::unique_ptr<SingleInstance>();
        }
        last_failure = failed->first;
        if (!failed->second) break;
    }
    impl->bus_name.clear();
    return std::unexpected("another Selvras runs in this session but did not answer: " + last_failure);
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SingleInstance::~SingleInstance() = default;

void SingleInstance::on_activate(Listener listener) { impl_->listener = std::move(listener); }

}  // namespace selvras
