// The pool of threads that runs blocking jobs for one runtime. Threads start
// on demand up to a bound and end after an idle spell; jobs beyond the bound
// wait in a queue. Internal to the kit (reached through Handle::spawn_blocking).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace selvras::rt::detail {

class RuntimeCore;

class BlockingPool {
public:
    using Job = std::move_only_function<void()>;

    BlockingPool(RuntimeCore* owner, std::size_t max_threads, std::chrono::milliseconds keep_alive,
                 std::string thread_name);
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;
    ~BlockingPool();

    // Any thread. After shutdown the job is dropped unrun.
    void submit(Job job);
    // Drops queued jobs, waits for running ones and joins every thread. Not
    // from a pool thread.
    void shutdown();

private:
    void run_thread(std::list<std::thread>::iterator self);
    void reap_locked(std::list<std::thread>& out);

    RuntimeCore* const owner_;
    const std::size_t max_threads_;
    const std::chrono::milliseconds keep_alive_;
    const std::string thread_name_;

    std::mutex mutex_;
    std::condition_variable work_ready_;
    std::deque<Job> queue_;
    std::list<std::thread> threads_;  // live pool threads
    std::list<std::thread> exited_;   // threads that ended on idleness, to be joined
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace selvras::rt::detail
