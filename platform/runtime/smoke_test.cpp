/*
 * Smoke test that touches each runtime primitive once and adds the results. The coroutine f uses a
 * channel, a oneshot, both locks, a semaphore, a child cancellation token, a timeout, a task group
 * and a blocking job. run drives f on a two-worker runtime and adds the result of a plain named
 * thread.
 */
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/sync.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task_group.hpp"
#include "platform/runtime/thread.hpp"
namespace rt = selvras::rt;
rt::awaitable<int> f() {
  auto [tx, rx] = rt::channel<int>(4);
  co_await tx.send(1);
  auto v = co_await rx.recv();
  auto [a, b] = rt::oneshot<int>();
  a.send(3);
  auto r = co_await b.recv();
  rt::RwLock<int> l(3);
  { auto g = co_await l.read(); }
  { auto g = co_await l.write(); *g = 4; }
  rt::Mutex<int> m(1);
  { auto g = co_await m.lock(); }
  rt::Semaphore s(2);
  auto p = co_await s.acquire();
  rt::CancellationToken t;
  auto c = t.child_token();
  auto x = co_await c.run_until_cancelled(rt::sleep(std::chrono::milliseconds(1)));
  auto y = co_await rt::timeout(std::chrono::milliseconds(5), rt::sleep(std::chrono::milliseconds(1)));
  rt::TaskGroup<int> g;
  g.spawn([]() -> rt::awaitable<int> { co_return 1; });
  auto n = co_await g.join_next();
  auto bj = co_await rt::spawn_blocking([] { return 5; }).join();
  // The expected 13 is 1 (channel) + 3 (oneshot) + 1 (group task) + 5 (blocking job) + 1 + 1 (both
  // 1 ms sleeps finish in time) from f, plus 1 from the thread.
  co_return *v + *r + **n + *bj + (x ? 1 : 0) + (y ? 1: 0);
}
int run() {
  auto rt1 = rt::Runtime::multi_thread({.worker_threads = 2});
  auto th = rt::spawn_thread({.name = "x"}, [] { return 1; });
  return rt1.block_on(f()) + *th->join();
}
#include <gtest/gtest.h>
TEST(Smoke, All) { EXPECT_EQ(run(), 13); }
