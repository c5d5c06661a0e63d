/*
 * Renders a path as "UDP(...)" or "Relay(...)"; the debug form differs only in writing "Udp". A
 * path with no relay URL always holds a UDP address.
 */
#include "pellix/disco/send_addr.hpp"

namespace pellix {

std::string SendAddr::to_string() const {
    if (const auto* url = relay_url()) {
        return fmt::format("Relay({})", url->text());
    }
    return fmt::format("UDP({})", udp_addr()->to_string());
}

std::string SendAddr::debug_string() const {
    if (const auto* url = relay_url()) {
        return fmt::format("Relay({})", url->text());
    }
    return fmt::format("Udp({})", udp_addr()->to_string());
}

}  // namespace pellix
