#include "pellix-relay/dns/message.hpp"

#include <gtest/gtest.h>

namespace pellix::dns {
namespace {

// A query whose first question is "a" and whose every later question is a
// compression pointer to the one before, so the last name follows `jumps`
// pointers. A hostile message made of such chains costs a walk per name.
std::vector<uint8_t> pointer_chain(std::size_t jumps) {
    auto head = encode(query(1, "a", kTypeA));
    EXPECT_TRUE(head.has_value());
    std::vector<uint8_t> bytes = *head;
    bytes[5] = static_cast<uint8_t>(jumps + 1);  // question count (jumps < 255)
    std::size_t previous = 12;
    for (std::size_t i = 0; i < jumps; ++i) {
        const std::size_t here = bytes.size();
        bytes.insert(bytes.end(), {static_cast<uint8_t>(0xC0 | previous >> 8), static_cast<uint8_t>(previous), 0, 1, 0, 1});
        previous = here;
    }
    return bytes;
}

TEST(DnsMessage, ANameFollowsAtMost127CompressionPointers) {
    auto longest = parse(pointer_chain(127));
    ASSERT_TRUE(longest.has_value()) << longest.error().chain();
    ASSERT_EQ(longest->questions.size(), 128u);
    EXPECT_EQ(longest->questions.back().name, "a");

    auto over = parse(pointer_chain(128));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().chain(), "invalid DNS message: too many compression pointers");
}

}  // namespace
}  // namespace pellix::dns
