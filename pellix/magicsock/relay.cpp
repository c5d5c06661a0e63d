// The relay hand-offs: datagrams to the relay actor, commands to it, and
// the home relay that the socket's actor chooses after each network report.
#include <random>

#include "pellix/base/log.hpp"
#include "pellix/magicsock/core.hpp"

namespace pellix {

using log::Level;
using quic::IoError;

namespace {
constexpr std::string_view kTarget = "pellix::magicsock";
}

// Hands datagrams to the relay actor without waiting. A full channel returns would_block so the
// caller may retry later, and a closed channel returns ConnectionReset. The byte total is summed
// only when trace logging is on.
std::expected<void, IoError> MagicSock::Core::try_send_relay(const RelayUrl& url, const NodeId& node,
                                                             RelayDatagrams datagrams) {
    if (log::enabled(Level::trace)) {
        std::size_t bytes = 0;
        for (const auto& d : datagrams) {
            bytes += d.size();
        }
        log::event(Level::trace, kTarget, "send relay node={} relay_url={} count={} len={}", node.short_hex(),
                   url.text(), datagrams.size(), bytes);
    }
    auto sent = relay_datagram_send_channel.try_send(RelaySendItem{node, url, std::move(datagrams)});
    if (sent) {
        log::event(Level::trace, kTarget, "send relay: message queued node={} relay_url={}", node.short_hex(),
                   url.text());
        return {};
    }
    if (sent.error().is_closed()) {
        log::event(Level::error, kTarget, "send relay: message dropped, channel to actor is closed node={} relay_url={}",
                   node.short_hex(), url.text());
        return std::unexpected(IoError{IoError::Kind::ConnectionReset, "channel to actor is closed", {}, 0});
    }
    log::event(Level::warn, kTarget, "send relay: message dropped, channel to actor is full node={} relay_url={}",
               node.short_hex(), url.text());
    return std::unexpected(IoError::would_block("channel to actor is full"));
}

// A command that cannot be queued is lost; only a warning records it.
void MagicSock::Core::send_relay_actor(RelayActorCommand command) {
    auto sent = relay_actor_sender.try_send(std::move(command));
    if (!sent) {
        log::event(Level::warn, kTarget, "{}",
                   sent.error().is_closed() ? "unable to send to relay actor, already closed"
                                            : "dropping message for relay actor, channel is full");
    }
}

// my_relay.set yields an empty result when the value did not change. Only a switch to a new relay
// is counted, logged, published through publish_addressing and sent to the relay actor; clearing
// the relay stays silent.
void MagicSock::Core::set_home_relay(std::optional<RelayUrl> relay) {
    auto previous = my_relay.set(relay);
    if (!previous || !relay) {
        return;  // unchanged, or cleared: nothing to announce
    }
    m.relay_home_change.fetch_add(1, std::memory_order_relaxed);
    log::event(Level::info, kTarget, "home is now relay {}, was {}", relay->text(),
               *previous ? "Some(" + previous->value().debug_string() + ")" : std::string("None"));
    publish_addressing();
    send_relay_actor(HomeRelayChanged{*relay});
}

// Keeps the current home relay if there is one; otherwise picks one node from the relay map, or
// returns none if the map is empty.
std::optional<RelayUrl> MagicSock::Core::choose_fallback_relay() const {
    if (auto current = my_relay.get()) {
        return current;
    }
    const auto& nodes = relay_map.nodes();
    if (nodes.empty()) {
        return std::nullopt;
    }
    // Seeded with a constant: every node with this relay map picks the same.
    std::mt19937_64 pick(0);
    // The drawn index depends only on the number of relay nodes. Because the generator is reseeded
    // on each call, a map of a given size always yields the same position.
    auto it = nodes.begin();
    std::advance(it, static_cast<std::ptrdiff_t>(
                         std::uniform_int_distribution<std::size_t>(0, nodes.size() - 1)(pick)));
    return it->first;
}

}  // namespace pellix
