// The blob package's worker pool: a fixed set of named threads on which work
// runs that must stay on one thread from start to end (provider streams, the
// downloader, the jobs of blob requests, per-blob validation).
//
//   LocalPool pool(LocalPoolConfig::default_());
//   auto result = pool.handle().spawn_with_result([] -> rt::awaitable<int> { co_return 7; });
//   auto value = co_await result.get();                 // 7, or Cancelled
//
// Work is handed over as a factory through a cheap, copyable
// `LocalPoolHandle`; whichever worker takes it from the queue (unbounded,
// first in first out, one worker per item) calls it on its own thread and
// drives the task it returns there until it ends. A task is never moved
// between threads, so it may hold state that is not safe to share.
//
// Each worker drives its tasks through a current-thread runtime of its own
// (runtime.hpp): timers, sockets and `rt::Handle::current()` work inside
// them; blocking work goes to that runtime's blocking pool.
//
// Panics: a task that panics (throws) never unwinds its worker. The panic is
// reported ("Panic in local pool thread: {name}\n{text}", target
// `pellix_blobs::util::local_pool`) and the policy decides: `KeepRunning`
// goes on; `StopWorker` ends the worker, dropping its other tasks (their
// results say Cancelled), and a fresh worker of the same name takes its
// place, so a pool keeps its size for as long as it lives. Code that runs
// what a remote peer sends must turn bad input into errors, not panics.
//
// Dropping the pool cancels every worker (each stops at its next wait),
// joins them, and drops what is still queued. Dropped from inside one of its
// own tasks, it cannot join that worker: it reports "Dropping LocalPool from
// within a pool thread." and leaves it to end on its own.
#pragma once

#include <atomic>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/panic.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_group.hpp"

namespace pellix::blobs {

enum class WorkerPanicPolicy : uint8_t { KeepRunning, StopWorker };

struct LocalPoolConfig {
    std::size_t thread_count = 1;
    std::string name_prefix = "local-pool";
    WorkerPanicPolicy panic_policy = WorkerPanicPolicy::StopWorker;

    // One worker per logical processor, "local-pool", `StopWorker`.
    static LocalPoolConfig default_();
};

// The queue is closed (no worker left to take work), or a task was dropped
// before it produced its result.
enum class PoolSpawnError : uint8_t { Cancelled };
inline std::string_view to_string(PoolSpawnError) { return "cancelled"; }

// Called once on the worker that takes it; returns the task it drives there.
using PoolTaskFactory = std::move_only_function<selvras::rt::awaitable<void>()>;

// Set once, never cleared; setting it wakes every worker.
class PoolCancelToken {
public:
    void cancel();
    bool is_cancelled() const { return flag_.load(std::memory_order_acquire); }
    // Returns once the token is set.
    selvras::rt::awaitable<void> cancelled();
    // A wake-up target: gets one message when the token is set (at once when
    // it is set already).
    void subscribe(selvras::rt::Sender<std::monostate> notify);

private:
    std::atomic<bool> flag_{false};
    std::mutex mutex_;
    std::vector<selvras::rt::Sender<std::monostate>> waiters_;
};

// The result of a task on the pool: its value, or Cancelled when the task
// was dropped first (its worker stopped, the pool went away, it panicked).
// Dropping it drops the task unfinished. Owned by one task at a time.
template <class T>
class PoolTaskResult {
public:
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

    explicit PoolTaskResult(selvras::rt::OneShotReceiver<Value> rx) : rx_(std::move(rx)) {}

    selvras::rt::awaitable<std::expected<Value, PoolSpawnError>> get() {
        auto r = co_await rx_.recv();
        if (!r) co_return std::unexpected(PoolSpawnError::Cancelled);
        co_return std::move(*r);
    }

private:
    selvras::rt::OneShotReceiver<Value> rx_;
};

namespace detail {

class PoolQueue;

template <class T>
using PoolValue = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

// What a task left behind: its value, or what it threw.
template <class T>
struct TaskEnd {
    std::optional<PoolValue<T>> value;
    std::exception_ptr fault;
};

// Runs `task` and hands back how it ended, so that a fault ends the race
// below instead of leaving it to wait for the other side.
template <class T>
selvras::rt::awaitable<TaskEnd<T>> catch_fault(selvras::rt::awaitable<T> task) {
    TaskEnd<T> end;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            end.value.emplace();
        } else {
            end.value.emplace(co_await std::move(task));
        }
    } catch (...) {
        end.fault = std::current_exception();
    }
    co_return end;
}

// Drives `task` until it ends, then answers `tx`; once nobody waits for the
// answer any more the task is dropped unfinished. A fault of the task is
// thrown on to the worker, which reports it.
template <class T>
selvras::rt::awaitable<void> drive_with_result(selvras::rt::awaitable<T> task,
                                               selvras::rt::OneShotSender<PoolValue<T>> tx) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto watch = tx.closed();
    auto guarded = catch_fault<T>(std::move(task));
    // Named: g++ 12 mishandles temporaries inside a co_await operand.
    auto both = std::move(guarded) || std::move(watch);
    auto outcome = co_await std::move(both);
    if (outcome.index() != 0) co_return;
    auto& end = std::get<0>(outcome);
    if (end.fault) std::rethrow_exception(end.fault);
    (void)tx.send(std::move(*end.value));
}

}  // namespace detail

// The sending side of a pool's queue. Cheap to copy; any thread may spawn.
class LocalPoolHandle {
public:
    // Queues one factory; never waits. Cancelled (and the factory dropped
    // uncalled) once the queue is closed.
    std::expected<void, PoolSpawnError> try_spawn_boxed(PoolTaskFactory factory) const;

    // Panics "pool is shut down: Cancelled" when the queue is closed.
    template <class F>
    void spawn_detached(F factory) const {
        auto r = try_spawn_boxed(PoolTaskFactory(
            [f = std::move(factory)]() mutable -> selvras::rt::awaitable<void> { return f(); }));
        SLV_ASSERT(r.has_value(), "pool is shut down: Cancelled");
    }

    template <class F>
    auto try_spawn_with_result(F factory) const
        -> std::expected<PoolTaskResult<selvras::rt::detail::factory_value_t<F>>, PoolSpawnError> {
        using T = selvras::rt::detail::factory_value_t<F>;
        auto [tx, rx] = selvras::rt::oneshot<detail::PoolValue<T>>();
        auto wrapped = PoolTaskFactory([f = std::move(factory), tx = std::move(tx)]() mutable {
            return detail::drive_with_result<T>(f(), std::move(tx));
        });
        if (auto r = try_spawn_boxed(std::move(wrapped)); !r) return std::unexpected(r.error());
        return PoolTaskResult<T>(std::move(rx));
    }

    template <class F>
    auto spawn_with_result(F factory) const {
        auto r = try_spawn_with_result(std::move(factory));
        SLV_ASSERT(r.has_value(), "pool is shut down: Cancelled");
        return std::move(*r);
    }

private:
    friend class LocalPool;
    struct SendSide;
    explicit LocalPoolHandle(std::shared_ptr<SendSide> send) : send_(std::move(send)) {}
    std::shared_ptr<SendSide> send_;
};

class LocalPool {
public:
    // Starts the workers; panics "invalid thread name: …" when the system
    // refuses a thread.
    explicit LocalPool(LocalPoolConfig config);
    static LocalPool default_() { return LocalPool(LocalPoolConfig::default_()); }
    LocalPool(LocalPool&&) noexcept;
    LocalPool& operator=(LocalPool&&) = delete;
    ~LocalPool();

    const LocalPoolHandle& handle() const { return handle_; }

    struct Core;

private:
    std::shared_ptr<Core> core_;
    LocalPoolHandle handle_;
};

// Runs one pool task per item with at most `limit` in flight and yields each
// outcome in the order the tasks end. Used by one task; dropping it drops the
// tasks still running. Panics as `spawn_with_result` when the pool is gone.
template <class T>
class BufferedPoolTasks {
public:
    using Value = detail::PoolValue<T>;
    using Outcome = std::expected<Value, PoolSpawnError>;

    template <class Item, class MakeFactory>
    BufferedPoolTasks(std::vector<Item> items, LocalPoolHandle pool, MakeFactory make, std::size_t limit)
        : pool_(std::move(pool)), limit_(std::max<std::size_t>(1, limit)) {
        for (auto& item : items) {
            pending_.push_back([item = std::move(item), make](const LocalPoolHandle& pool) mutable {
                return pool.spawn_with_result(make(std::move(item)));
            });
        }
    }

    // The next outcome, or none once every item has been run and reported.
    selvras::rt::awaitable<std::optional<Outcome>> next() {
        if (!group_) group_.emplace(selvras::rt::Handle::current());
        while (in_flight_ < limit_ && !pending_.empty()) {
            auto start = std::move(pending_.front());
            pending_.pop_front();
            auto result = start(pool_);
            group_->spawn([result = std::move(result)]() mutable -> selvras::rt::awaitable<Outcome> {
                co_return co_await result.get();
            });
            ++in_flight_;
        }
        if (in_flight_ == 0) co_return std::nullopt;
        auto ended = co_await group_->join_next();
        --in_flight_;
        if (!ended || !*ended) co_return Outcome(std::unexpected(PoolSpawnError::Cancelled));
        co_return std::move(**ended);
    }
    std::size_t in_flight() const { return in_flight_; }

private:
    LocalPoolHandle pool_;
    std::size_t limit_;
    std::size_t in_flight_ = 0;
    std::deque<std::move_only_function<PoolTaskResult<T>(const LocalPoolHandle&)>> pending_;
    std::optional<selvras::rt::TaskGroup<Outcome>> group_;
};

template <class T, class Item, class MakeFactory>
BufferedPoolTasks<T> poll_buffered_pool_tasks(std::vector<Item> items, LocalPoolHandle pool, MakeFactory make,
                                              std::size_t limit) {
    return BufferedPoolTasks<T>(std::move(items), std::move(pool), std::move(make), limit);
}

// The name the pool gave the calling thread, or "unnamed".
std::string current_thread_name();
// The text of a caught panic: what a string payload says, else
// "Panic info unavailable".
std::string panic_payload_text(const std::exception_ptr& payload);

}  // namespace pellix::blobs
