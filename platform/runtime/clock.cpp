/*
 * Backs the Clock interface with the system wall clock, the steady clock and the runtime's sleep.
 * sleep_until turns a steady-clock deadline into one relative sleep.
 */
#include "platform/runtime/clock.hpp"

#include "platform/runtime/runtime.hpp"

namespace selvras::rt {

std::uint64_t SystemClock::unix_seconds() const {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    // A wall clock set before the Unix epoch gives a negative count, which is clamped to 0.
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

awaitable<void> SystemClock::sleep(std::chrono::milliseconds duration) { return rt::sleep(duration); }

std::chrono::steady_clock::time_point SystemClock::now() const { return std::chrono::steady_clock::now(); }

awaitable<void> Clock::sleep_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = deadline - now();
    // A deadline already passed returns without sleeping.
    if (left > std::chrono::steady_clock::duration::zero()) {
        // Rounding up means a deadline 1.2 ms away sleeps 2 ms, so the wait never ends before the
        // deadline.
        co_await sleep(std::chrono::ceil<std::chrono::milliseconds>(left));
    }
}

}  // namespace selvras::rt
