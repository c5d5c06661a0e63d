/*
 * Tests the local pool from outside. Each test builds a pool, spawns factories through its handle,
 * and waits for their results on a separate multi-thread runtime, so a pool worker never waits on
 * itself. A time-out turns a hang into a failure. The cases cover worker naming, thread affinity,
 * refusal when there are no workers, panic reports and replacement under both policies, dropping a
 * result or the pool, buffered tasks, and the cancel token.
 */
#include "pellix-blobs/util/local_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <stdexcept>
#include <thread>

#include "platform/runtime/runtime.hpp"

namespace pellix::blobs {
namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;

// Bounds every wait in these tests. Tasks meant never to finish sleep for twice this long, so only
// cancellation can end them.
constexpr auto TIME_OUT = 30s;

// Runs `task` on a small runtime of its own and fails the test (instead of
// hanging) when it does not end in time.
template <class T>
T run(rt::awaitable<T> task) {
    // Two threads that belong to no pool, so awaiting a result here never occupies a pool worker.
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    auto r = runtime.block_on(rt::timeout(TIME_OUT, std::move(task)));
    // An empty result from rt::timeout means the time-out passed. Throwing fails the calling test
    // instead of leaving it hung.
    if (!r) throw std::runtime_error("timed out");
    if constexpr (!std::is_void_v<T>) return std::move(*r);
}

template <class T>
std::expected<detail::PoolValue<T>, PoolSpawnError> wait_for(PoolTaskResult<T>& result) {
    // Blocks the test thread until the task answers: its value, or Cancelled when the task was
    // dropped first.
    return run(result.get());
}

// Polls `done` until it holds or the time-out passes.
template <class F>
bool eventually(F done) {
    // Checks in 1 ms steps. False means the condition never held within TIME_OUT.
    const auto deadline = std::chrono::steady_clock::now() + TIME_OUT;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

LocalPoolConfig config(std::size_t threads, WorkerPanicPolicy policy = WorkerPanicPolicy::StopWorker) {
    // The aggregate order is thread_count, name_prefix, panic_policy, so the workers are named
    // "pool-0", "pool-1" and so on.
    return LocalPoolConfig{threads, "pool", policy};
}

TEST(LocalPool, DefaultPoolHasOneNamedWorkerPerProcessor) {
    const auto defaults = LocalPoolConfig::default_();
    // hardware_concurrency may report 0, so the default is clamped to at least one worker.
    EXPECT_EQ(defaults.thread_count, std::max(1u, std::thread::hardware_concurrency()));
    EXPECT_EQ(defaults.name_prefix, "local-pool");
    EXPECT_EQ(defaults.panic_policy, WorkerPanicPolicy::StopWorker);

    LocalPool pool(defaults);
    const std::size_t n = defaults.thread_count;
    // Each task blocks its worker until all have started, so every worker
    // takes exactly one.
    std::latch all_started(static_cast<std::ptrdiff_t>(n));
    std::vector<PoolTaskResult<std::string>> results;
    for (std::size_t i = 0; i < n; ++i) {
        results.push_back(pool.handle().spawn_with_result([&]() -> rt::awaitable<std::string> {
            // arrive_and_wait blocks the worker's thread, not just the coroutine. With n tasks and
            // n workers, the latch opens only if each task holds a different worker.
            all_started.arrive_and_wait();
            co_return current_thread_name();
        }));
    }
    std::set<std::string> names;
    // value() throws on Cancelled, which fails the test.
    for (auto& r : results) names.insert(wait_for(r).value());
    std::set<std::string> expected;
    // Names are prefix-index counted from zero, e.g. local-pool-0 to local-pool-3 on four
    // processors.
    for (std::size_t i = 0; i < n; ++i) expected.insert("local-pool-" + std::to_string(i));
    EXPECT_EQ(names, expected);
}

TEST(LocalPool, TasksStayOnTheirWorkerAndUseItsTimers) {
    // There are more tasks than workers, so a worker interleaves several tasks at every sleep and
    // yield.
    LocalPool pool(config(3));
    std::vector<PoolTaskResult<bool>> results;
    for (int i = 0; i < 12; ++i) {
        results.push_back(pool.handle().spawn_with_result([]() -> rt::awaitable<bool> {
            const auto id = std::this_thread::get_id();
            bool same = true;
            for (int step = 0; step < 5; ++step) {
                co_await rt::sleep(1ms);
                co_await rt::yield_now();
                // Every resume after a timer or a yield must come back on the thread where the
                // task began.
                same = same && std::this_thread::get_id() == id;
            }
            co_return same;
        }));
    }
    for (auto& r : results) EXPECT_TRUE(wait_for(r).value());
}

TEST(LocalPool, APoolWithoutWorkersRefusesWork) {
    // With zero workers, the constructor's own receiving side is the last one, so the queue is
    // already closed before the first spawn.
    LocalPool pool(config(0));
    bool called = false;
    // The refused factory is dropped uncalled, so called stays false.
    auto r = pool.handle().try_spawn_boxed([&]() -> rt::awaitable<void> {
        called = true;
        co_return;
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(to_string(r.error()), "cancelled");
    EXPECT_FALSE(pool.handle().try_spawn_with_result([]() -> rt::awaitable<int> { co_return 1; }).has_value());
    // spawn_detached asserts instead of returning the error, and the assertion surfaces here as a
    // selvras::Panic.
    try {
        pool.handle().spawn_detached([]() -> rt::awaitable<void> { co_return; });
        FAIL() << "no panic";
    } catch (const selvras::Panic& p) {
        EXPECT_NE(std::string(p.what()).find("pool is shut down: Cancelled"), std::string::npos) << p.what();
    }
    EXPECT_FALSE(called);
}

// A task's panic is reported with the worker's name and the panic's text.
// Under StopWorker the other tasks of that worker are dropped and a fresh
// worker takes its place; under KeepRunning the worker goes on.
TEST(LocalPool, PanicsAreReportedAndThePoolKeepsItsWorkers) {
    // Each case throws a different payload. text is what panic_payload_text makes of it: what() of
    // an exception, the string itself, or the fallback for anything else, such as an int.
    struct Case {
        WorkerPanicPolicy policy;
        std::function<void()> raise;
        std::string text;
    };
    const std::vector<Case> cases = {
        {WorkerPanicPolicy::StopWorker, [] { throw std::runtime_error("disk on fire"); }, "disk on fire"},
        {WorkerPanicPolicy::StopWorker, [] { throw 42; }, "Panic info unavailable"},
        {WorkerPanicPolicy::KeepRunning, [] { throw std::string("owned text"); }, "owned text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // One worker only, so the bystander and every faulty task share it.
        LocalPool pool(LocalPoolConfig{1, "blob-worker", c.policy});
        // A task that outlives the panic only if the worker goes on.
        std::atomic<bool> release{false};
        // Polling with 1 ms sleeps leaves the single worker free to run the faulty tasks in
        // between.
        auto bystander = pool.handle().spawn_with_result([&]() -> rt::awaitable<int> {
            while (!release.load()) co_await rt::sleep(1ms);
            co_return 5;
        });
        testing::internal::CaptureStderr();
        // Under KeepRunning, three panics in a row must not stop the worker. Under StopWorker, the
        // first panic stops it, so the loop breaks after one.
        for (int i = 0; i < 3; ++i) {
            auto raise = c.raise;
            auto faulty = pool.handle().spawn_with_result([raise]() -> rt::awaitable<int> {
                co_await rt::yield_now();
                raise();
                co_return 0;
            });
            // drive_with_result rethrows the fault before it sends, so the sender is dropped
            // unanswered and the result reads Cancelled.
            EXPECT_EQ(wait_for(faulty), std::unexpected(PoolSpawnError::Cancelled));
            if (c.policy == WorkerPanicPolicy::StopWorker) break;
        }
        // The pool still takes work, on a worker of the same name.
        auto after = pool.handle().spawn_with_result([]() -> rt::awaitable<std::string> {
            co_return current_thread_name();
        });
        // Under StopWorker this runs on the replacement worker, which keeps the name
        // blob-worker-0.
        EXPECT_EQ(wait_for(after).value(), "blob-worker-0");
        release = true;
        // release is set only after the panics. Under StopWorker, the bystander was still running
        // when its worker stopped, so it was dropped.
        auto kept = wait_for(bystander);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(log.find("Panic in local pool thread: blob-worker-0\n" + c.text), std::string::npos) << log;
        if (c.policy == WorkerPanicPolicy::StopWorker) {
            EXPECT_EQ(kept, std::unexpected(PoolSpawnError::Cancelled));
        } else {
            EXPECT_EQ(kept.value(), 5);
        }
    }
}

TEST(LocalPool, ManyFaultsNeverLeaveThePoolWithoutWorkers) {
    LocalPool pool(config(2));
    testing::internal::CaptureStderr();
    // Each fault stops one of the two workers. Twenty faults pass only if every stopped worker is
    // replaced.
    for (int i = 0; i < 20; ++i) {
        auto faulty = pool.handle().spawn_with_result([]() -> rt::awaitable<void> {
            throw std::runtime_error("fault");
            co_return;
        });
        EXPECT_FALSE(wait_for(faulty).has_value());
    }
    (void)testing::internal::GetCapturedStderr();
    // Had a replacement failed, the queue would have closed with its last worker, and
    // spawn_with_result would panic here.
    auto ok = pool.handle().spawn_with_result([]() -> rt::awaitable<int> { co_return 1; });
    EXPECT_EQ(wait_for(ok).value(), 1);
}

TEST(LocalPool, DroppingAResultDropsItsTask) {
    LocalPool pool(config(1));
    // Lives in the coroutine frame, so its destructor marks the moment the unfinished task is
    // destroyed.
    struct Flag {
        std::atomic<bool>* dropped;
        ~Flag() { *dropped = true; }
    };
    std::atomic<bool> dropped{false}, produced{false}, started{false};
    {
        auto result = pool.handle().spawn_with_result([&]() -> rt::awaitable<int> {
            Flag flag{&dropped};
            started = true;
            // Outlasts TIME_OUT, so only dropping the task can end it.
            co_await rt::sleep(TIME_OUT * 2);
            produced = true;
            co_return 1;
        });
        // Makes sure the task is running before the result goes out of scope at the closing brace.
        ASSERT_TRUE(eventually([&] { return started.load(); }));
    }
    // Dropping the result closes the oneshot. In drive_with_result, tx.closed() then wins the
    // race, and the task's frame is destroyed.
    EXPECT_TRUE(eventually([&] { return dropped.load(); }));
    EXPECT_FALSE(produced);
}

TEST(LocalPool, DroppingThePoolCancelsRunningAndQueuedWork) {
    // Held in an optional so the test can drop the pool midway with reset.
    std::optional<LocalPool> pool(std::in_place, config(1));
    std::atomic<bool> started{false};
    std::latch hold(1);
    auto running = pool->handle().spawn_with_result([&]() -> rt::awaitable<int> {
        started = true;
        co_await rt::sleep(TIME_OUT * 2);
        co_return 1;
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    bool queued_called = false;
    auto blocker = pool->handle().spawn_with_result([&]() -> rt::awaitable<void> {
        // Blocks the only worker's thread, so queued stays in the queue and the worker notices
        // cancellation only after it returns.
        hold.wait();  // holds the only worker while the pool is dropped
        co_return;
    });
    auto queued = pool->handle().spawn_with_result([&]() -> rt::awaitable<void> {
        queued_called = true;
        co_return;
    });
    // This copy keeps the send side alive past the pool, so refusal can be checked afterwards.
    auto handle = pool->handle();
    // Releases the blocker after 50 ms, while reset is joining the worker.
    std::thread release([&] {
        std::this_thread::sleep_for(50ms);
        hold.count_down();
    });
    // The worker ends at its next wait, and its receiving side, the last one, closes the queue and
    // drops queued uncalled.
    pool.reset();  // waits for the blocked worker, then for nothing else
    release.join();
    EXPECT_EQ(wait_for(running), std::unexpected(PoolSpawnError::Cancelled));
    // queued never ran. Its factory, and with it the oneshot sender, went when the queue closed.
    EXPECT_EQ(wait_for(queued), std::unexpected(PoolSpawnError::Cancelled));
    EXPECT_FALSE(queued_called);
    // A handle kept past the pool refuses work.
    EXPECT_FALSE(handle.try_spawn_boxed([]() -> rt::awaitable<void> { co_return; }).has_value());
}

TEST(LocalPool, DroppingThePoolFromItsOwnTaskDoesNotWaitForItself) {
    // Held by unique_ptr so a task of the pool can destroy it.
    auto pool = std::make_unique<LocalPool>(config(2));
    std::promise<void> dropped;
    testing::internal::CaptureStderr();
    pool->handle().spawn_detached([&]() -> rt::awaitable<void> {
        // ~LocalPool runs on a pool thread here. It recognises its own thread id, logs, and skips
        // joining that worker, which would never return.
        pool.reset();
        dropped.set_value();
        co_return;
    });
    // Ready only if reset returned on the pool thread.
    ASSERT_EQ(dropped.get_future().wait_for(TIME_OUT), std::future_status::ready);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("Dropping LocalPool from within a pool thread."), std::string::npos) << log;
}

TEST(LocalPool, BufferedTasksKeepAtMostTheLimitInFlight) {
    LocalPool pool(config(4));
    // running counts bodies that are active now, and most keeps the highest count seen.
    std::atomic<int> running{0}, most{0};
    std::vector<int> items{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
    auto outcomes = run([&]() -> rt::awaitable<std::vector<int>> {
        auto stream = poll_buffered_pool_tasks<int>(
            items, pool.handle(),
            [&](int item) {
                return [&, item]() -> rt::awaitable<int> {
                    const int now = ++running;
                    int seen = most.load();
                    // Raises most to now unless a higher value is already there.
                    // compare_exchange_weak reloads seen on each failure.
                    while (now > seen && !most.compare_exchange_weak(seen, now)) {
                    }
                    // Sleeps of 2 to 6 ms vary by item, so tasks end out of start order. For
                    // example, item 3 sleeps 2 + 21 % 5 = 3 ms.
                    co_await rt::sleep(std::chrono::milliseconds(2 + (item * 7) % 5));
                    --running;
                    co_return item * item;
                };
            },
            4);
        std::vector<int> out;
        while (auto next = co_await stream.next()) {
            // next() decrements in_flight after each joined task, so it never exceeds the limit
            // here.
            EXPECT_LE(stream.in_flight(), 4u);
            out.push_back(next->value());
        }
        co_return out;
    }());
    // Outcomes come in the order tasks end, not item order, so they are sorted before comparing.
    std::sort(outcomes.begin(), outcomes.end());
    EXPECT_EQ(outcomes, (std::vector<int>{0, 1, 4, 9, 16, 25, 36, 49, 64, 81}));
    EXPECT_LE(most.load(), 4);
    EXPECT_GE(most.load(), 1);
}

TEST(LocalPool, CancelTokenWakesWaitersOnce) {
    PoolCancelToken token;
    EXPECT_FALSE(token.is_cancelled());
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    auto waiter = runtime.spawn(token.cancelled());
    std::this_thread::sleep_for(5ms);
    // Still pending after 5 ms, because the flag is unset.
    EXPECT_FALSE(waiter.is_finished());
    token.cancel();
    // The second call returns at once on the flag exchange and wakes nobody again.
    token.cancel();
    EXPECT_TRUE(waiter.join_blocking().has_value());
    EXPECT_TRUE(token.is_cancelled());
    // Waiting after the fact returns at once.
    EXPECT_TRUE(runtime.spawn(token.cancelled()).join_blocking().has_value());
}

}  // namespace
}  // namespace pellix::blobs
