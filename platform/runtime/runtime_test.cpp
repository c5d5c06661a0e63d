#include "platform/runtime/runtime.hpp"

#include <gtest/gtest.h>

namespace rt = selvras::rt;

namespace {

TEST(Runtime, SpawnsAndJoins) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    auto h = runtime.spawn([]() -> rt::awaitable<int> { co_return 42; });
    auto r = h.join_blocking();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 42);
}

}  // namespace
