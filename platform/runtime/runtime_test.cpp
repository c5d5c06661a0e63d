/*
 * Checks the runtime's promises on both kinds of runtime through one parameterized suite, plus a
 * few tests for a single kind: spawning and joining, panics that end only their task, abort and
 * shutdown cancelling tasks at their waits, sleep and timeout, the bounded blocking pool, thread
 * confinement and Handle::current. Most tests pass a coroutine lambda to block_on and check with
 * EXPECT inside it. Several tasks hold a LiveCounter on the shared count from make_count, and a
 * count back at zero is taken to show that their frames were destroyed. A task that moves a
 * oneshot sender into its frame shows, through the receiver seeing closed, that its destructors
 * ran.
 */
#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <set>
#include <thread>
#include <vector>

#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/runtime/test_util.hpp"

namespace rt = selvras::rt;
using namespace rt::testing;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// One runtime flavour for the parameterized suite; `name` becomes the suffix of each test
// instance's name.
struct Kind {
    const char* name;
    rt::Runtime (*make)();
};

// The multi-threaded kind gets three workers so tasks can truly run in parallel; later tests
// compare against kinds[0].make to learn which kind they run on.
const Kind kinds[] = {
    {"multi_thread", [] { return rt::Runtime::multi_thread({.worker_threads = 3}); }},
    {"current_thread", [] { return rt::Runtime::current_thread(); }},
};

class EitherRuntime : public ::testing::TestWithParam<Kind> {};

// The naming lambda turns each Kind into a readable instance name such as multi_thread.
INSTANTIATE_TEST_SUITE_P(Kinds, EitherRuntime, ::testing::ValuesIn(kinds),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(EitherRuntime, TasksSpawnTasksAndJoinThem) {
    auto runtime = GetParam().make();
    // Twenty tasks return 1 through 20, each after one yield, so the joined sum must be 20 * 21 /
    // 2 = 210.
    int total = runtime.block_on([]() -> rt::awaitable<int> {
        std::vector<rt::JoinHandle<int>> handles;
        for (int i = 1; i <= 20; ++i) {
            // The factory form of spawn keeps the capture `i` alive for as long as the task runs.
            handles.push_back(rt::spawn([i]() -> rt::awaitable<int> {
                co_await rt::yield_now();
                co_return i;
            }));
        }
        // A void task's join gives std::expected<void, JoinError>, so has_value is the only sign
        // of success.
        auto none = rt::spawn([]() -> rt::awaitable<void> { co_return; });
        EXPECT_TRUE((co_await none.join()).has_value());
        int sum = 0;
        for (auto& h : handles) {
            sum += (co_await h.join()).value();
        }
        co_return sum;
    });
    EXPECT_EQ(total, 210);
}

TEST_P(EitherRuntime, PanicEndsOnlyItsTaskAndAnswersItsReply) {
    auto runtime = GetParam().make();
    runtime.block_on([]() -> rt::awaitable<void> {
        // More panicking tasks than worker threads: none of them may take a
        // worker down.
        std::vector<rt::OneShotReceiver<int>> replies;
        std::vector<rt::JoinHandle<int>> handles;
        for (int i = 0; i < 8; ++i) {
            auto [reply, answer] = rt::oneshot<int>();
            replies.push_back(std::move(answer));
            handles.push_back(rt::spawn([reply = std::move(reply)]() mutable -> rt::awaitable<int> {
                // Moving the sender into the coroutine frame means its destructor runs while the
                // panic unwinds, which closes the channel for the matching receiver.
                auto owed = std::move(reply);
                co_await rt::yield_now();
                // The assertion panics here, so the send below never runs.
                SLV_ASSERT(false, "the ledger must balance");
                owed.send(1);
                co_return 0;
            }));
        }
        for (auto& h : handles) {
            auto r = co_await h.join();
            EXPECT_TRUE(!r && r.error().is_panic());
            // The panic message is expected to begin with "task panicked: assertion failed: "
            // followed by the assertion's text.
            EXPECT_NE(r.error().message().find("task panicked: assertion failed: the ledger must "
                                               "balance"),
                      std::string::npos)
                << r.error().message();
        }
        for (auto& answer : replies) {
            EXPECT_EQ(co_await answer.recv(), std::unexpected(rt::RecvError::closed));
        }
        // A task that succeeds after eight panics shows that the workers, or the driving thread,
        // survived them.
        auto healthy = rt::spawn([]() -> rt::awaitable<int> { co_return 7; });
        EXPECT_EQ((co_await healthy.join()).value(), 7);
    });
}

TEST_P(EitherRuntime, BlockOnContinuesAPanicInTheCaller) {
    auto runtime = GetParam().make();
    EXPECT_THROW(runtime.block_on([]() -> rt::awaitable<void> {
        co_await rt::yield_now();
        // The panic reaches the caller through rethrow in block_on; the next block_on shows the
        // runtime is still usable.
        SLV_ASSERT(1 + 1 == 3, "arithmetic");
    }),
                 selvras::Panic);
    // The runtime still works afterwards.
    EXPECT_EQ(runtime.block_on([]() -> rt::awaitable<int> { co_return 3; }), 3);
}

TEST_P(EitherRuntime, AbortCancelsTheTaskAtItsWait) {
    auto runtime = GetParam().make();
    auto live = make_count();
    runtime.block_on([live]() -> rt::awaitable<void> {
        auto sleeper = rt::spawn([live]() -> rt::awaitable<int> {
            LiveCounter local(live);
            co_await rt::sleep(forever);
            co_return 1;
        });
        // settle gives the sleeper time to reach its sleep, so the abort strikes a wait rather
        // than a task that has not started.
        co_await settle();
        sleeper.abort();
        auto r = co_await sleeper.join();
        EXPECT_TRUE(!r && r.error().is_cancelled());
        EXPECT_EQ(r.error().message(), "task was cancelled");
        // The count is already zero when join returns, so the aborted task's destructors ran
        // before its handle reported the end.
        EXPECT_EQ(*live, 0);

        // Aborting a finished task changes nothing.
        auto done = rt::spawn([]() -> rt::awaitable<int> { co_return 5; });
        // Yielding until is_finished makes sure the task has ended before the abort, so the stored
        // value must survive it.
        while (!done.is_finished()) {
            co_await rt::yield_now();
        }
        done.abort();
        EXPECT_EQ((co_await done.join()).value(), 5);

        // Aborted before it ever ran.
        auto never = rt::spawn([live]() -> rt::awaitable<int> {
            LiveCounter local(live);
            co_await rt::sleep(forever);
            co_return 1;
        });
        // Aborted at once after spawn, perhaps before its first step; join must still report
        // cancellation and must not hang.
        never.abort();
        EXPECT_TRUE((co_await never.join()).error().is_cancelled());

        // Aborted at a wait on several operations at once, however deep the
        // operators nest: a cancellation, not a panic.
        auto two = rt::spawn([]() -> rt::awaitable<void> { co_await (rt::sleep(forever) || rt::sleep(forever)); });
        auto three = rt::spawn([]() -> rt::awaitable<void> {
            co_await (rt::sleep(forever) || rt::sleep(forever) || rt::sleep(forever));
        });
        co_await settle();
        two.abort();
        three.abort();
        EXPECT_TRUE((co_await two.join()).error().is_cancelled());
        EXPECT_TRUE((co_await three.join()).error().is_cancelled());

        // Dropping an abort-on-drop handle cancels; dropping a plain handle
        // detaches.
        auto [reply, answer] = rt::oneshot<int>();
        {
            // The guard is destroyed at the closing brace and aborts the task; the sender's
            // destructor then closes the channel, so recv sees closed.
            rt::AbortOnDropHandle<void> guard(
                rt::spawn([reply = std::move(reply)]() mutable -> rt::awaitable<void> {
                    auto owed = std::move(reply);
                    co_await rt::sleep(forever);
                }));
            co_await settle();
        }
        EXPECT_EQ(co_await answer.recv(), std::unexpected(rt::RecvError::closed));
        auto [reply2, answer2] = rt::oneshot<int>();
        // The returned handle is discarded at once; the detached task runs on and still sends 9.
        rt::spawn([reply = std::move(reply2)]() mutable -> rt::awaitable<void> {
            co_await rt::yield_now();
            reply.send(9);
        });
        EXPECT_EQ((co_await answer2.recv()).value(), 9);
    });
    // Checked again after block_on has returned: every LiveCounter of every task is gone.
    EXPECT_EQ(*live, 0);
}

TEST_P(EitherRuntime, SleepWaitsAtLeastItsDuration) {
    auto runtime = GetParam().make();
    auto start = std::chrono::steady_clock::now();
    // block_on also takes a plain awaitable, not only a factory.
    runtime.block_on(rt::sleep(20ms));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

TEST_P(EitherRuntime, TimeoutCancelsTheSlowAndKeepsTheQuick) {
    auto runtime = GetParam().make();
    auto live = make_count();
    runtime.block_on([live]() -> rt::awaitable<void> {
        // The count comes in as a parameter, which the coroutine frame keeps, because timeout is
        // handed the awaitable itself rather than a factory.
        auto slow = [](std::shared_ptr<std::atomic<int>> live) -> rt::awaitable<int> {
            LiveCounter local(live);
            co_await rt::sleep(forever);
            co_return 1;
        };
        // A 5 ms deadline against an endless sleep must give Elapsed, and the body must already be
        // destroyed.
        auto r = co_await rt::timeout(5ms, slow(live));
        EXPECT_FALSE(r.has_value());
        EXPECT_EQ(*live, 0);  // the body was cancelled and awaited

        auto quick = []() -> rt::awaitable<int> { co_return 4; };
        EXPECT_EQ(co_await rt::timeout(forever, quick()), 4);

        auto failing = []() -> rt::awaitable<void> {
            co_await rt::yield_now();
            selvras::panic("the body broke");
        };
        // A panic in the body passes through timeout instead of being turned into Elapsed.
        EXPECT_THROW(co_await rt::timeout(forever, failing()), selvras::Panic);
    });
}

TEST_P(EitherRuntime, BlockingPoolRunsJobsOffTheWorkersWithinItsBound) {
    // Six 5 ms jobs on a pool of at most two threads: up to two run at once and the rest queue, so
    // the peak must be 1 or 2.
    rt::RuntimeOptions options{.worker_threads = 2, .max_blocking_threads = 2};
    auto runtime = GetParam().make == kinds[0].make ? rt::Runtime::multi_thread(options)
                                                    : rt::Runtime::current_thread(options);
    std::atomic<int> running = 0;
    std::atomic<int> peak = 0;
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto task_thread = std::this_thread::get_id();
        std::vector<rt::JoinHandle<std::thread::id>> jobs;
        for (int i = 0; i < 6; ++i) {
            jobs.push_back(rt::spawn_blocking([&] {
                // `running` counts jobs inside the body; on failure compare_exchange_weak reloads
                // `seen`, so the loop ends once `peak` is at least `now`.
                int now = ++running;
                int seen = peak.load();
                while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                }
                std::this_thread::sleep_for(5ms);
                --running;
                // The pool's threads know their runtime.
                EXPECT_TRUE(rt::Handle::try_current().has_value());
                return std::this_thread::get_id();
            }));
        }
        for (auto& job : jobs) {
            // Each job must have run on some thread other than the one running the awaiting task,
            // whichever kind of runtime this is.
            EXPECT_NE((co_await job.join()).value(), task_thread);
        }
        // A panic in a blocking job is reported through its join handle, with the panic's own text
        // in panic_message.
        auto broken = rt::spawn_blocking([]() -> int { selvras::panic("disk on fire"); });
        auto r = co_await broken.join();
        EXPECT_TRUE(!r && r.error().is_panic());
        EXPECT_NE(r.error().panic_message().find("disk on fire"), std::string::npos);
    });
    EXPECT_LE(peak.load(), 2);
    EXPECT_GE(peak.load(), 1);
}

TEST(Runtime, CurrentThreadRuntimeRunsTasksOnlyOnTheDrivingThread) {
    auto runtime = rt::Runtime::current_thread();
    std::set<std::thread::id> seen;
    // Nothing drives a current-thread runtime until block_on is called, so the task has not
    // started yet.
    auto handle = runtime.spawn([&seen]() -> rt::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
            seen.insert(std::this_thread::get_id());
            co_await rt::yield_now();
        }
    });
    EXPECT_FALSE(handle.is_finished());  // nobody drives it yet
    // While block_on drives settle(20), the waiting task also makes its five steps, all on this
    // thread.
    runtime.block_on(settle(20));
    EXPECT_TRUE(handle.is_finished());
    EXPECT_EQ(seen, std::set{std::this_thread::get_id()});
}

TEST(Runtime, HandleCurrentIsKnownOnlyInsideARuntime) {
    EXPECT_FALSE(rt::Handle::try_current().has_value());
    // Outside every runtime try_current is empty and current panics.
    EXPECT_THROW(rt::Handle::current(), selvras::Panic);
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 1});
    auto inside = runtime.block_on(
        []() -> rt::awaitable<bool> { co_return rt::Handle::try_current().has_value(); });
    EXPECT_TRUE(inside);
    // Handle's equality compares the core pointers, so two current() calls inside the same runtime
    // are equal.
    EXPECT_EQ(runtime.block_on([]() -> rt::awaitable<bool> {
        co_return rt::Handle::current() == rt::Handle::current();
    }),
              true);
}

// Blocking waits on a worker thread would stall every task of that thread;
// they panic instead, ending only the offending task.
TEST(Runtime, BlockingWaitsPanicOnWorkerThreads) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    auto other = rt::Runtime::current_thread();
    auto [tx, rx] = rt::channel<int>(1);
    auto [reply, answer] = rt::oneshot<int>();
    rt::Semaphore semaphore(0);
    // Each call would wait for something that never comes: an empty channel, an unsent reply, a
    // zero-count semaphore, or another runtime's block_on.
    std::vector<std::function<void()>> blocking_calls = {
        [&] { (void)rx.recv_blocking(); },
        [&] { (void)answer.recv_blocking(); },
        [&] { (void)semaphore.acquire_blocking(); },
        [&] { other.block_on(rt::yield_now()); },
    };
    for (auto& call : blocking_calls) {
        // join_blocking is called from the test's own thread, which is not a worker, so that call
        // is allowed.
        auto r = runtime
                     .spawn([&call]() -> rt::awaitable<void> {
                         call();
                         co_return;
                     })
                     .join_blocking();
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().panic_message().find("runtime"), std::string::npos)
            << r.error().panic_message();
    }
}

// Shutdown cancels tasks wherever they wait, runs their destructors, and
// reports them cancelled; blocking jobs that run are awaited, queued ones
// dropped.
TEST_P(EitherRuntime, ShutdownCancelsTasksBlockedAnywhere) {
    auto live = make_count();
    auto [tx, rx] = rt::channel<int>(1);
    auto [full_tx, full_rx] = rt::channel<int>(1);
    // Filling the one-slot channel makes the later send wait; the held write guard below makes the
    // read wait.
    ASSERT_TRUE(full_tx.try_send(0));
    auto [reply, answer] = rt::oneshot<int>();
    rt::RwLock<int> lock(0);
    auto held = lock.try_write();
    rt::Semaphore semaphore(0);
    std::atomic<bool> job_started = false;
    std::atomic<bool> job_finished = false;
    std::vector<rt::JoinHandle<void>> handles;
    rt::JoinHandle<void> running_job;
    rt::JoinHandle<void> queued_job;
    {
        // One pool thread means the second blocking job can only queue behind the first.
        rt::RuntimeOptions options{.worker_threads = 2, .max_blocking_threads = 1};
        auto runtime = GetParam().make == kinds[0].make ? rt::Runtime::multi_thread(options)
                                                        : rt::Runtime::current_thread(options);
        // Each use spawns a task that holds a LiveCounter and then waits; eight uses in all,
        // matching the expected count of 8.
        auto waiting = [&](auto wait) {
            handles.push_back(runtime.spawn([live, wait]() mutable -> rt::awaitable<void> {
                LiveCounter local(live);
                co_await wait();
            }));
        };
        waiting([&rx]() -> rt::awaitable<void> { (void)co_await rx.recv(); });
        waiting([&full_tx]() -> rt::awaitable<void> { (void)co_await full_tx.send(1); });
        waiting([&answer]() -> rt::awaitable<void> { (void)co_await answer.recv(); });
        waiting([&lock]() -> rt::awaitable<void> { (void)co_await lock.read(); });
        waiting([&semaphore]() -> rt::awaitable<void> { (void)co_await semaphore.acquire(); });
        waiting([]() -> rt::awaitable<void> { co_await rt::sleep(forever); });
        waiting([]() -> rt::awaitable<void> {
            // Cancellation reaches into a race and both of its sides.
            (void)co_await rt::timeout(forever, rt::sleep(forever));
        });
        std::atomic<bool> queued = false;
        // Waiting for `queued` ensures queued_job has been assigned before it is read; the job
        // then holds the only pool thread until shutdown cancels the queued job.
        running_job = runtime.spawn_blocking([&] {
            job_started = true;
            while (!queued) {
                std::this_thread::yield();
            }
            // Holds the only pool thread until shutdown drops the queued job.
            while (!queued_job.is_finished()) {
                std::this_thread::sleep_for(1ms);
            }
            job_finished = true;
        });
        // This job must never start; shutdown drops it while it is still queued.
        queued_job = runtime.spawn_blocking([] { ADD_FAILURE() << "a queued job ran"; });
        queued = true;
        waiting([&]() -> rt::awaitable<void> {
            // Awaiting a blocking job is cancellable as well.
            auto job = rt::spawn_blocking([] { std::this_thread::sleep_for(1ms); });
            (void)co_await job.join();
            co_await rt::sleep(forever);
        });
        // Driving with block_on is needed for the current-thread kind; the loop ends once all
        // eight tasks count as live and the pool thread has started its job.
        while (*live < 8 || !job_started) {
            runtime.block_on(settle(1));
        }
        EXPECT_EQ(*live, 8);
    }
    EXPECT_EQ(*live, 0);
    for (auto& h : handles) {
        auto r = h.join_blocking();
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().is_cancelled());
    }
    // Shutdown waited for the running job, which could only end because the queued job had been
    // marked cancelled.
    EXPECT_TRUE(job_finished);
    EXPECT_TRUE(running_job.join_blocking().has_value());
    EXPECT_TRUE(queued_job.join_blocking().error().is_cancelled());
    // The primitives are still sound for their other users.
    EXPECT_TRUE(tx.try_send(5));
    // The channel's other users still work after the tasks waiting on it were cancelled.
    EXPECT_EQ(rx.try_recv(), 5);
}

TEST(Runtime, SpawningAfterShutdownReportsCancellationAndDropsTheTask) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 1});
    auto handle = runtime.handle();
    runtime.shutdown();
    auto [reply, answer] = rt::oneshot<int>();
    // A handle copied before shutdown still accepts spawns, but the task never runs; dropping it
    // closes the reply, so try_recv sees closed.
    auto h = handle.spawn([reply = std::move(reply)]() mutable -> rt::awaitable<void> {
        reply.send(1);
        co_return;
    });
    EXPECT_TRUE(h.join_blocking().error().is_cancelled());
    EXPECT_EQ(answer.try_recv(), std::unexpected(rt::TryRecvError::closed));
    auto job = handle.spawn_blocking([] { return 1; });
    EXPECT_TRUE(job.join_blocking().error().is_cancelled());
}

// An abort racing the task's own completion ends in exactly one of the two
// outcomes, and never hangs.
TEST(Runtime, AbortRacingCompletionSettlesEitherWay) {
    // Three hundred tasks that yield 0, 1 or 2 times (i % 3), with an extra yield of this thread
    // on even i, vary how the abort lines up with the end.
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 4});
    int finished = 0;
    int cancelled = 0;
    for (int i = 0; i < 300; ++i) {
        auto h = runtime.spawn([i]() -> rt::awaitable<int> {
            for (int k = 0; k < i % 3; ++k) {
                co_await rt::yield_now();
            }
            co_return i;
        });
        if (i % 2 == 0) {
            std::this_thread::yield();
        }
        h.abort();
        auto r = h.join_blocking();
        if (r) {
            EXPECT_EQ(*r, i);
            ++finished;
        } else {
            EXPECT_TRUE(r.error().is_cancelled());
            ++cancelled;
        }
    }
    // Every join returned, and each gave either the task's own value or a cancellation.
    EXPECT_EQ(finished + cancelled, 300);
}

}  // namespace
