/*
 * Implements the choice of a node's direct address. offer either replaces the current choice
 * through insert or only renews its trust deadline. insert logs and stores a new choice, while
 * clear drops the address and clear_trust drops only its deadline. Candidates are compared through
 * AddrLatency::beats.
 */
#include "pellix/magicsock/node_map/best_addr.hpp"

#include <fmt/format.h>

#include "pellix/base/log.hpp"

namespace pellix {

namespace {
constexpr std::string_view kTarget = "pellix::magicsock::node_map::node_state";

// A received pong buys 6.5 s of trust; the lowest-latency source buys an hour.
Duration trust_of(TrustSource source) {
    return source == TrustSource::PongReceived ? kTrustPongReceived : kTrustLowestLatencyPath;
}
}  // namespace

// Example: a v6 candidate at 100 ms against a v4 current at 95 ms computes 100/10*9 = 90 < 95 and
// wins although slower. The same address never beats itself.
bool AddrLatency::beats(const AddrLatency& current) const {
    if (addr == current.addr) {
        return false;
    }
    if (addr.is_v6() && current.addr.is_v4()) {
        if (latency / 10 * 9 < current.latency) {
            return true;
        }
    } else if (addr.is_v4() && current.addr.is_v6()) {
        // For v4 against v6 the reverse test runs first. A v6 current at 100 ms against a v4
        // candidate at 95 ms beats it, so the v4 loses although faster.
        if (current.beats(*this)) {
            return false;
        }
    }
    return latency < current.latency;
}

std::string_view to_string(BestAddrClearReason reason) {
    switch (reason) {
        case BestAddrClearReason::Reset: return "Reset";
        case BestAddrClearReason::Inactive: return "Inactive";
        case BestAddrClearReason::PongTimeout: return "PongTimeout";
        case BestAddrClearReason::MatchesOurLocalAddr: return "MatchesOurLocalAddr";
    }
    return "Reset";
}

void BestAddr::offer(const SocketAddr& addr, Duration latency, TrustSource source, Instant at, Instant now) {
    if (!inner_) {
        insert(addr, latency, source, at, now);
        return;
    }
    // Trust is judged at the measurement time `at`. A cleared deadline counts as untrusted, so any
    // offer then replaces the address.
    const bool trusted = inner_->trust_until && *inner_->trust_until >= at;
    if (!trusted || AddrLatency{addr, latency}.beats(inner_->addr)) {
        insert(addr, latency, source, at, now);
        return;
    }
    // Reached only while trusted and not beaten; a different address that does not beat the
    // current one changes nothing.
    if (addr == inner_->addr.addr) {
        inner_->confirmed_at = at;
        inner_->trust_until = at + trust_of(source);
    }
}

void BestAddr::insert(const SocketAddr& addr, Duration latency, TrustSource source, Instant at, Instant now) {
    const Instant trust = at + trust_of(source);
    // Re-selecting the same address logs at debug level, a new address at info level.
    const auto level = inner_ && inner_->addr.addr == addr ? log::Level::debug : log::Level::info;
    log::event(level, kTarget, "{} addr={} latency={} trust_for={}",
               level == log::Level::debug ? "re-selecting direct path for node" : "selecting new direct path for node",
               addr.to_string(), debug_duration(latency), debug_duration(elapsed(now, trust)));
    inner_ = Inner{{addr, latency}, trust, at};
}

void BestAddr::clear(BestAddrClearReason reason, bool has_relay) {
    // Logs only when an address was actually held; clearing an empty BestAddr is silent.
    if (auto old = std::exchange(inner_, std::nullopt)) {
        log::event(log::Level::info, kTarget, "clearing best_addr reason={} has_relay={} old_addr={}", to_string(reason),
                   has_relay, old->addr.addr.to_string());
    }
}

void BestAddr::clear_trust(std::string_view why) {
    if (inner_) {
        log::event(log::Level::info, kTarget, "clearing best_addr trust why={}", why);
        inner_->trust_until.reset();
    }
}

std::string BestAddr::debug_string() const {
    if (!inner_) {
        return "BestAddr(None)";
    }
    return fmt::format("BestAddr(Some(BestAddrInner {{ addr: AddrLatency {{ addr: {}, latency: {} }}, trust_until: {}, "
                       "confirmed_at: .. }}))",
                       inner_->addr.addr.to_string(), debug_duration(inner_->addr.latency),
                       inner_->trust_until ? "Some(..)" : "None");
}

}  // namespace pellix
