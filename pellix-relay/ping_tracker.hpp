// The keep-alive ping of one relay connection: at most one ping waits for
// its pong, with a deadline on the connection's clock. A new ping replaces an
// outstanding one (its pong then no longer matches); a pong with other bytes
// is ignored. Owned by the connection's task; not shared.
#pragma once

#include <chrono>
#include <optional>

#include "pellix-relay/protos/relay.hpp"
#include "platform/runtime/clock.hpp"

namespace pellix::relay {

class PingTracker {
public:
    explicit PingTracker(std::chrono::milliseconds ping_timeout) : ping_timeout_(ping_timeout) {}

    // 8 random bytes for the next Ping; its deadline is now + ping_timeout.
    PingData new_ping(const selvras::rt::Clock& clock);
    // A pong: ends the wait when its bytes are the outstanding ping's.
    void pong_received(const PingData& data);
    // When the outstanding ping expires; none when nothing is outstanding.
    std::optional<std::chrono::steady_clock::time_point> deadline() const;
    // Called once the deadline has passed: forgets the ping ("Ping timeout.").
    void expire();
    bool outstanding() const { return outstanding_.has_value(); }

private:
    struct Outstanding {
        PingData data;
        std::chrono::steady_clock::time_point deadline;
    };
    std::chrono::milliseconds ping_timeout_;
    std::optional<Outstanding> outstanding_;
};

}  // namespace pellix::relay
