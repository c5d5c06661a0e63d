/*
 * Runs tasks as Asio coroutines on one io_context, each task on its own strand. The io_context is
 * run either by a set of worker threads or by the calling thread, and blocking jobs go to a
 * separate pool. launch registers a task with its RuntimeCore and spawns it with a cancellation
 * signal; the completion handler records the outcome in the TaskCore, wakes its joiners and
 * removes it from the live set. abort posts a terminal cancellation to the task's strand, and
 * classify turns the exception a task ended with into a JoinError, telling a requested
 * cancellation from a panic. Shutdown refuses new tasks, aborts the live ones and waits for all of
 * them to end before it stops the pool and the threads.
 */
#include "platform/runtime/runtime.hpp"

#include <fmt/format.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/runtime/detail/blocking_pool.hpp"
#include "platform/runtime/detail/internal.hpp"

namespace selvras::rt {

namespace asio = boost::asio;

std::string JoinError::message() const {
    if (kind_ == Kind::cancelled) {
        return "task was cancelled";
    }
    return "task panicked: " + what_;
}

// A panic rethrows the exception the task ended with. A cancellation has no such exception, so it
// is raised as operation_aborted carrying the message.
void JoinError::rethrow() const {
    if (cause_) {
        std::rethrow_exception(cause_);
    }
    throw boost::system::system_error(asio::error::operation_aborted, message());
}

namespace detail {

namespace {

// The runtime whose work the calling thread is doing. Worker threads set it for their whole life,
// and a driving thread sets it only for the length of drive_until.
thread_local RuntimeCore* current = nullptr;

// Through nested operators too: `a || b || c` is `(a || b) || c`, whose
// first failure is the inner operator's own multiple_exceptions.
bool is_abort(const std::exception_ptr& e) {
    // Rethrowing is the only way to inspect the type held by an exception_ptr.
    try {
        std::rethrow_exception(e);
    } catch (const boost::system::system_error& err) {
        return err.code() == asio::error::operation_aborted;
    } catch (const asio::multiple_exceptions& inner) {
        return is_abort(inner.first_exception());
    } catch (...) {
        return false;
    }
}

// Only an abort that was requested counts as cancelled. An operation_aborted seen while
// abort_requested is false is reported as a panic with the error's text. Panic is matched before
// the broader handlers below.
JoinError classify(const std::exception_ptr& failure, bool abort_requested) {
    try {
        std::rethrow_exception(failure);
    } catch (const Panic& p) {
        return JoinError::panicked(p.what(), failure);
    } catch (const boost::system::system_error& e) {
        if (abort_requested && e.code() == asio::error::operation_aborted) {
            return JoinError::cancelled();
        }
        return JoinError::panicked(e.what(), failure);
    } catch (const asio::multiple_exceptions& e) {
        // An aborted task that waited on several operations at once (Asio's
        // awaitable operators): each of them ended aborted.
        if (abort_requested && is_abort(e.first_exception())) {
            return JoinError::cancelled();
        }
        return JoinError::panicked(e.what(), failure);
    } catch (const std::exception& e) {
        return JoinError::panicked(e.what(), failure);
    } catch (...) {
        return JoinError::panicked("an exception of unknown type", failure);
    }
}

}  // namespace

void set_current_core(RuntimeCore* core) {
    current = core;
}
RuntimeCore* get_current_core() {
    return current;
}

void report_panic(const char* who, const std::string& what) {
    // The report is written as a single fputs of one formatted string, e.g. "selvras: a blocking
    // job panicked: no disk".
    std::fputs(fmt::format("selvras: {} panicked: {}\n", who, what).c_str(), stderr);
}

// ---- TaskCore -------------------------------------------------------------

struct TaskCore::Launch {
    asio::any_io_executor executor;  // the task's strand
    asio::cancellation_signal signal;
};

TaskCore::TaskCore() = default;
TaskCore::~TaskCore() = default;

void TaskCore::set_launch(std::unique_ptr<Launch> launch) {
    std::lock_guard lock(mutex_);
    launch_ = std::move(launch);
}

std::unique_ptr<TaskCore::Launch> TaskCore::take_launch() {
    std::lock_guard lock(mutex_);
    return std::move(launch_);
}

// On the task's strand. The signal may only be emitted there; and outside our
// mutex, since the cancelled wait may be one of our own joiners.
void TaskCore::emit_cancel() {
    Launch* launch;
    {
        std::lock_guard lock(mutex_);
        // There is nothing to cancel once the task has finished, or once the completion handler
        // has taken the launch.
        if (finished_ || !launch_) {
            return;
        }
        launch = launch_.get();
    }
    // The launch cannot go meanwhile: it is only taken on this strand.
    launch->signal.emit(asio::cancellation_type::terminal);
}

void TaskCore::post_cancel_locked() {
    // Requires launch_ to be set and mutex_ to be held. The posted handler holds a shared
    // reference, so the record outlives the hop to the strand, and emit_cancel checks again there
    // because the task may finish meanwhile.
    asio::post(launch_->executor, [self = shared_from_this()] { self->emit_cancel(); });
}

void TaskCore::mark_spawned() {
    std::lock_guard lock(mutex_);
    spawned_ = true;
    // An abort made before this point only records the request; this catches that request up once
    // co_spawn has connected the slot.
    if (abort_requested_ && !finished_ && launch_) {
        post_cancel_locked();  // aborted while it was being spawned
    }
}

void TaskCore::abort() {
    std::lock_guard lock(mutex_);
    // Repeated aborts, and aborts of finished tasks, do nothing, so at most one cancellation is
    // posted through abort.
    if (finished_ || abort_requested_) {
        return;
    }
    abort_requested_ = true;
    if (spawned_ && launch_) {
        post_cancel_locked();
    }
}

bool TaskCore::is_finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
}

bool TaskCore::abort_requested() const {
    std::lock_guard lock(mutex_);
    return abort_requested_;
}

bool TaskCore::try_begin() {
    std::lock_guard lock(mutex_);
    // A blocking job checks this just before it runs. False means the job was aborted while
    // queued, or the task has already finished.
    return !abort_requested_ && !finished_;
}

void TaskCore::mark_taken_locked() {
    SLV_ASSERT(finished_, "took the result of a task that has not finished");
    SLV_ASSERT(!taken_, "joined the same task twice");
    taken_ = true;
}

asio::awaitable<void> TaskCore::wait_finished() {
    auto node = std::make_shared<WaitNode>();
    auto ready = [this] { return finished_; };
    // park evaluates ready first, so a task that has already finished returns at once without
    // queuing a node.
    co_await park(joiners_, std::move(node), ready);
}

void TaskCore::wait_finished_blocking() {
    auto ready = [this] { return finished_; };
    park_blocking(joiners_, std::make_shared<WaitNode>(), ready);
}

void TaskCore::finish(std::exception_ptr failure, const char* who) {
    // Set before the task started and touched by nobody else since.
    keep_alive_.reset();
    std::optional<JoinError> error;
    std::shared_ptr<GroupCore> group;
    {
        std::lock_guard lock(mutex_);
        // A second finish is ignored, so the first outcome recorded stays the task's result.
        if (finished_) {
            return;
        }
        if (failure) {
            error = classify(failure, abort_requested_);
        }
        // finished_ and error_ are set under the same lock that wakes the joiners, so a woken
        // joiner always sees the result.
        finished_ = true;
        error_ = error;
        joiners_.wake_all();
        group = group_.lock();
    }
    // The report and the group notification run after this task's mutex is released.
    if (error && error->is_panic()) {
        report_panic(who, error->panic_message());
    }
    if (group) {
        group_task_finished(*group, shared_from_this());
    }
}

void TaskCore::finish_cancelled() {
    keep_alive_.reset();
    std::shared_ptr<GroupCore> group;
    {
        std::lock_guard lock(mutex_);
        if (finished_) {
            return;
        }
        // Used for tasks that never ran or were dropped unrun: the record reads as aborted and
        // cancelled, and no panic is reported.
        abort_requested_ = true;
        finished_ = true;
        error_ = JoinError::cancelled();
        joiners_.wake_all();
        group = group_.lock();
    }
    if (group) {
        group_task_finished(*group, shared_from_this());
    }
}

// ---- RuntimeCore ----------------------------------------------------------

class RuntimeCore : public std::enable_shared_from_this<RuntimeCore> {
public:
    // Concurrency hint 1 tells Asio that only one thread runs the io_context. The work guard keeps
    // run and run_one from returning just because no handler is queued.
    RuntimeCore(bool multi_thread, const RuntimeOptions& options)
        : io(multi_thread ? BOOST_ASIO_CONCURRENCY_HINT_DEFAULT : 1),
          work(asio::make_work_guard(io)),
          multi(multi_thread),
          pool(this, options.max_blocking_threads, options.blocking_keep_alive,
               options.thread_name + "-blk") {}

    ~RuntimeCore() { shutdown(); }

    void start_workers(std::size_t count, const std::string& name) {
        for (std::size_t i = 0; i < count; ++i) {
            // Workers are named after the base name plus an index, e.g. "app-0" and "app-1" for
            // two threads with the base name "app".
            workers.emplace_back([this, name = fmt::format("{}-{}", name, i)] {
                set_thread_name(name);
                set_current_core(this);
                mark_worker_thread(true);
                // io.run returns only once the io_context is stopped at shutdown, and a normal
                // return ends the thread.
                run_loop([this] { io.run(); });
            });
        }
    }

    // Runs `step` until it returns normally. A handler that throws must not
    // take the thread down; tasks never throw out of their handlers, so what
    // lands here is reported and the loop goes on.
    template <class Step>
    static void run_loop(Step step) {
        for (;;) {
            try {
                step();
                return;
            } catch (const std::exception& e) {
                report_panic("a runtime handler", e.what());
            } catch (...) {
                report_panic("a runtime handler", "an exception of unknown type");
            }
        }
    }

    bool register_task(const std::shared_ptr<TaskCore>& task) {
        std::lock_guard lock(mutex);
        // Once shutdown has begun, new tasks are refused, and launch finishes them as cancelled
        // without running their body.
        if (!accepting) {
            return false;
        }
        live.insert(task);
        return true;
    }

    void task_ended(const std::shared_ptr<TaskCore>& task) {
        std::lock_guard lock(mutex);
        live.erase(task);
        // Shutdown of a multi-thread runtime waits on this condition.
        if (live.empty()) {
            all_ended.notify_all();
        }
    }

    bool owns_current_thread() const {
        // The first check covers a thread inside drive_until, which is not in workers; the loop
        // covers the worker threads.
        if (current == this && on_worker_thread()) {
            return true;
        }
        auto me = std::this_thread::get_id();
        for (const auto& w : workers) {
            if (w.get_id() == me) {
                return true;
            }
        }
        return false;
    }

    void drive_until(const std::function<bool()>& done) {
        SLV_ASSERT(!on_worker_thread(),
                   "block_on was called from a thread that already runs a runtime");
        // exchange returns the old value, so a second driver finds true and trips the assertion.
        SLV_ASSERT(!driving.exchange(true),
                   "two threads drive the same current-thread runtime at once");
        RuntimeCore* saved = current;
        set_current_core(this);
        mark_worker_thread(true);
        run_loop([&] {
            while (!done()) {
                // run_one runs one handler, waiting for one if none is ready, and done is checked
                // after each. If a handler throws, run_loop reports it and re-enters this loop.
                io.run_one();
            }
        });
        mark_worker_thread(false);
        set_current_core(saved);
        driving.store(false);
    }

    void shutdown() {
        std::vector<std::shared_ptr<TaskCore>> tasks;
        {
            std::lock_guard lock(mutex);
            // A second shutdown, such as the destructor's after an explicit call, returns at once.
            if (shut_down) {
                return;
            }
            SLV_ASSERT(!owns_current_thread(),
                       "a runtime was shut down from one of its own threads");
            shut_down = true;
            accepting = false;
            // The live set is copied so the aborts can run outside the runtime mutex, which
            // task_ended must take when a task completes.
            tasks.assign(live.begin(), live.end());
        }
        for (auto& t : tasks) {
            t->abort();
        }
        // The copied references are dropped before waiting.
        tasks.clear();
        if (multi) {
            std::unique_lock lock(mutex);
            // Worker threads run the cancelled tasks to their end. A current-thread runtime has no
            // other thread, so the shutting-down thread must run the io_context itself until the
            // set is empty.
            all_ended.wait(lock, [this] { return live.empty(); });
        } else {
            drive_until([this] {
                std::lock_guard lock(mutex);
                return live.empty();
            });
        }
        // The blocking pool is shut down first. Then the work guard is released, so the io_context
        // may run out of work.
        pool.shutdown();
        work.reset();
        if (multi) {
            io.stop();
            for (auto& w : workers) {
                w.join();
            }
        } else {
            // Whatever is still queued belongs to tasks that have ended
            // (deferred releases, late cancellation signals).
            run_loop([this] {
                // restart is needed before poll once the io_context has stopped or run out of
                // work; poll runs only handlers already ready, without waiting.
                io.restart();
                io.poll();
            });
        }
    }

    asio::io_context io;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
    const bool multi;
    std::vector<std::thread> workers;
    BlockingPool pool;
    std::atomic<bool> driving{false};

    std::mutex mutex;
    std::condition_variable all_ended;
    bool accepting = true;
    bool shut_down = false;
    std::unordered_set<std::shared_ptr<TaskCore>> live;
};

void launch(RuntimeCore& core, std::shared_ptr<TaskCore> state, asio::awaitable<void> body) {
    if (!core.register_task(state)) {
        state->finish_cancelled();
        return;  // the body is destroyed unstarted
    }
    auto launch = std::make_unique<TaskCore::Launch>();
    // Each task has its own strand, so its handlers never run at the same time as each other, even
    // with several workers.
    launch->executor = asio::make_strand(core.io);
    auto executor = launch->executor;
    auto slot = launch->signal.slot();
    // The launch is stored before co_spawn, so both the completion handler and a posted
    // cancellation can find it.
    state->set_launch(std::move(launch));
    asio::co_spawn(executor, std::move(body),
                   asio::bind_cancellation_slot(
                       slot, [state, core = core.shared_from_this()](std::exception_ptr e) {
                           // finish runs before task_ended, so once shutdown sees the live set
                           // empty, every task's result is recorded and its joiners have been
                           // woken.
                           state->finish(e);
                           core->task_ended(state);
                           // The coroutine machinery still uses the task's
                           // cancellation signal until this handler has
                           // returned: the launch goes only after that. It
                           // leaves the task's record now, which must not keep
                           // the strand (the io_context may go first).
                           auto launch = state->take_launch();
                           auto strand = launch->executor;
                           asio::post(strand, [launch = std::move(launch)] {});
                       }));
    // Marked only after co_spawn, so any cancellation posted from here on reaches a connected
    // slot.
    state->mark_spawned();
}

void submit_blocking(RuntimeCore& core, std::shared_ptr<TaskCore> state,
                     std::move_only_function<void()> job) {
    struct BlockingJob {
        std::shared_ptr<TaskCore> state;
        std::move_only_function<void()> job;

        BlockingJob(std::shared_ptr<TaskCore> s, std::move_only_function<void()> j)
            : state(std::move(s)), job(std::move(j)) {}
        BlockingJob(BlockingJob&&) = default;
        ~BlockingJob() {
            // A moved-from job has a null state, so only a job that never ran finishes its task
            // here.
            if (state) {  // dropped unrun (pool shut down)
                job = nullptr;
                state->finish_cancelled();
            }
        }
        void operator()() {
            // Moving the state out disarms the destructor, so the task is finished exactly once.
            auto s = std::move(state);
            if (!s->try_begin()) {
                job = nullptr;
                s->finish_cancelled();
                return;
            }
            std::exception_ptr failure;
            try {
                job();
            } catch (...) {
                failure = std::current_exception();
            }
            job = nullptr;  // what the job owned goes before its handle reports
            s->finish(failure, "a blocking job");
        }
    };
    core.pool.submit(BlockingJob(std::move(state), std::move(job)));
}

void drive_until_finished(RuntimeCore& core, TaskCore& state) {
    if (core.multi) {
        // With worker threads running the tasks, the caller only parks. A current-thread runtime
        // has nobody else to run them, so the caller drives the io_context until the task is
        // finished.
        state.wait_finished_blocking();
    } else {
        core.drive_until([&state] { return state.is_finished(); });
    }
}

std::shared_ptr<RuntimeCore> current_core() {
    return current != nullptr ? current->shared_from_this() : nullptr;
}

void no_runtime(const char* what) {
    panic(std::string(what) + " needs a runtime, and the calling thread runs in none");
}

asio::awaitable<void> race(asio::awaitable<void> body, const bool& body_done,
                           asio::awaitable<void> stopper) {
    auto ex = co_await asio::this_coro::executor;
    // Both run as children on the same executor, and wait_for_one cancels the other as soon as one
    // completes. order lists the completion order, with 0 standing for the body.
    auto [order, body_failure, stopper_failure] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, std::move(body), asio::deferred),
            asio::co_spawn(ex, std::move(stopper), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // A failure of the body other than an abort is rethrown, even when the stopper finished first.
    if (body_failure && !is_abort(body_failure)) {
        std::rethrow_exception(body_failure);
    }
    // Once body_done is set, the race ends normally whatever the stopper did.
    if (body_done) {
        co_return;
    }
    // When the racing coroutine itself was cancelled, the outcome is an abort rather than a win
    // for the stopper.
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted, "co_await");
    }
    // The body finished first but only with an abort, and body_done is unset, so that abort is
    // rethrown.
    if (order[0] == 0 && body_failure) {
        std::rethrow_exception(body_failure);
    }
    // Otherwise the stopper won: only a stopper failure other than an abort is rethrown, and a
    // clean finish ends the race normally.
    if (stopper_failure && !is_abort(stopper_failure)) {
        std::rethrow_exception(stopper_failure);
    }
}

}  // namespace detail

// ---- Handle and Runtime ---------------------------------------------------

Handle Handle::current() {
    auto core = detail::current_core();
    if (!core) {
        detail::no_runtime("Handle::current");
    }
    return Handle(std::move(core));
}

std::optional<Handle> Handle::try_current() {
    auto core = detail::current_core();
    if (!core) {
        return std::nullopt;
    }
    return Handle(std::move(core));
}

asio::any_io_executor Handle::executor() const {
    return core_->io.get_executor();
}

Runtime Runtime::multi_thread(RuntimeOptions options) {
    auto core = std::make_shared<detail::RuntimeCore>(true, options);
    std::size_t n = options.worker_threads;
    if (n == 0) {
        // hardware_concurrency may return 0, hence the floor of 1. For example, worker_threads 0
        // on a machine reporting 8 gives 8 workers.
        n = std::max(1u, std::thread::hardware_concurrency());
    }
    core->start_workers(n, options.thread_name);
    return Runtime(std::move(core));
}

Runtime Runtime::current_thread(RuntimeOptions options) {
    return Runtime(std::make_shared<detail::RuntimeCore>(false, options));
}

Runtime::Runtime(Runtime&&) noexcept = default;

Runtime& Runtime::operator=(Runtime&& other) noexcept {
    if (this != &other) {
        // The runtime this object held is shut down, and its tasks ended, before the other one is
        // taken over.
        shutdown();
        core_ = std::move(other.core_);
    }
    return *this;
}

Runtime::~Runtime() {
    shutdown();
}

void Runtime::shutdown() {
    // A moved-from Runtime has no core, so there is nothing to shut down.
    if (core_) {
        core_->shutdown();
    }
}

asio::awaitable<void> sleep(std::chrono::steady_clock::duration duration) {
    // The timer runs on the calling coroutine's executor. When the task is cancelled, the wait
    // throws operation_aborted, which is how an aborted sleep(forever) ends.
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::chrono::steady_clock::time_point deadline) {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> yield_now() {
    // Posting to the coroutine's own executor resumes it after the handlers already queued there,
    // giving them a turn.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

}  // namespace selvras::rt
