// A Clock whose time moves only when the test says so. Test code only.
//
//   rt::testing::ManualClock clock(1'700'000'000);
//   ... start a loop that sleeps on `clock` ...
//   clock.wait_for_sleepers(1);         // the loop has parked
//   clock.advance_to_next_wake();       // and now wakes, at once
//
// Any thread may call any member. A sleeper whose task is cancelled leaves
// the clock.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <mutex>
#include <optional>

#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"

namespace selvras::rt::testing {

class ManualClock final : public Clock {
public:
    explicit ManualClock(std::uint64_t unix_seconds) : now_(std::chrono::seconds(unix_seconds)) {}

    std::uint64_t unix_seconds() const override {
        std::lock_guard lock(mutex_);
        return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now_).count());
    }

    // The monotonic instant moves with the same hand as the wall clock.
    Instant now() const override {
        std::lock_guard lock(mutex_);
        return Instant(std::chrono::duration_cast<Instant::duration>(now_));
    }

    awaitable<void> sleep(std::chrono::milliseconds duration) override {
        CancellationToken wake;
        std::list<Sleeper>::iterator self;
        {
            std::lock_guard lock(mutex_);
            self = sleepers_.insert(sleepers_.end(), Sleeper{now_ + duration, wake});
            changed_.notify_all();
        }
        struct Leave {
            ManualClock* clock;
            std::list<Sleeper>::iterator self;
            ~Leave() {
                std::lock_guard lock(clock->mutex_);
                clock->sleepers_.erase(self);
                clock->changed_.notify_all();
            }
        } leave{this, self};
        if (duration.count() > 0) co_await wake.cancelled();
    }

    // Moves the time on (to the nanosecond) and wakes every sleeper whose
    // time has come.
    void advance(std::chrono::nanoseconds duration) {
        std::lock_guard lock(mutex_);
        now_ += duration;
        wake_due_locked();
    }

    // Moves the time to the earliest sleeper's wake-up and wakes it (and any
    // due with it); answers how far the time moved (zero without sleepers).
    std::chrono::milliseconds advance_to_next_wake() {
        std::lock_guard lock(mutex_);
        if (sleepers_.empty()) return {};
        auto earliest = std::ranges::min_element(sleepers_, {}, &Sleeper::deadline)->deadline;
        auto moved = std::max(earliest - now_, std::chrono::nanoseconds(0));
        now_ += moved;
        wake_due_locked();
        return std::chrono::ceil<std::chrono::milliseconds>(moved);
    }

    // Waits (on a plain thread) until at least `count` sleepers that have not
    // been woken wait; false when that did not happen in `timeout` of real time.
    bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return waiting_locked() >= count; });
    }

    // The earliest wake-up of a sleeper not yet woken (an instant of `now`).
    std::optional<Instant> next_wake() const {
        std::lock_guard lock(mutex_);
        std::optional<Instant> out;
        for (const Sleeper& sleeper : sleepers_) {
            const Instant at(std::chrono::duration_cast<Instant::duration>(sleeper.deadline));
            if (!sleeper.woken && (!out || at < *out)) {
                out = at;
            }
        }
        return out;
    }

    std::size_t sleepers() const {
        std::lock_guard lock(mutex_);
        return waiting_locked();
    }

private:
    struct Sleeper {
        std::chrono::nanoseconds deadline;
        CancellationToken wake;
        bool woken = false;
    };

    void wake_due_locked() {
        for (Sleeper& sleeper : sleepers_) {
            if (!sleeper.woken && sleeper.deadline <= now_) {
                sleeper.woken = true;
                sleeper.wake.cancel();
            }
        }
        changed_.notify_all();
    }
    std::size_t waiting_locked() const {
        return static_cast<std::size_t>(std::ranges::count(sleepers_, false, &Sleeper::woken));
    }

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::chrono::nanoseconds now_;
    std::list<Sleeper> sleepers_;
};

}  // namespace selvras::rt::testing
