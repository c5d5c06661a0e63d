// Fatal checks for test bodies that are coroutines, where gtest's ASSERT_*
// (which return) cannot be used: the failure is recorded and the coroutine
// ends. Test code only.
#pragma once

#include <gtest/gtest.h>

#define CO_ASSERT_TRUE(cond)                          \
    do {                                              \
        if (!(cond)) {                                \
            ADD_FAILURE() << "Expected true: " #cond; \
            co_return;                                \
        }                                             \
    } while (0)

#define CO_ASSERT_EQ(a, b) \
    do {                   \
        EXPECT_EQ(a, b);   \
        if (!((a) == (b))) \
            co_return;     \
    } while (0)
