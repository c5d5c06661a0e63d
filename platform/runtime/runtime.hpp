// The asynchronous runtime: worker threads that run coroutine tasks, a bounded
// pool of threads for blocking work, timers, and orderly shutdown.
//
// Tasks are C++20 coroutines of type boost::asio::awaitable<T>. Each task runs
// on its own strand of the runtime's io_context: it never runs on two threads
// at once, but successive steps may run on different worker threads.
//
// Cancellation: `JoinHandle::abort`, a task group, `timeout`, a cancellation
// token race or runtime shutdown cancel a task. The task's current wait (any
// wait of this kit, a timer, an Asio I/O operation) then throws
// boost::system::system_error(operation_aborted), and so does every later wait
// of that task: destructors run and the task ends. A task that catches the
// error and never waits again runs on to its end.
//
// Panics: a `selvras::Panic` (or any other exception) that escapes a task or a
// blocking job ends only that task: its join handle reports
// JoinError::panicked, its destructors have run (a one-shot reply it still
// owed answers with an error), a line goes to standard error, and the worker
// thread goes on with other tasks.
//
// Two kinds of runtime:
// - `Runtime::multi_thread`: N worker threads drive the tasks; any thread may
//   spawn onto it and wait for results.
// - `Runtime::current_thread`: no worker threads; tasks run while a thread sits
//   in `block_on` (one thread at a time). One per thread serves thread-confined
//   worker pools.
//
// Dropping a Runtime shuts it down: no new tasks are accepted, every task is
// cancelled and awaited, queued blocking jobs that have not started are
// dropped (their handles report cancellation), running ones are awaited, then
// the threads are joined. A task that never waits again, or a blocking job
// that never returns, therefore holds shutdown up. Shut down from a thread
// that is not one of the runtime's own.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/detail/task_state.hpp"

namespace selvras::rt {

template <class T>
class JoinHandle;
template <class T>
class TaskGroup;
class Handle;

namespace detail {

class RuntimeCore;

template <class A>
struct awaitable_value;
template <class T, class E>
struct awaitable_value<boost::asio::awaitable<T, E>> {
    using type = T;
};

template <class F>
concept TaskFactory = std::invocable<F&> && requires {
    typename awaitable_value<std::invoke_result_t<F&>>::type;
};

template <class F>
using factory_value_t = typename awaitable_value<std::invoke_result_t<F&>>::type;

void launch(RuntimeCore& core, std::shared_ptr<TaskCore> state, awaitable<void> body);
void submit_blocking(RuntimeCore& core, std::shared_ptr<TaskCore> state,
                     std::move_only_function<void()> job);
// Waits until `state` has finished: drives a current-thread runtime on the
// calling thread, or blocks the calling thread on a multi-threaded one.
void drive_until_finished(RuntimeCore& core, TaskCore& state);
std::shared_ptr<RuntimeCore> current_core();
[[noreturn]] void no_runtime(const char* what);

template <class T>
awaitable<void> store_result(awaitable<T> body, std::shared_ptr<TaskState<T>> state) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
    } else {
        state->value.emplace(co_await std::move(body));
    }
}

// Calls the factory, which must outlive the task it makes (a coroutine
// lambda's captures live in the lambda, not in the coroutine): the task's
// record keeps it until the task has ended. Cheaper to build than wrapping
// the call in one more coroutine.
template <class T, class F>
awaitable<T> make_task(F factory, TaskState<T>& state) {
    auto holder = std::make_shared<F>(std::move(factory));
    auto task = std::invoke(*holder);
    state.keep_alive(std::move(holder));
    return task;
}

}  // namespace detail

// The result of a task, blocking job or kit thread. Move-only; one join.
// Dropping it detaches the task, which runs on. Any thread may call abort()
// and is_finished(); join() is awaited by one task, join_blocking() is for
// plain threads (it panics on a runtime worker thread).
template <class T>
class JoinHandle {
public:
    JoinHandle() = default;
    explicit JoinHandle(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

    // Waits for the end; the task's value or why it has none. Cancelling the
    // awaiting task stops the wait only, not the awaited task.
    awaitable<std::expected<T, JoinError>> join() {
        auto state = state_;
        SLV_ASSERT(state != nullptr, "joined an empty join handle");
        co_await state->wait_finished();
        co_return state->take();
    }
    std::expected<T, JoinError> join_blocking() {
        SLV_ASSERT(state_ != nullptr, "joined an empty join handle");
        state_->wait_finished_blocking();
        return state_->take();
    }

    void abort() const {
        if (state_) {
            state_->abort();
        }
    }
    bool is_finished() const { return state_ && state_->is_finished(); }
    bool valid() const { return state_ != nullptr; }

private:
    std::shared_ptr<detail::TaskState<T>> state_;
};

// A join handle that aborts its task when dropped, for tasks that must not
// outlive their owner.
template <class T>
class AbortOnDropHandle {
public:
    AbortOnDropHandle() = default;
    explicit AbortOnDropHandle(JoinHandle<T> handle) : handle_(std::move(handle)) {}
    AbortOnDropHandle(AbortOnDropHandle&&) noexcept = default;
    AbortOnDropHandle& operator=(AbortOnDropHandle&& other) noexcept {
        if (this != &other) {
            handle_.abort();
            handle_ = std::move(other.handle_);
        }
        return *this;
    }
    ~AbortOnDropHandle() { handle_.abort(); }

    awaitable<std::expected<T, JoinError>> join() { return handle_.join(); }
    void abort() const { handle_.abort(); }
    bool is_finished() const { return handle_.is_finished(); }
    // Gives up the duty to abort.
    JoinHandle<T> detach() && { return std::move(handle_); }

private:
    JoinHandle<T> handle_;
};

// A cheap, copyable reference to a runtime. Spawning through a handle whose
// runtime has shut down gives a join handle that reports cancellation.
class Handle {
public:
    // The runtime of the calling thread (a worker thread, a blocking-pool
    // thread, or a thread inside block_on). Panics elsewhere.
    static Handle current();
    static std::optional<Handle> try_current();

    template <class T>
    JoinHandle<T> spawn(awaitable<T> task) const {
        auto state = std::make_shared<detail::TaskState<T>>();
        launch_state(state, std::move(task));
        return JoinHandle<T>(std::move(state));
    }

    // Spawns `make_task()`; the callable (and what it captured) lives as long
    // as the task, which makes capturing lambdas safe.
    template <detail::TaskFactory F>
    JoinHandle<detail::factory_value_t<F>> spawn(F make_task) const {
        using T = detail::factory_value_t<F>;
        auto state = std::make_shared<detail::TaskState<T>>();
        auto task = detail::make_task(std::move(make_task), *state);
        launch_state(state, std::move(task));
        return JoinHandle<T>(std::move(state));
    }

    // Runs `job()` on the blocking pool, for work that blocks (files, the
    // database). Abort only stops a job that has not started yet.
    template <class F>
    requires std::invocable<F&> JoinHandle<std::invoke_result_t<F&>> spawn_blocking(F job)
    const {
        using R = std::invoke_result_t<F&>;
        auto state = std::make_shared<detail::TaskState<R>>();
        auto* raw = state.get();
        detail::submit_blocking(*core_, state, [job = std::move(job), raw]() mutable {
            if constexpr (std::is_void_v<R>) {
                std::invoke(job);
            } else {
                raw->value.emplace(std::invoke(job));
            }
        });
        return JoinHandle<R>(std::move(state));
    }

    // The io_context's executor, for Asio I/O objects owned outside tasks.
    boost::asio::any_io_executor executor() const;

    friend bool operator==(const Handle&, const Handle&) = default;

private:
    friend class Runtime;
    template <class T>
    friend class TaskGroup;
    explicit Handle(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}

    template <class T>
    void launch_state(std::shared_ptr<detail::TaskState<T>> state, awaitable<T> task) const {
        auto body = detail::store_result(std::move(task), state);
        detail::launch(*core_, std::move(state), std::move(body));
    }

    std::shared_ptr<detail::RuntimeCore> core_;
};

struct RuntimeOptions {
    // Worker threads of a multi-threaded runtime; 0: one per logical processor.
    std::size_t worker_threads = 0;
    // Upper bound of blocking-pool threads; jobs beyond it queue.
    std::size_t max_blocking_threads = 64;
    // An idle blocking-pool thread ends after this long.
    std::chrono::milliseconds blocking_keep_alive{10'000};
    // Thread names are this prefix, a hyphen and an index ("slv-rt-0"); the
    // blocking pool's threads use "<prefix>-blk".
    std::string thread_name = "slv-rt";
};

// Owns a runtime: its threads, its io_context and its blocking pool. Move-only;
// any thread that is not one of its own may drop it.
class Runtime {
public:
    static Runtime multi_thread(RuntimeOptions options = {});
    static Runtime current_thread(RuntimeOptions options = {});

    Runtime(Runtime&&) noexcept;
    Runtime& operator=(Runtime&&) noexcept;
    ~Runtime();

    Handle handle() const { return Handle(core_); }

    template <class T>
    JoinHandle<T> spawn(awaitable<T> task) const {
        return handle().spawn(std::move(task));
    }
    template <detail::TaskFactory F>
    auto spawn(F make_task) const {
        return handle().spawn(std::move(make_task));
    }
    template <class F>
    requires std::invocable<F&>
    auto spawn_blocking(F job) const { return handle().spawn_blocking(std::move(job)); }

    // Runs `task` to its end and returns its value; a panic in it continues in
    // the caller. On a current-thread runtime the calling thread drives every
    // task meanwhile. Not from a worker thread of a runtime.
    template <class T>
    T block_on(awaitable<T> task) {
        auto state = std::make_shared<detail::TaskState<T>>();
        detail::launch(*core_, state, detail::store_result(std::move(task), state));
        detail::drive_until_finished(*core_, *state);
        auto result = state->take();
        if (!result) {
            result.error().rethrow();
        }
        if constexpr (!std::is_void_v<T>) {
            return std::move(*result);
        }
    }
    template <detail::TaskFactory F>
    auto block_on(F make_task) {
        return block_on(std::invoke(make_task));  // make_task outlives the task here
    }

    // Stops the runtime as described at the top; idempotent.
    void shutdown();

private:
    explicit Runtime(std::shared_ptr<detail::RuntimeCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::RuntimeCore> core_;
};

// Spawning on the runtime of the calling thread (see Handle::current).
template <class T>
JoinHandle<T> spawn(awaitable<T> task) {
    return Handle::current().spawn(std::move(task));
}
template <detail::TaskFactory F>
auto spawn(F make_task) {
    return Handle::current().spawn(std::move(make_task));
}
template <class F>
requires std::invocable<F&>
auto spawn_blocking(F job) {
    return Handle::current().spawn_blocking(std::move(job));
}

// Timers of the awaiting task's executor.
awaitable<void> sleep(std::chrono::steady_clock::duration duration);
awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline);
// Lets other tasks run before this one goes on.
awaitable<void> yield_now();

struct Elapsed {
    static constexpr const char* message() { return "deadline elapsed"; }
};

namespace detail {

template <class T>
struct Outcome {
    std::optional<T> value;
    bool done = false;
};
template <>
struct Outcome<void> {
    bool done = false;
};

template <class T>
awaitable<void> run_into(awaitable<T> body, Outcome<T>& out) {
    if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
    } else {
        out.value.emplace(co_await std::move(body));
    }
    out.done = true;
}

template <class T, class E>
std::expected<T, E> take_outcome(Outcome<T>& out) {
    if (!out.done) {
        return std::unexpected(E{});
    }
    if constexpr (std::is_void_v<T>) {
        return {};
    } else {
        return std::move(*out.value);
    }
}

// Runs `body` until it ends or `stopper` does, whichever is first; the loser
// is cancelled and awaited. Rethrows a failure of the body, and the
// cancellation of the awaiting task unless the body got to its end.
awaitable<void> race(awaitable<void> body, const bool& body_done, awaitable<void> stopper);

}  // namespace detail

// Runs `task` inline with a deadline: its value, or Elapsed after cancelling
// and awaiting it. A value that arrives together with the deadline wins.
template <class T>
awaitable<std::expected<T, Elapsed>> timeout(std::chrono::steady_clock::duration duration,
                                             awaitable<T> task) {
    detail::Outcome<T> out;
    co_await detail::race(detail::run_into(std::move(task), out), out.done,
                          sleep_until(std::chrono::steady_clock::now() + duration));
    co_return detail::take_outcome<T, Elapsed>(out);
}

}  // namespace selvras::rt
