// Broadcast channel: every receiver sees every value sent after it
// subscribed, and a send never waits.
//
//   auto tx = rt::broadcast<Item>(128);
//   auto rx = tx.subscribe();
//   tx.send(item);                 // dropped when nobody listens
//   auto next = co_await rx.recv(); // value, Lagged{n} or Closed
//
// The channel keeps the last `capacity` values. A receiver that falls
// further behind loses the oldest: its next `recv` answers Lagged with how
// many it missed and then goes on with the oldest value still kept. Once
// every sender is gone a receiver drains what it has not seen and then gets
// Closed.
//
// Senders are copyable handles; a Receiver is move-only and used by one task
// at a time. Any thread may send; `recv` can be cancelled like every wait of
// the kit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "platform/panic.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/detail/wait_queue.hpp"

namespace selvras::rt {

struct BroadcastRecvError {
    enum class Kind { lagged, closed };
    Kind kind;
    std::uint64_t missed = 0;  // lagged: values lost
    friend bool operator==(const BroadcastRecvError&, const BroadcastRecvError&) = default;
};

namespace detail {

template <class T>
struct BroadcastState {
    explicit BroadcastState(std::size_t cap) : capacity(cap) {}
    std::mutex mutex;
    std::size_t capacity;
    std::deque<T> values;      // the last `capacity` values
    std::uint64_t first = 0;   // sequence number of values.front()
    std::size_t senders = 1;
    std::size_t receivers = 0;
    WaitQueue waiting{mutex};

    std::uint64_t end() const { return first + values.size(); }
};

}  // namespace detail

template <class T>
class BroadcastReceiver {
public:
    BroadcastReceiver(BroadcastReceiver&& other) noexcept
        : state_(std::move(other.state_)), next_(other.next_) {}
    BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
    BroadcastReceiver(const BroadcastReceiver&) = delete;
    ~BroadcastReceiver() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            --state_->receivers;
        }
    }

    awaitable<std::expected<T, BroadcastRecvError>> recv() {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (next_ < state->first) {
                    const auto missed = state->first - next_;
                    next_ = state->first;
                    co_return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::lagged, missed});
                }
                if (next_ < state->end()) {
                    co_return state->values[static_cast<std::size_t>(next_++ - state->first)];
                }
                if (state->senders == 0) {
                    co_return std::unexpected(BroadcastRecvError{BroadcastRecvError::Kind::closed, 0});
                }
            }
            const auto seen = next_;
            auto ready = [&] { return state->end() > seen || state->senders == 0; };
            co_await detail::park(state->waiting, std::make_shared<detail::WaitNode>(), ready);
        }
    }

private:
    template <class>
    friend class BroadcastSender;
    BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> state, std::uint64_t next)
        : state_(std::move(state)), next_(next) {}
    std::shared_ptr<detail::BroadcastState<T>> state_;
    std::uint64_t next_;
};

template <class T>
class BroadcastSender {
public:
    explicit BroadcastSender(std::size_t capacity)
        : state_(std::make_shared<detail::BroadcastState<T>>(capacity)) {
        SLV_ASSERT(capacity > 0, "a broadcast channel needs room for at least one value");
    }
    BroadcastSender(const BroadcastSender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    BroadcastSender(BroadcastSender&&) noexcept = default;
    BroadcastSender& operator=(const BroadcastSender&) = delete;
    BroadcastSender& operator=(BroadcastSender&&) = delete;
    ~BroadcastSender() {
        if (!state_) {
            return;
        }
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0) {
            state_->waiting.wake_all();
        }
    }

    // Hands `value` to every current receiver; without one it is dropped.
    // Returns how many receivers there were.
    std::size_t send(T value) const {
        std::lock_guard lock(state_->mutex);
        if (state_->receivers == 0) {
            return 0;
        }
        state_->values.push_back(std::move(value));
        if (state_->values.size() > state_->capacity) {
            state_->values.pop_front();
            ++state_->first;
        }
        state_->waiting.wake_all();
        return state_->receivers;
    }

    // A receiver of the values sent from now on.
    BroadcastReceiver<T> subscribe() const {
        std::lock_guard lock(state_->mutex);
        ++state_->receivers;
        return BroadcastReceiver<T>(state_, state_->end());
    }

    std::size_t receiver_count() const {
        std::lock_guard lock(state_->mutex);
        return state_->receivers;
    }

private:
    std::shared_ptr<detail::BroadcastState<T>> state_;
};

}  // namespace selvras::rt
