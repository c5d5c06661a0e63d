/*
 * Runs blocking jobs on threads that start on demand, up to a bound, and leave after keep_alive_
 * without work. submit queues a job under mutex_ and either wakes an idle thread or starts a new
 * one. Each thread loops in run_thread, taking jobs from the front of queue_. A thread that idles
 * too long moves its own std::thread from threads_ to exited_, since it cannot join itself; the
 * next submit or shutdown joins it after releasing the lock.
 */
#include "platform/runtime/detail/blocking_pool.hpp"

#include <algorithm>

#include "platform/panic.hpp"
#include "platform/runtime/detail/internal.hpp"

namespace selvras::rt::detail {

BlockingPool::BlockingPool(RuntimeCore* owner, std::size_t max_threads,
                           std::chrono::milliseconds keep_alive, std::string thread_name)
    : owner_(owner),
      max_threads_(max_threads == 0 ? 1 : max_threads),
      keep_alive_(keep_alive),
      thread_name_(std::move(thread_name)) {}

BlockingPool::~BlockingPool() {
    shutdown();
}

void BlockingPool::reap_locked(std::list<std::thread>& out) {
    out.splice(out.end(), exited_);
}

void BlockingPool::submit(Job job) {
    std::list<std::thread> finished;
    {
        std::unique_lock lock(mutex_);
        if (stopping_) {
            lock.unlock();
            job = nullptr;  // its handle reports cancellation
            return;
        }
        queue_.push_back(std::move(job));
        reap_locked(finished);
        // Idle threads already cover every queued job, e.g. 2 idle with 2 queued, so one wake
        // suffices; otherwise a new thread is started if the bound allows.
        if (idle_ >= queue_.size()) {
            work_ready_.notify_one();
        } else if (threads_.size() < max_threads_) {
            // The new thread receives its own list iterator, which std::list keeps valid while
            // others are added or removed, so it can later splice itself into exited_.
            auto self = threads_.emplace(threads_.end());
            *self = std::thread([this, self] { run_thread(self); });
        }
        // Otherwise every thread is busy and the job waits its turn.
    }
    // Joins happen after mutex_ is released, so the lock is not held while waiting for an exited
    // thread to finish.
    for (auto& t : finished) {
        t.join();
    }
}

void BlockingPool::run_thread(std::list<std::thread>::iterator self) {
    set_thread_name(thread_name_);
    set_current_core(owner_);
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            if (stopping_) {
                return;  // shutdown joins this thread
            }
            ++idle_;
            // Returns false only on timeout with the queue still empty and no shutdown requested.
            bool woke = work_ready_.wait_for(lock, keep_alive_,
                                             [this] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woke) {
                // Idle too long: leave; the next submit or shutdown joins us.
                exited_.splice(exited_.end(), threads_, self);
                return;
            }
            continue;
        }
        Job job = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        job();  // catches what the job throws
        // The job is destroyed before the lock is retaken, so its destructor never runs under
        // mutex_.
        job = nullptr;
        lock.lock();
    }
}

void BlockingPool::shutdown() {
    std::deque<Job> dropped;
    std::list<std::thread> to_join;
    {
        std::lock_guard lock(mutex_);
        // A pool thread cannot join itself, so shutdown from one would fail at the joins below.
        SLV_ASSERT(std::none_of(threads_.begin(), threads_.end(),
                                [](const std::thread& t) {
                                    return t.get_id() == std::this_thread::get_id();
                                }),
                   "the blocking pool was shut down from one of its own threads");
        stopping_ = true;
        dropped.swap(queue_);
        work_ready_.notify_all();
    }
    // Destroying the dropped jobs can run their cancellation reporting, which is kept out from
    // under the lock.
    dropped.clear();  // outside the lock: their handles report cancellation
    {
        std::lock_guard lock(mutex_);
        to_join.splice(to_join.end(), threads_);
        // Threads that already left on idleness sit in exited_ and are joined along with the rest.
        reap_locked(to_join);
    }
    for (auto& t : to_join) {
        t.join();
    }
}

}  // namespace selvras::rt::detail
