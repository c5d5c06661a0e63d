// One object this process serves on the session bus: the bus connection, the
// interface the object implements and its registration, released in reverse
// order when it goes.
#pragma once

#include <expected>
#include <string>

#include <gio/gio.h>

namespace selvras {

struct BusObject {
    GDBusConnection* connection = nullptr;
    GDBusNodeInfo* node_info = nullptr;
    guint registration = 0;

    BusObject() = default;
    BusObject(const BusObject&) = delete;
    BusObject& operator=(const BusObject&) = delete;
    ~BusObject();

    // Connects to the session bus; the bus's reason when there is none.
    std::expected<void, std::string> connect();
    // Serves the first interface of `xml` at `path` with `vtable`, which
    // receives `user_data`. The description is ours, so it must parse.
    std::expected<void, std::string> serve(const char* xml, const char* path, const GDBusInterfaceVTable& vtable,
                                           void* user_data);
};

}  // namespace selvras
