// The records under a node state: the key of a direct path (`IpPort`), where
// an address was learned (`Source`), and one path with its ping, pong,
// call-me-maybe and payload history (`PathState`). They are only touched
// under the node map's lock; times are instants of the node map's clock.
#pragma once

#include <array>
#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pellix/base/key.hpp"
#include "pellix/base/socket_addr.hpp"
#include "pellix/disco/disco.hpp"
#include "pellix/disco/send_addr.hpp"
#include "platform/runtime/clock.hpp"

namespace pellix {

using Instant = selvras::rt::Instant;
using Duration = std::chrono::nanoseconds;

// The time from `from` to `to`; 0 when `to` is earlier.
inline Duration elapsed(Instant from, Instant to) { return to > from ? to - from : Duration::zero(); }
// The debug form of a duration: "1.5s", "250ms", "12µs", "7ns".
std::string debug_duration(Duration d);

// The key of a direct path: an address and a port, without IPv6 flow
// information or scope. Ordered IPv4 first, then by address bytes, then port.
class IpPort {
public:
    static IpPort from(const SocketAddr& addr);
    SocketAddr to_socket_addr() const;  // flow information and scope 0
    bool is_v6() const { return !v4_; }
    // The socket address text: "1.2.3.4:5", "[::1]:5".
    std::string to_string() const { return to_socket_addr().to_string(); }
    // "IpPort { ip: 1.2.3.4, port: 5 }"
    std::string debug_string() const;

    friend bool operator==(const IpPort&, const IpPort&) = default;
    friend std::strong_ordering operator<=>(const IpPort& a, const IpPort& b);

private:
    friend struct std::hash<IpPort>;
    bool v4_ = true;
    std::array<uint8_t, 16> ip_{};
    uint16_t port_ = 0;
};

// Where an address came from.
struct Source {
    enum class Kind : uint8_t { Saved, Udp, Relay, App, Discovery, NamedApp };
    Kind kind = Kind::App;
    std::string name;  // Discovery and NamedApp only

    static Source saved() { return {Kind::Saved, {}}; }
    static Source udp() { return {Kind::Udp, {}}; }
    static Source relay() { return {Kind::Relay, {}}; }
    static Source app() { return {Kind::App, {}}; }
    static Source discovery(std::string name) { return {Kind::Discovery, std::move(name)}; }
    static Source named_app(std::string name) { return {Kind::NamedApp, std::move(name)}; }

    // "saved", "udp", "relay", "app", or the name.
    std::string to_string() const;
    // "Saved", ..., or "Discovery { name: \"..\" }".
    std::string debug_string() const;
    friend bool operator==(const Source&, const Source&) = default;
};

}  // namespace pellix

template <>
struct std::hash<pellix::IpPort> {
    std::size_t operator()(const pellix::IpPort& p) const noexcept;
};

namespace pellix {

// How an incoming ping stands to the path it came on.
enum class PingRole : uint8_t { Duplicate, NewPath, LikelyHeartbeat, Activate };
std::string_view to_string(PingRole role);

// The kind of the last control message seen on a path.
enum class ControlMsg : uint8_t { Ping, Pong, CallMeMaybe };
std::string_view to_string(ControlMsg kind);

struct PongReply {
    Duration latency;
    Instant pong_at;
    SendAddr from;      // the path the pong came on
    SendAddr pong_src;  // where the peer saw our ping come from
};

// The window inside which a new ping on a path is a heartbeat.
inline constexpr Duration kHeartbeatWindow = std::chrono::milliseconds(7500);

struct PathState {
    // A path first heard of from `source` at `now`.
    PathState(NodeId node, SendAddr path, Source source, Instant now);
    // A path whose first event is a ping from the node.
    static PathState with_ping(NodeId node, SendAddr path, const disco::TransactionId& tx, Source source, Instant now);

    // Notes (or renews) that `source` reported this address at `now`.
    void add_source(Source source, Instant now);
    // The latest sign of life from the node on this path: its pong,
    // payload, an advertisement or its ping (not our own ping).
    std::optional<Instant> last_alive() const;
    // The latest of pong, call-me-maybe and ping (ties: the later of those),
    // as the time since it and its kind.
    std::optional<std::pair<Duration, ControlMsg>> last_control_msg(Instant now) const;
    // Classifies an incoming ping and records it.
    PingRole handle_ping(const disco::TransactionId& tx, Instant now);
    void add_pong_reply(PongReply reply);

    NodeId node_id;
    SendAddr path;
    std::optional<Instant> last_ping;
    std::optional<std::pair<Instant, disco::TransactionId>> last_got_ping;
    std::optional<Instant> call_me_maybe_time;
    std::optional<PongReply> recent_pong;
    std::optional<Instant> last_payload_msg;
    // Each source once, with when it last reported the address. A node has
    // a handful of sources at most: a flat list costs a fraction of a hash
    // map's table and nodes for every path of every known node.
    std::vector<std::pair<Source, Instant>> sources;
};

}  // namespace pellix
