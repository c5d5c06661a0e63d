/*
 * Holds at most one outstanding ping as an optional of its bytes and deadline. new_ping overwrites
 * it, and a matching pong or expire clears it, after which deadline() is empty.
 */
#include "pellix-relay/ping_tracker.hpp"

#include <sodium.h>

#include "pellix/base/log.hpp"

namespace pellix::relay {

namespace {
constexpr std::string_view kTarget = "pellix_relay::ping_tracker";
}

PingData PingTracker::new_ping(const selvras::rt::Clock& clock) {
    PingData data{};
    randombytes_buf(data.data(), data.size());
    log::event(log::Level::debug, kTarget, "Sending ping to relay server. data={}", to_hex(data));
    // The deadline is taken from the passed clock's now, so it must be compared against that
    // clock's time.
    outstanding_ = Outstanding{data, clock.now() + ping_timeout_};
    return data;
}

void PingTracker::pong_received(const PingData& data) {
    // A pong for a replaced or expired ping no longer matches and changes nothing.
    if (outstanding_ && outstanding_->data == data) {
        log::event(log::Level::debug, kTarget, "Pong received from relay server data={}", to_hex(data));
        outstanding_.reset();
    }
}

std::optional<std::chrono::steady_clock::time_point> PingTracker::deadline() const {
    if (!outstanding_) return std::nullopt;
    return outstanding_->deadline;
}

void PingTracker::expire() {
    if (outstanding_) {
        log::event(log::Level::debug, kTarget, "Ping timeout. data={}", to_hex(outstanding_->data));
        outstanding_.reset();
    }
}

}  // namespace pellix::relay
