/*
 * Unit tests for the answer-once IpcResolver, the type-keyed StateRegistry and the event-name
 * rule. A recording resolver counts each sink call, so the tests see exactly how many answers a
 * resolver gave and what they said.
 */
#include "platform/shell/app_handle.hpp"

#include <gtest/gtest.h>

namespace selvras {
namespace {

struct Recorded {
    int answers = 0;
    bool ok = false;
    std::string text;
};

// The sink captures out by reference, so the Recorded must outlive the resolver, including its
// destructor, which may answer.
IpcResolver recording(Recorded& out) {
    return IpcResolver([&out](bool ok, std::string text) {
        ++out.answers;
        out.ok = ok;
        out.text = std::move(text);
    });
}

TEST(IpcResolver, AnswersExactlyOnce) {
    Recorded first;
    {
        IpcResolver resolver = recording(first);
        resolver.resolve("1");
        // Both later answers find the sink already taken by resolve and do nothing, so answers
        // stays at 1 with the text "1".
        resolver.reject("late");
        resolver.resolve("2");
        EXPECT_TRUE(resolver.answered());
    }
    EXPECT_EQ(first.answers, 1);
    EXPECT_TRUE(first.ok);
    EXPECT_EQ(first.text, "1");

    // A resolver dropped without an answer answers with an error, so the page
    // never waits on a call whose task ended early; moving it moves the duty.
    Recorded dropped;
    {
        IpcResolver resolver = recording(dropped);
        IpcResolver moved = std::move(resolver);
        // The move leaves the source without a sink, so when the block ends only moved answers,
        // with the abandon error.
        EXPECT_TRUE(resolver.answered());
        EXPECT_FALSE(moved.answered());
    }
    EXPECT_EQ(dropped.answers, 1);
    EXPECT_FALSE(dropped.ok);
    EXPECT_EQ(dropped.text, "the command ended without an answer");

    Recorded replaced;
    IpcResolver target = recording(replaced);
    // Move assignment abandons the target's own sink first, which answers replaced with the error
    // before it takes over the empty resolver's nothing.
    target = IpcResolver();
    EXPECT_EQ(replaced.answers, 1);
    EXPECT_FALSE(replaced.ok);
}

TEST(StateRegistry, LooksStateUpByTypeAndRefusesASecondRegistration) {
    struct First {
        int value = 1;
    };
    struct Second {
        int value = 2;
    };
    StateRegistry registry;
    registry.manage(std::make_shared<First>());
    registry.manage(std::make_shared<Second>());
    EXPECT_EQ(registry.get<First>().value, 1);
    EXPECT_EQ(registry.get<Second>().value, 2);
    registry.get<First>().value = 5;
    EXPECT_EQ(registry.get<First>().value, 5);
    // A duplicate manage and a get of an unregistered type both trip SLV_ASSERT, which shows up
    // here as a thrown Panic.
    EXPECT_THROW(registry.manage(std::make_shared<First>()), Panic);
    EXPECT_THROW(registry.get<int>(), Panic);
}

TEST(EventNames, AllowLettersDigitsAndFourMarks) {
    for (const char* good : {"slv-scan-batch", "a/b:c_d", "X9"}) EXPECT_TRUE(is_valid_event_name(good)) << good;
    for (const char* bad : {"", "with space", "dot.name", "quote\"", "ü"}) EXPECT_FALSE(is_valid_event_name(bad)) << bad;
}

}  // namespace
}  // namespace selvras
