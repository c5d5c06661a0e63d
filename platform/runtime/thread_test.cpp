/*
 * Tests spawn_thread: the name and stack size reach the new thread and its value is returned. A
 * panic ends only that thread and comes back through join. A request the system refuses is
 * returned as an error code.
 */
#include "platform/runtime/thread.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <string>

namespace rt = selvras::rt;

namespace {

TEST(Thread, RunsWithItsNameAndStackAndReturnsItsValue) {
    auto t = rt::spawn_thread({.name = "slv-context-builder", .stack_size = 8 << 20}, [] {
        char name[16] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        std::size_t stack = 0;
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return std::make_pair(std::string(name), stack);
    });
    ASSERT_TRUE(t);
    auto r = t->join();
    ASSERT_TRUE(r);
    // "slv-context-builder" is cut to its first 15 bytes.
    EXPECT_EQ(r->first, "slv-context-bui");  // the system keeps 15 bytes
    // Compared with at-least because the stack size is rounded up to whole pages.
    EXPECT_GE(r->second, std::size_t{8} << 20);
}

TEST(Thread, APanicEndsOnlyTheThreadAndIsReported) {
    auto t = rt::spawn_thread({.name = "doomed"}, []() -> int {
        SLV_ASSERT(false, "context could not be built");
        return 0;
    });
    ASSERT_TRUE(t);
    auto r = t->join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_panic());
    EXPECT_NE(r.error().message().find("context could not be built"), std::string::npos);
    EXPECT_THROW(r.error().rethrow(), selvras::Panic);
}

TEST(Thread, SystemRefusalIsAnError) {
    // A 2^62-byte stack is more than the system will give, so the thread is never created and the
    // error is returned.
    auto t = rt::spawn_thread({.stack_size = std::size_t{1} << 62}, [] {});
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().value(), 0);
}

}  // namespace
