// What the actor does about link changes and network-change notices.
#include "pellix/base/log.hpp"
#include "pellix/magicsock/actor.hpp"

namespace pellix {

namespace rt = selvras::rt;
using log::Level;

namespace {
constexpr std::string_view kTarget = "pellix::magicsock";
}

rt::awaitable<void> SocketActor::on_link_change(bool is_major) {
    log::event(Level::debug, kTarget, "link change detected: major? {}", is_major);
    if (!is_major) {
        s_.re_stun("link-change-minor");
        co_return;
    }
    // Rebinding keeps each socket's address and port, so the local addresses
    // recorded at binding stay right (QUIC's view of them never changes; a
    // socket that had to move to a free port is found there by its pings).
    if (auto error = s_.sockets.v4->rebind()) {
        log::event(Level::warn, kTarget, "failed to rebind Udp IPv4 socket: {}", error.message());
    }
    if (s_.sockets.v6) {
        if (auto error = s_.sockets.v6->rebind()) {
            log::event(Level::warn, kTarget, "failed to rebind Udp IPv6 socket: {}", error.message());
        }
    }
    s_.dns_resolver.clear_cache();
    s_.re_stun("link-change-major");
    const auto interfaces = co_await monitor_->interface_state();
    s_.send_relay_actor(VerifyConnections{interfaces.all_ips()});
    s_.reset_endpoint_states();
}

rt::awaitable<void> SocketActor::forward_network_change() { (void)co_await monitor_->network_change(); }

}  // namespace pellix
