// A node's chosen direct address (`BestAddr`) with the latency measured for
// it and a trust deadline: while the deadline lies ahead datagrams go over
// UDP alone; once it has passed, or its trust was cleared, they go over UDP
// and the relay until a pong or payload confirms the address again.
// Under the node map's lock, like the node state that owns it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pellix/base/socket_addr.hpp"
#include "pellix/magicsock/node_map/path_state.hpp"

namespace pellix {

struct AddrLatency {
    SocketAddr addr;
    Duration latency;
    // Whether this candidate should replace `current`: a lower latency wins,
    // but IPv6 needs only to be within 90% of an IPv4 latency, and IPv4 must
    // beat an IPv6 address by that margin in turn.
    bool beats(const AddrLatency& current) const;
};

// Why an address is set or confirmed, and how long that trust lasts.
enum class TrustSource : uint8_t { PongReceived, LowestLatencyPath };
inline constexpr Duration kTrustPongReceived = std::chrono::milliseconds(6500);
inline constexpr Duration kTrustLowestLatencyPath = std::chrono::hours(1);

enum class BestAddrClearReason : uint8_t { Reset, Inactive, PongTimeout, MatchesOurLocalAddr };
std::string_view to_string(BestAddrClearReason reason);

// The direct half of a send decision.
struct UdpSendAddr {
    enum class Kind : uint8_t { Valid, Outdated, Unconfirmed, None };
    Kind kind = Kind::None;
    std::optional<SocketAddr> addr;
};

class BestAddr {
public:
    struct Inner {
        AddrLatency addr;
        std::optional<Instant> trust_until;  // absent once trust was cleared
        Instant confirmed_at;
    };

    bool is_empty() const { return !inner_; }
    std::optional<SocketAddr> addr() const { return inner_ ? std::optional(inner_->addr.addr) : std::nullopt; }
    const std::optional<Inner>& inner() const { return inner_; }
    std::optional<Inner>& inner() { return inner_; }

    // An address measured at `at`: taken when there is none, the current one
    // is not trusted at `at`, or it beats the current one; the current one
    // offered again only has its trust renewed (its latency stays). `now`
    // serves the diagnostics only.
    void offer(const SocketAddr& addr, Duration latency, TrustSource source, Instant at, Instant now);
    void insert(const SocketAddr& addr, Duration latency, TrustSource source, Instant at, Instant now);
    void clear(BestAddrClearReason reason, bool has_relay);
    void clear_trust(std::string_view why);
    // "BestAddr(None)" or "BestAddr(Some(BestAddrInner { .. }))".
    std::string debug_string() const;

private:
    std::optional<Inner> inner_;
};

}  // namespace pellix
