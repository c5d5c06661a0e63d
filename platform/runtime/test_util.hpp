// Helpers shared by the runtime kit's tests.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "platform/runtime/runtime.hpp"

namespace selvras::rt::testing {

using namespace std::chrono_literals;

// Counts its live instances: a task's locals that were destroyed show that
// the task unwound.
struct LiveCounter {
    explicit LiveCounter(std::shared_ptr<std::atomic<int>> count) : count_(std::move(count)) {
        ++*count_;
    }
    LiveCounter(const LiveCounter& other) : count_(other.count_) { ++*count_; }
    ~LiveCounter() { --*count_; }

private:
    std::shared_ptr<std::atomic<int>> count_;
};

inline std::shared_ptr<std::atomic<int>> make_count() {
    return std::make_shared<std::atomic<int>>(0);
}

// On a current-thread runtime, lets every other ready task run until it
// waits again.
inline awaitable<void> settle(int rounds = 8) {
    for (int i = 0; i < rounds; ++i) {
        co_await yield_now();
    }
}

// A wait far longer than any test: only cancellation ends it.
inline constexpr auto forever = std::chrono::hours(24);

}  // namespace selvras::rt::testing
