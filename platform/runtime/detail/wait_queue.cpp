/*
 * Parks a waiter on a WaitQueue until a wake or a cancellation, for a coroutine or a plain thread.
 * A WaitNode becomes parked when pushed and leaves the intrusive list either woken or cancelled.
 * While linked it owns itself through self_, so the queue keeps it alive without a separate
 * container. A coroutine waiter leaves a resume function that posts its completion to its
 * executor, plus a cancellation handler that unlinks the node under the queue's mutex; a blocking
 * thread instead waits on the node's atomic state. The ready test and the push share one critical
 * section under the queue's mutex.
 */
#include "platform/runtime/detail/wait_queue.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/panic.hpp"
#include "platform/runtime/detail/internal.hpp"

namespace selvras::rt::detail {

namespace asio = boost::asio;

namespace {
// One flag per thread, false until that thread marks itself.
thread_local bool worker_thread = false;
}

void mark_worker_thread(bool is_worker) {
    worker_thread = is_worker;
}
bool on_worker_thread() {
    return worker_thread;
}

void assert_may_block(const char* what) {
    SLV_ASSERT(!worker_thread, std::string(what) +
                                   " would block a runtime worker thread; await it or run it on "
                                   "the blocking pool");
}

struct NodeAccess {
    static std::atomic<WaitNode::State>& state(WaitNode& n) { return n.state_; }
    static WaitQueue* queue(WaitNode& n) { return n.queue_; }
    static void set_resume(WaitNode& n, std::move_only_function<void(bool)> f) {
        n.resume_ = std::move(f);
    }
    static void push(WaitQueue& q, std::shared_ptr<WaitNode> n) { q.push(std::move(n)); }

    // Takes a still parked node out by cancellation. Under the owner's mutex.
    static std::move_only_function<void(bool)> cancel(WaitQueue& q, WaitNode& n) {
        // keep holds the node's self-reference, keeping it alive until the cancellation is done.
        auto keep = q.unlink(&n);
        n.state_.store(WaitNode::State::cancelled, std::memory_order_release);
        if (q.on_cancel_ != nullptr) {
            q.on_cancel_(q.on_cancel_context_);
        }
        // The resume function is handed back so the caller can run it after releasing the mutex.
        return std::move(n.resume_);
    }
};

WaitNode::~WaitNode() = default;

WaitQueue::~WaitQueue() {
    // Break each node's self-reference first; a node may be the last owner of
    // a coroutine frame, which is destroyed here without resuming.
    while (head_ != nullptr) {
        // Clearing resume_ destroys the pending handler without running it; the node dies when
        // node goes out of scope.
        auto node = unlink(head_);
        node->resume_ = nullptr;
    }
}

void WaitQueue::push(std::shared_ptr<WaitNode> node) {
    WaitNode* n = node.get();
    n->queue_ = this;
    n->prev_ = tail_;
    n->next_ = nullptr;
    if (tail_ != nullptr) {
        tail_->next_ = n;
    } else {
        head_ = n;
    }
    tail_ = n;
    n->self_ = std::move(node);
    // State is stored last with release, so a reader that sees parked also sees queue_ and the
    // links set.
    n->state_.store(WaitNode::State::parked, std::memory_order_release);
}

std::shared_ptr<WaitNode> WaitQueue::unlink(WaitNode* n) {
    if (n->prev_ != nullptr) {
        n->prev_->next_ = n->next_;
    } else {
        head_ = n->next_;
    }
    if (n->next_ != nullptr) {
        n->next_->prev_ = n->prev_;
    } else {
        tail_ = n->prev_;
    }
    n->prev_ = n->next_ = nullptr;
    // The returned self-reference makes the caller the node's owner once it is off the list.
    return std::move(n->self_);
}

void WaitQueue::wake(std::shared_ptr<WaitNode> node) {
    node->state_.store(WaitNode::State::woken, std::memory_order_release);
    // Only coroutine waiters have a resume function; a blocking waiter is woken through its atomic
    // state instead.
    if (node->resume_) {
        // Moving the function out ensures it can run only once.
        auto resume = std::move(node->resume_);
        resume(false);
    } else {
        node->state_.notify_all();
    }
}

void WaitQueue::wake_front() {
    SLV_ASSERT(head_ != nullptr, "woke a waiter of an empty queue");
    wake(unlink(head_));
}

void WaitQueue::wake_all() {
    while (head_ != nullptr) {
        wake_front();
    }
}

namespace {

// Installed in the awaiting operation's cancellation slot. Runs on the
// awaiting task's executor, never concurrently with the task itself.
struct CancelParked {
    std::shared_ptr<WaitNode> node;

    void operator()(asio::cancellation_type) const {
        auto& state = NodeAccess::state(*node);
        // A lock-free first check; the state is checked again under the mutex because a wake may
        // race with this handler.
        if (state.load(std::memory_order_acquire) != WaitNode::State::parked) {
            return;  // woken already; the task resumes normally
        }
        WaitQueue* queue = NodeAccess::queue(*node);
        std::unique_lock lock(queue->mutex());
        if (state.load(std::memory_order_relaxed) != WaitNode::State::parked) {
            return;
        }
        auto resume = NodeAccess::cancel(*queue, *node);
        lock.unlock();
        if (resume) {
            // true makes the waiter's completion operation_aborted.
            resume(true);
        }
    }
};

template <class Handler>
void post_completion(Handler handler, bool cancelled) {
    // Keep the executor's context running while the completion is pending.
    auto ex = asio::prefer(asio::get_associated_executor(handler),
                           asio::execution::outstanding_work.tracked);
    asio::post(ex, [handler = std::move(handler), cancelled]() mutable {
        std::move(handler)(cancelled ? asio::error::operation_aborted
                                     : boost::system::error_code{});
    });
}

struct ParkInitiation {
    WaitQueue* queue;
    std::shared_ptr<WaitNode> node;
    ReadyFn ready;

    template <class Handler>
    void operator()(Handler&& handler) {
        std::unique_lock lock(queue->mutex());
        if (ready()) {
            lock.unlock();
            post_completion(std::forward<Handler>(handler), false);
            return;
        }
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Cancellation is wired only when the awaiting operation has a connected slot.
        if (slot.is_connected()) {
            slot.template emplace<CancelParked>(CancelParked{node});
        }
        // Tracked work: the waiting task keeps its runtime's context alive.
        auto work = asio::prefer(asio::get_associated_executor(handler),
                                 asio::execution::outstanding_work.tracked);
        NodeAccess::set_resume(*node, [handler = std::forward<Handler>(handler),
                                       work = std::move(work)](bool cancelled) mutable {
            asio::post(work, [handler = std::move(handler), cancelled]() mutable {
                std::move(handler)(cancelled ? asio::error::operation_aborted
                                             : boost::system::error_code{});
            });
        });
        // The push comes after the resume function is set, so a node is never on the list without
        // it.
        NodeAccess::push(*queue, std::move(node));
    }
};

}  // namespace

asio::awaitable<void> park(WaitQueue& queue, std::shared_ptr<WaitNode> node, ReadyFn ready) {
    // Named, not a temporary: g++ 12 mishandles temporaries with destructors
    // inside co_await expressions.
    ParkInitiation initiation{&queue, std::move(node), ready};
    co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        std::move(initiation), asio::use_awaitable);
}

// The node is copied into the queue because this thread keeps reading its state after the push.
void park_blocking(WaitQueue& queue, std::shared_ptr<WaitNode> node, ReadyFn ready) {
    assert_may_block("a blocking wait");
    {
        std::lock_guard lock(queue.mutex());
        if (ready()) {
            return;
        }
        NodeAccess::push(queue, node);
    }
    auto& state = NodeAccess::state(*node);
    for (;;) {
        auto s = state.load(std::memory_order_acquire);
        if (s != WaitNode::State::parked) {
            return;
        }
        // Returns once the state differs from s; the loop re-checks, so a spurious return is
        // harmless.
        state.wait(s, std::memory_order_acquire);
    }
}

}  // namespace selvras::rt::detail
