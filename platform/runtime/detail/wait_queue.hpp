// The parking lot under every waiting primitive of the runtime kit.
//
// A primitive (channel, lock, semaphore, token, task state) owns a std::mutex
// and one WaitQueue per kind of waiter. A coroutine or a plain thread that must
// wait creates a WaitNode (often a subclass carrying what the wait hands over)
// and parks it with `park` or `park_blocking`; another party, holding the
// primitive's mutex, takes it out of the queue and wakes it. A parked coroutine
// whose task is cancelled is taken out by the cancellation instead, and its
// `park` throws boost::system::system_error(operation_aborted).
//
// The rule that keeps hand-overs safe: a node leaves the queue exactly once,
// under the primitive's mutex, either woken (whatever the waker handed over is
// the waiter's; it always resumes normally) or cancelled (nothing was handed
// over). Templates of the kit use this header only; the Asio machinery lives in
// wait_queue.cpp.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

namespace selvras::rt::detail {

class WaitQueue;

// One waiter. Shared between the waiting side and, while parked, its queue.
// Fields of subclasses are guarded by the owning primitive's mutex.
class WaitNode {
public:
    enum class State : std::uint8_t { idle, parked, woken, cancelled };

    WaitNode() = default;
    WaitNode(const WaitNode&) = delete;
    WaitNode& operator=(const WaitNode&) = delete;
    virtual ~WaitNode();

    State state() const { return state_.load(std::memory_order_acquire); }

private:
    friend class WaitQueue;
    friend struct NodeAccess;

    std::atomic<State> state_{State::idle};
    WaitNode* prev_ = nullptr;
    WaitNode* next_ = nullptr;
    std::shared_ptr<WaitNode> self_;  // the queue's reference while parked
    WaitQueue* queue_ = nullptr;
    // Set for a parked coroutine: posts its resumption to its executor.
    std::move_only_function<void(bool cancelled)> resume_;
};

// FIFO of parked waiters. Every member must be called with the owner's mutex
// held, except the constructor and destructor.
class WaitQueue {
public:
    explicit WaitQueue(std::mutex& owner_mutex) : mutex_(owner_mutex) {}
    WaitQueue(const WaitQueue&) = delete;
    WaitQueue& operator=(const WaitQueue&) = delete;
    // Drops waiters still parked (a coroutine that never resumed is destroyed
    // with its node).
    ~WaitQueue();

    bool empty() const { return head_ == nullptr; }
    WaitNode* front() const { return head_; }
    template <class Node>
    Node* front_as() const {
        return static_cast<Node*>(head_);
    }

    // Takes the first waiter out and wakes it. The queue must not be empty.
    void wake_front();
    void wake_all();

    // Called (under the owner's mutex) right after a waiter left the queue by
    // cancellation, so the owner can pass the turn on (locks, semaphores).
    void set_on_cancel(void (*hook)(void*), void* context) {
        on_cancel_ = hook;
        on_cancel_context_ = context;
    }

    std::mutex& mutex() const { return mutex_; }

private:
    friend struct NodeAccess;
    void push(std::shared_ptr<WaitNode> node);
    std::shared_ptr<WaitNode> unlink(WaitNode* node);
    void wake(std::shared_ptr<WaitNode> node);

    std::mutex& mutex_;
    WaitNode* head_ = nullptr;
    WaitNode* tail_ = nullptr;
    void (*on_cancel_)(void*) = nullptr;
    void* on_cancel_context_ = nullptr;
};

// A borrowed `bool()` callable; the callable must outlive the call it is passed to.
class ReadyFn {
public:
    template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, ReadyFn>)
        ReadyFn(F& f)  // NOLINT: implicit on purpose
        : context_(&f), call_([](void* c) { return (*static_cast<F*>(c))(); }) {}
    bool operator()() const { return call_(context_); }

private:
    void* context_;
    bool (*call_)(void*);
};

// Parks `node` in `queue` unless `ready()`, run under the owner's mutex, says
// the wait is already over (it then performs whatever taking the turn means).
// Returns once woken. Throws system_error(operation_aborted) when the awaiting
// task is cancelled before it was woken; nothing was handed over then.
boost::asio::awaitable<void> park(WaitQueue& queue, std::shared_ptr<WaitNode> node, ReadyFn ready);

// The same for a plain thread; cannot be cancelled. Panics on a worker thread
// of a runtime, where blocking would stall every task of that thread.
void park_blocking(WaitQueue& queue, std::shared_ptr<WaitNode> node, ReadyFn ready);

// Panics when the calling thread is a runtime worker thread.
void assert_may_block(const char* what);

}  // namespace selvras::rt::detail
