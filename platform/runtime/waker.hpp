// Readiness handed back to whoever polled: a source that was not ready (a
// socket, a queue, a channel without room) keeps the poller's `Waker` and
// calls it when it may be ready now; the poller then tries again.
//
//   rt::WakeSignal signal;
//   while (!try_something(signal.waker())) co_await signal.wait();
//
// `Waker` is a cheap copyable handle to one wake action: copies wake the same
// party and compare equal, wakers made apart compare unequal, so a list of
// waiting parties can keep one entry per party. `wake` may be called from any
// thread, any number of times; a wake that finds nothing to do is harmless
// (the woken party only polls again).
//
// `WakeSignal` is the waiting side for one task: a wake that comes before the
// wait is kept (one permit, not a count), so a wake between a failed poll and
// the wait is never lost. Its wakers hold it weakly: waking after the signal
// is gone does nothing.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/detail/wait_queue.hpp"

namespace selvras::rt {

class Waker {
public:
    Waker() = default;  // wakes nobody
    explicit Waker(std::function<void()> action)
        : action_(std::make_shared<const std::function<void()>>(std::move(action))) {}

    void wake() const {
        if (action_ && *action_) {
            (*action_)();
        }
    }
    explicit operator bool() const { return action_ != nullptr; }

    friend bool operator==(const Waker& a, const Waker& b) { return a.action_ == b.action_; }

private:
    std::shared_ptr<const std::function<void()>> action_;
};

class WakeSignal {
public:
    WakeSignal() : state_(std::make_shared<State>()) {
        std::weak_ptr<State> weak = state_;
        waker_ = Waker([weak] {
            if (auto state = weak.lock()) {
                std::lock_guard lock(state->mutex);
                state->woken = true;
                state->waiters.wake_all();
            }
        });
    }
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;

    // Every call gives a copy of the same waker.
    const Waker& waker() const { return waker_; }

    // Returns once woken since the last wait returned (at once when that
    // already happened), and takes the wake.
    awaitable<void> wait() {
        auto state = state_;
        auto ready = [&] { return std::exchange(state->woken, false); };
        co_await detail::park(state->waiters, std::make_shared<detail::WaitNode>(), ready);
        std::lock_guard lock(state->mutex);
        state->woken = false;
    }

private:
    struct State {
        std::mutex mutex;
        bool woken = false;
        detail::WaitQueue waiters{mutex};
    };
    std::shared_ptr<State> state_;
    Waker waker_;
};

}  // namespace selvras::rt
