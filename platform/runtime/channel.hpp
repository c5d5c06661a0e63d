// Bounded multi-producer, single-consumer channel: the inbox of an actor.
//
//   auto [tx, rx] = rt::channel<Message>(1024);
//
// Senders are copyable handles (one per producer); the Receiver is move-only
// and used by one task or thread at a time. A send waits while the channel
// holds `capacity` messages; waiting senders are served in order. When the
// last Sender is dropped the receiver drains what is buffered and then sees
// the end (nullopt). When the Receiver is dropped or closed, every send fails
// and gives its message back (SendError / TrySendError carry it); messages
// still buffered when the Receiver is dropped are destroyed, so one-shot
// reply senders inside them answer their waiters with an error.
//
// Async forms are awaited from tasks and can be cancelled (operation_aborted;
// a cancelled send has not delivered its message). Blocking forms are for
// plain threads and the blocking pool; they panic on a runtime worker thread.
// A moved-from handle may only be destroyed or assigned to.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/panic.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/detail/wait_queue.hpp"
#include "platform/runtime/errors.hpp"

namespace selvras::rt {

// A send to a closed channel; the message comes back.
template <class T>
struct SendError {
    T value;
    static constexpr std::string_view message() { return "channel closed"; }
};

// A non-waiting send that did not go through; the message comes back.
template <class T>
struct TrySendError {
    enum class Kind { full, closed };
    Kind kind;
    T value;
    bool is_full() const { return kind == Kind::full; }
    bool is_closed() const { return kind == Kind::closed; }
    std::string_view message() const { return is_full() ? "channel full" : "channel closed"; }
};

template <class T>
class Sender;
template <class T>
class Receiver;
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity);

namespace detail {

template <class T>
class ChannelState {
public:
    explicit ChannelState(std::size_t capacity) : capacity(capacity) {}

    struct SendNode : WaitNode {
        explicit SendNode(T v) : value(std::move(v)) {}
        std::optional<T> value;  // still here when refused
        bool sent = false;
    };

    // All below: under `mutex`.
    bool try_push_locked(T& value) {
        if (!waiting_senders.empty() || buffer.size() >= capacity) {
            return false;
        }
        buffer.push_back(std::move(value));
        if (!receiver.empty()) {
            receiver.wake_front();
        }
        return true;
    }

    std::optional<T> pop_locked() {
        if (buffer.empty()) {
            return std::nullopt;
        }
        std::optional<T> value(std::move(buffer.front()));
        buffer.pop_front();
        if (!waiting_senders.empty()) {
            // The first waiting sender's message takes the freed place.
            auto* next = waiting_senders.template front_as<SendNode>();
            buffer.push_back(std::move(*next->value));
            next->value.reset();
            next->sent = true;
            waiting_senders.wake_front();
        }
        return value;
    }

    bool finished_locked() const { return buffer.empty() && (senders == 0 || closed); }

    void close_locked() {
        if (closed) {
            return;
        }
        closed = true;
        waiting_senders.wake_all();  // refused: each keeps its message
        close_watchers.wake_all();
        if (!receiver.empty()) {
            receiver.wake_front();
        }
    }

    std::mutex mutex;
    std::deque<T> buffer;
    const std::size_t capacity;
    std::size_t senders = 1;
    bool closed = false;  // the receiver closed or went away
    WaitQueue receiver{mutex};
    WaitQueue waiting_senders{mutex};
    WaitQueue close_watchers{mutex};
};

}  // namespace detail

template <class T>
class Sender {
public:
    Sender(const Sender& other) : state_(other.state_) {
        std::lock_guard lock(state_->mutex);
        ++state_->senders;
    }
    Sender(Sender&& other) noexcept = default;
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() {
        if (!state_) {
            return;
        }
        std::lock_guard lock(state_->mutex);
        if (--state_->senders == 0 && !state_->receiver.empty()) {
            state_->receiver.wake_front();
        }
    }

    // Waits for room, then delivers; fails only when the channel is closed.
    awaitable<std::expected<void, SendError<T>>> send(T value) const {
        auto state = state_;
        {
            std::lock_guard lock(state->mutex);
            if (state->closed) {
                co_return std::unexpected(SendError<T>{std::move(value)});
            }
            if (state->try_push_locked(value)) {
                co_return std::expected<void, SendError<T>>();
            }
        }
        auto node = std::make_shared<Node>(std::move(value));
        auto ready = [&] { return push_or_refuse_locked(*state, *node); };
        co_await detail::park(state->waiting_senders, node, ready);
        co_return finish(*node);
    }

    std::expected<void, SendError<T>> send_blocking(T value) const {
        auto node = std::make_shared<Node>(std::move(value));
        auto ready = [&] { return push_or_refuse_locked(*state_, *node); };
        detail::park_blocking(state_->waiting_senders, node, ready);
        return finish(*node);
    }

    // Never waits: fails with `full` (no room now) or `closed`.
    std::expected<void, TrySendError<T>> try_send(T value) const {
        std::lock_guard lock(state_->mutex);
        if (state_->closed) {
            return std::unexpected(
                TrySendError<T>{TrySendError<T>::Kind::closed, std::move(value)});
        }
        if (!state_->try_push_locked(value)) {
            return std::unexpected(TrySendError<T>{TrySendError<T>::Kind::full, std::move(value)});
        }
        return {};
    }

    // True once the receiver is dropped or closed.
    bool is_closed() const {
        std::lock_guard lock(state_->mutex);
        return state_->closed;
    }
    // Returns once the receiver is dropped or closed.
    awaitable<void> closed() const {
        auto state = state_;
        auto ready = [&] { return state->closed; };
        co_await detail::park(state->close_watchers, std::make_shared<detail::WaitNode>(), ready);
    }

    std::size_t capacity() const { return state_->capacity; }
    // Whether a try_send made now would find room (false once closed). Only
    // a hint under concurrent senders.
    bool has_room() const {
        std::lock_guard lock(state_->mutex);
        return !state_->closed && state_->waiting_senders.empty() && state_->buffer.size() < state_->capacity;
    }

private:
    using State = detail::ChannelState<T>;
    using Node = typename State::SendNode;

    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t capacity);
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) {}

    static bool push_or_refuse_locked(State& state, Node& node) {
        if (state.closed) {
            return true;
        }
        if (state.try_push_locked(*node.value)) {
            node.value.reset();
            node.sent = true;
            return true;
        }
        return false;
    }
    static std::expected<void, SendError<T>> finish(Node& node) {
        if (node.sent) {
            return {};
        }
        return std::unexpected(SendError<T>{std::move(*node.value)});
    }

    std::shared_ptr<State> state_;
};

template <class T>
class Receiver {
public:
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    Receiver(const Receiver&) = delete;
    ~Receiver() {
        if (!state_) {
            return;
        }
        std::deque<T> dropped;
        {
            std::lock_guard lock(state_->mutex);
            state_->close_locked();
            dropped.swap(state_->buffer);
        }
        // `dropped` goes here, outside the lock: its messages' destructors
        // may do anything (answer one-shots, send elsewhere).
    }

    // The next message, or nullopt once every sender is gone (or the channel
    // was closed) and the buffer is drained.
    awaitable<std::optional<T>> recv() {
        auto state = state_;
        for (;;) {
            {
                std::lock_guard lock(state->mutex);
                if (auto value = state->pop_locked()) {
                    co_return std::move(value);
                }
                if (state->finished_locked()) {
                    co_return std::nullopt;
                }
            }
            auto ready = [&] { return !state->buffer.empty() || state->finished_locked(); };
            co_await detail::park(state->receiver, std::make_shared<detail::WaitNode>(), ready);
        }
    }

    // Returns once a message is buffered or the channel has ended, taking
    // nothing: the readiness half of a wait over several sources, which then
    // takes from whichever source comes first in its own order (try_recv).
    // Being cancelled loses no message.
    awaitable<void> ready() {
        auto state = state_;
        auto ready = [&] { return !state->buffer.empty() || state->finished_locked(); };
        co_await detail::park(state->receiver, std::make_shared<detail::WaitNode>(), ready);
    }

    std::optional<T> recv_blocking() {
        for (;;) {
            {
                std::lock_guard lock(state_->mutex);
                if (auto value = state_->pop_locked()) {
                    return value;
                }
                if (state_->finished_locked()) {
                    return std::nullopt;
                }
            }
            auto ready = [&] { return !state_->buffer.empty() || state_->finished_locked(); };
            detail::park_blocking(state_->receiver, std::make_shared<detail::WaitNode>(), ready);
        }
    }

    std::expected<T, TryRecvError> try_recv() {
        std::lock_guard lock(state_->mutex);
        if (auto value = state_->pop_locked()) {
            return std::move(*value);
        }
        return std::unexpected(state_->finished_locked() ? TryRecvError::closed
                                                         : TryRecvError::empty);
    }

    // Refuses further sends (waiting senders get their messages back); what
    // is buffered can still be received.
    void close() {
        std::lock_guard lock(state_->mutex);
        state_->close_locked();
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(std::size_t capacity);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}

    std::shared_ptr<detail::ChannelState<T>> state_;
};

// A channel holding at most `capacity` (at least 1) messages.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
    SLV_ASSERT(capacity > 0, "a channel needs room for at least one message");
    auto state = std::make_shared<detail::ChannelState<T>>(capacity);
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace selvras::rt
