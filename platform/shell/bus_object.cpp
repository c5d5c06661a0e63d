/*
 * Wraps one GDBus object on the session bus. connect must succeed first and fill connection; serve
 * then parses the interface XML and registers its first interface on that connection. The
 * destructor releases whichever of the three was acquired, the registration first.
 */
#include "platform/shell/bus_object.hpp"

#include "platform/panic.hpp"

namespace selvras {

namespace {

// Takes the message out of a GLib error and frees it, leaving error null; a failure that set no
// error still gets a text.
std::string take_error_text(GError*& error) {
    std::string text = error ? error->message : "unknown failure";
    g_clear_error(&error);
    return text;
}

}  // namespace

BusObject::~BusObject() {
    if (registration) g_dbus_connection_unregister_object(connection, registration);
    if (node_info) g_dbus_node_info_unref(node_info);
    if (connection) g_object_unref(connection);
}

std::expected<void, std::string> BusObject::connect() {
    GError* error = nullptr;
    connection = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!connection) return std::unexpected(take_error_text(error));
    g_clear_error(&error);
    return {};
}

std::expected<void, std::string> BusObject::serve(const char* xml, const char* path,
                                                  const GDBusInterfaceVTable& vtable, void* user_data) {
    // A description that does not parse is asserted rather than returned.
    node_info = g_dbus_node_info_new_for_xml(xml, nullptr);
    SLV_ASSERT(node_info, std::string("the interface description of the bus object at ") + path + " does not parse");
    GError* error = nullptr;
    // Only interfaces[0] is registered, on the connection that connect made; any further
    // interfaces in the XML are not served.
    registration = g_dbus_connection_register_object(connection, path, node_info->interfaces[0], &vtable, user_data,
                                                     nullptr, &error);
    if (!registration) return std::unexpected(take_error_text(error));
    return {};
}

}  // namespace selvras
