// Time as the application's long-lived loops see it: the wall clock in whole
// Unix seconds, monotonic time, and pauses. Loops take a Clock instead of reading the system
// clock and the runtime's timers themselves, so that a test can move their
// time by hand (testing/manual_clock.hpp) and run minutes of it in
// milliseconds.
//
// Implementations are thread-safe; `sleep` is awaited by a task of the
// runtime kit and can be cancelled like every wait of the kit.
#pragma once

#include <chrono>
#include <cstdint>

#include "platform/runtime/awaitable.hpp"

namespace selvras::rt {

using Instant = std::chrono::steady_clock::time_point;

class Clock {
public:
    virtual ~Clock() = default;
    // Whole seconds since 1970-01-01 00:00 UTC; 0 while the clock stands
    // before it.
    virtual std::uint64_t unix_seconds() const = 0;
    // Returns once `duration` has passed on this clock.
    virtual awaitable<void> sleep(std::chrono::milliseconds duration) = 0;
    // Monotonic time on this clock (any origin, to the nanosecond), for
    // deadlines that a loop keeps across waits and compares against.
    virtual Instant now() const = 0;
    // Returns once `deadline` (a time of `now`) has come; at once when it has.
    awaitable<void> sleep_until(Instant deadline);
};

// The system's real-time clock and the runtime's timers.
class SystemClock final : public Clock {
public:
    std::uint64_t unix_seconds() const override;
    awaitable<void> sleep(std::chrono::milliseconds duration) override;
    Instant now() const override;
};

}  // namespace selvras::rt
