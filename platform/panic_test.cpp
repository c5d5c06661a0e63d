/*
 * Checks that SLV_ASSERT's panic text carries the message, the failed condition as written and the
 * calling file, and that the message expression runs only when the condition fails.
 */
#include "platform/panic.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Panic, AssertionSaysWhatBrokeAndWhere) {
    int pages = 3;
    try {
        SLV_ASSERT(pages == 4, "page count must match the layout");
        FAIL() << "assertion did not fire";
    } catch (const selvras::Panic& p) {
        std::string text = p.what();
        EXPECT_NE(text.find("page count must match the layout"), std::string::npos) << text;
        EXPECT_NE(text.find("pages == 4"), std::string::npos) << text;
        EXPECT_NE(text.find("panic_test.cpp"), std::string::npos) << text;
    }
}

TEST(Panic, MessageIsOnlyEvaluatedOnFailure) {
    int evaluated = 0;
    // Counting calls shows the macro keeps the message inside its failing branch.
    auto message = [&] { ++evaluated; return std::string("x"); };
    SLV_ASSERT(true, message());
    EXPECT_EQ(evaluated, 0);
}

}  // namespace
