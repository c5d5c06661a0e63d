// One-shot reply channel: a request carries the sender, its answerer sends
// exactly one value, the requester awaits the receiver.
//
//   auto [reply, answer] = rt::oneshot<Result>();
//   co_await actor_inbox.send(Request{..., std::move(reply)});
//   auto result = co_await answer.recv();   // value, or RecvError::closed
//
// The receiver never hangs on a lost answer: when the sender is destroyed
// without sending (dropped, or its task or thread ended by a panic or a
// cancellation, whose unwinding destroys it), the receiver gets
// RecvError::closed. Both ends are move-only and owned by one task or thread
// at a time; they may live on different threads. The blocking receive is for
// plain threads; it panics on a runtime worker thread.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/panic.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/errors.hpp"

namespace selvras::rt {

template <class T>
class OneShotSender;
template <class T>
class OneShotReceiver;
template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot();

namespace detail {

template <class T>
struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_done = false;  // sent, or went away without sending
    bool receiver_gone = false;
    WaitQueue receiver{mutex};
    WaitQueue close_watchers{mutex};

    void sender_done_locked() {
        sender_done = true;
        if (!receiver.empty()) {
            receiver.wake_front();
        }
    }
};

}  // namespace detail

template <class T>
class OneShotSender {
public:
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    ~OneShotSender() {
        if (state_) {
            std::lock_guard lock(state_->mutex);
            state_->sender_done_locked();
        }
    }

    // Answers. Gives the value back when the receiver is already gone.
    // One answer per sender: a second send is a broken invariant.
    std::expected<void, T> send(T value) {
        SLV_ASSERT(state_ != nullptr, "a one-shot sender answered twice");
        auto state = std::move(state_);
        std::lock_guard lock(state->mutex);
        if (state->receiver_gone) {
            state->sender_done = true;
            return std::unexpected(std::move(value));
        }
        state->value.emplace(std::move(value));
        state->sender_done_locked();
        return {};
    }

    // True once the receiver was dropped or closed: nobody wants the answer.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->receiver_gone;
    }
    // Returns once the receiver was dropped or closed.
    awaitable<void> closed() const {
        auto state = state_;
        auto ready = [&] { return state->receiver_gone; };
        co_await detail::park(state->close_watchers, std::make_shared<detail::WaitNode>(), ready);
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
    explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}
    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
public:
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    ~OneShotReceiver() {
        if (!state_) {
            return;
        }
        std::optional<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            close_locked();
            dropped.swap(state_->value);
        }
    }

    // The answer, or RecvError::closed when the sender went away without one.
    awaitable<std::expected<T, RecvError>> recv() {
        auto state = state_;
        {
            std::lock_guard lock(state->mutex);
            if (state->sender_done) {
                co_return take_locked(*state);
            }
        }
        auto ready = [&] { return state->sender_done; };
        co_await detail::park(state->receiver, std::make_shared<detail::WaitNode>(), ready);
        std::lock_guard lock(state->mutex);
        co_return take_locked(*state);
    }

    std::expected<T, RecvError> recv_blocking() {
        auto ready = [&] { return state_->sender_done; };
        detail::park_blocking(state_->receiver, std::make_shared<detail::WaitNode>(), ready);
        std::lock_guard lock(state_->mutex);
        return take_locked(*state_);
    }

    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (!state_->sender_done) {
            return std::unexpected(TryRecvError::empty);
        }
        auto taken = take_locked(*state_);
        if (!taken) {
            return std::unexpected(TryRecvError::closed);
        }
        return std::move(*taken);
    }

    // Tells the sender its answer is no longer wanted; an answer sent before
    // can still be received.
    void close() {
        std::lock_guard lock(state_->mutex);
        close_locked();
    }

private:
    friend std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot<T>();
    explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> s) : state_(std::move(s)) {}

    void close_locked() {
        state_->receiver_gone = true;
        state_->close_watchers.wake_all();
    }
    static std::expected<T, RecvError> take_locked(detail::OneShotState<T>& state) {
        if (!state.value) {
            return std::unexpected(RecvError::closed);
        }
        std::expected<T, RecvError> out(std::move(*state.value));
        state.value.reset();
        return out;
    }

    std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> oneshot() {
    auto state = std::make_shared<detail::OneShotState<T>>();
    return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

}  // namespace selvras::rt
