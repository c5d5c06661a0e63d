/*
 * Implements the path records: the duration text used in logs and test messages, the IpPort key
 * with its conversion, text, ordering and hash, the text of sources and message kinds, and
 * PathState's bookkeeping. A PathState starts with one source and adds later ones without
 * duplicates. Each incoming ping is classified against the previous one it received. last_alive
 * and last_control_msg read the same recorded times in different ways. A holepunch event is logged
 * for a direct path on the first ping received and on the first pong stored.
 */
#include "pellix/magicsock/node_map/path_state.hpp"

#include <fmt/format.h>

#include <cstring>

#include "pellix/base/log.hpp"

namespace pellix {

namespace {
constexpr std::string_view kPathTarget = "pellix::magicsock::node_map::path_state";
constexpr std::string_view kHolepunched = "pellix::_events::holepunched";

// Digits of `value / unit` with the fraction's trailing zeros dropped.
std::string scaled(uint64_t value, uint64_t unit, std::string_view suffix) {
    std::string out = std::to_string(value / unit);
    uint64_t frac = value % unit;
    if (frac != 0) {
        // Adding the unit keeps the fraction's leading zeros, which works because each unit is a
        // power of ten: frac 7 with unit 1000 prints 1007, leaving 007. For 1'500'000'000 ns and
        // unit 1e9 the digits 500000000 trim to 5, giving "1.5s".
        std::string digits = std::to_string(frac + unit).substr(1);  // zero-padded
        while (!digits.empty() && digits.back() == '0') {
            digits.pop_back();
        }
        out += "." + digits;
    }
    return out + std::string(suffix);
}
}  // namespace

std::string debug_duration(Duration d) {
    // Negative durations print as 0ns.
    const auto ns = static_cast<uint64_t>(std::max<int64_t>(d.count(), 0));
    // The largest unit not above the value is used: 250 ms is 250'000'000 ns, below a second, so
    // it prints as "250ms".
    if (ns >= 1'000'000'000) {
        return scaled(ns, 1'000'000'000, "s");
    }
    if (ns >= 1'000'000) {
        return scaled(ns, 1'000'000, "ms");
    }
    if (ns >= 1'000) {
        return scaled(ns, 1'000, "µs");
    }
    return std::to_string(ns) + "ns";
}

IpPort IpPort::from(const SocketAddr& addr) {
    IpPort out;
    out.v4_ = addr.is_v4();
    // Only the address's own bytes are copied; any further bytes of ip_ stay zero from the
    // initializer, so equality, ordering and hashing see no stray bytes.
    std::memcpy(out.ip_.data(), addr.ip_bytes().data(), addr.ip_bytes().size());
    out.port_ = addr.port();
    return out;
}

SocketAddr IpPort::to_socket_addr() const {
    if (v4_) {
        return SocketAddr::v4({ip_[0], ip_[1], ip_[2], ip_[3]}, port_);
    }
    return SocketAddr::v6(ip_, port_);
}

std::string IpPort::debug_string() const {
    const auto text = to_socket_addr().to_string();
    // rfind finds the port's colon, since IPv6 text also has colons inside the address.
    const auto colon = text.rfind(':');
    std::string ip = text.substr(0, colon);
    if (!v4_) {
        // Strips the brackets around IPv6 text.
        ip = ip.substr(1, ip.size() - 2);
    }
    return fmt::format("IpPort {{ ip: {}, port: {} }}", ip, port_);
}

std::strong_ordering operator<=>(const IpPort& a, const IpPort& b) {
    if (a.v4_ != b.v4_) {
        return a.v4_ ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    // Compares all 16 bytes; bytes past an IPv4 address are zero on both sides.
    if (auto c = std::memcmp(a.ip_.data(), b.ip_.data(), a.ip_.size()); c != 0) {
        return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
    }
    return a.port_ <=> b.port_;
}

std::string Source::to_string() const {
    switch (kind) {
        case Kind::Saved: return "saved";
        case Kind::Udp: return "udp";
        case Kind::Relay: return "relay";
        case Kind::App: return "app";
        case Kind::Discovery:
        // Both named kinds print just their name.
        case Kind::NamedApp: return name;
    }
    // Reached only for a kind value outside the enum.
    return name;
}

std::string Source::debug_string() const {
    switch (kind) {
        case Kind::Saved: return "Saved";
        case Kind::Udp: return "Udp";
        case Kind::Relay: return "Relay";
        case Kind::App: return "App";
        case Kind::Discovery: return fmt::format("Discovery {{ name: \"{}\" }}", name);
        case Kind::NamedApp: return fmt::format("NamedApp {{ name: \"{}\" }}", name);
    }
    return name;
}

std::string_view to_string(PingRole role) {
    switch (role) {
        case PingRole::Duplicate: return "Duplicate";
        case PingRole::NewPath: return "NewPath";
        case PingRole::LikelyHeartbeat: return "LikelyHeartbeat";
        case PingRole::Activate: return "Activate";
    }
    return "Activate";
}

std::string_view to_string(ControlMsg kind) {
    switch (kind) {
        case ControlMsg::Ping: return "Ping";
        case ControlMsg::Pong: return "Pong";
        case ControlMsg::CallMeMaybe: return "CallMeMaybe";
    }
    return "Ping";
}

PathState::PathState(NodeId node, SendAddr p, Source source, Instant now) : node_id(node), path(std::move(p)) {
    // Every path starts with exactly one source entry.
    sources.emplace_back(std::move(source), now);
}

void PathState::add_source(Source source, Instant now) {
    // A linear search: a repeated source only gets its time reset, keeping its place in the list.
    for (auto& [known, at] : sources) {
        if (known == source) {
            at = now;
            return;
        }
    }
    sources.emplace_back(std::move(source), now);
}

PathState PathState::with_ping(NodeId node, SendAddr p, const disco::TransactionId& tx, Source source, Instant now) {
    PathState out(node, std::move(p), std::move(source), now);
    // A fresh path has no ping on record, so this ping activates it and its role is not needed.
    out.handle_ping(tx, now);
    return out;
}

std::optional<Instant> PathState::last_alive() const {
    std::optional<Instant> out;
    auto take = [&](std::optional<Instant> t) {
        // Strictly later times win, so a tie keeps the earlier-taken value; our own last_ping is
        // never taken.
        if (t && (!out || *t > *out)) {
            out = t;
        }
    };
    take(recent_pong ? std::optional(recent_pong->pong_at) : std::nullopt);
    take(last_payload_msg);
    take(call_me_maybe_time);
    take(last_got_ping ? std::optional(last_got_ping->first) : std::nullopt);
    return out;
}

std::optional<std::pair<Duration, ControlMsg>> PathState::last_control_msg(Instant now) const {
    std::optional<std::pair<Instant, ControlMsg>> latest;
    auto take = [&](std::optional<Instant> t, ControlMsg kind) {
        // With >=, a later take wins ties, so at equal times ping beats call-me-maybe, which beats
        // pong.
        if (t && (!latest || *t >= latest->first)) {
            latest.emplace(*t, kind);
        }
    };
    take(recent_pong ? std::optional(recent_pong->pong_at) : std::nullopt, ControlMsg::Pong);
    take(call_me_maybe_time, ControlMsg::CallMeMaybe);
    take(last_got_ping ? std::optional(last_got_ping->first) : std::nullopt, ControlMsg::Ping);
    if (!latest) {
        return std::nullopt;
    }
    // elapsed clamps to zero if the message time is after `now`.
    return std::pair(elapsed(latest->first, now), latest->second);
}

PingRole PathState::handle_ping(const disco::TransactionId& tx, Instant now) {
    if (!last_got_ping) {
        last_got_ping.emplace(now, tx);
        if (!path.is_relay()) {
            log::event(log::Level::debug, kHolepunched, "remote_node={} path={} direction=incoming",
                       node_id.short_hex(), path.to_string());
        }
        return PingRole::Activate;
    }
    if (last_got_ping->second == tx) {
        return PingRole::Duplicate;
    }
    // Measured before the record is overwritten with this ping.
    const Duration since = elapsed(last_got_ping->first, now);
    last_got_ping.emplace(now, tx);
    // Strictly greater, so a ping exactly kHeartbeatWindow after the last one is still a
    // heartbeat.
    if (since > kHeartbeatWindow) {
        log::event(log::Level::debug, kPathTarget, "heartbeat missed, reactivating elapsed={}", debug_duration(since));
        return PingRole::Activate;
    }
    return PingRole::LikelyHeartbeat;
}

void PathState::add_pong_reply(PongReply reply) {
    // Only the first pong stored on a direct path logs the event; later pongs replace the record
    // without it.
    if (!path.is_relay() && !recent_pong) {
        log::event(log::Level::debug, kHolepunched, "remote_node={} path={} direction=outgoing", node_id.short_hex(),
                   path.to_string());
    }
    recent_pong = std::move(reply);
}

}  // namespace pellix

std::size_t std::hash<pellix::IpPort>::operator()(const pellix::IpPort& p) const noexcept {
    // Seeds with the address family so equal bytes of the two families hash apart, then folds each
    // byte and finally the port in with multiply-add.
    std::size_t h = p.v4_ ? 1 : 2;
    for (uint8_t b : p.ip_) {
        h = h * 131 + b;
    }
    return h * 65599 + p.port_;
}
