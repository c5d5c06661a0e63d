/*
 * Table-driven and direct checks of trimming, lossy repair and decoding against known byte
 * sequences, including multi-byte spaces, truncated and surrogate sequences, and four-byte
 * characters.
 */
#include "app/records/utf8.hpp"

#include <gtest/gtest.h>

namespace selvras::json {
namespace {

TEST(Utf8, TrimWhiteSpaceRemovesUnicodeSpacesAtBothEndsOnly) {
    struct Case {
        std::string_view text;
        std::string_view trimmed;
    };
    // Each case pairs an input with its expected trim. Inner spaces, and characters at the ends
    // that are not White_Space, stay.
    const Case cases[] = {
        {"", ""},
        {"   ", ""},
        {"\t\n a b \r\v\f", "a b"},
        {"\u00A0\u2003K-Pop\u3000\u0085", "K-Pop"},
        {"\u2028x\u2029", "x"},
        {"\u200Bx\u200B", "\u200Bx\u200B"},  // zero width space is not White_Space
        {"é ñ", "é ñ"},
    };
    for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(Utf8, LossyUtf8ReplacesEachIllFormedSubpart) {
    EXPECT_EQ(lossy_utf8("plain"), "plain");
    EXPECT_EQ(lossy_utf8("caf\xE9!"), "caf\uFFFD!");
    EXPECT_EQ(lossy_utf8("\xE2\x82"), "\uFFFD");              // a truncated sequence is one subpart
    // The four-byte character is kept. C0 is never a lead byte and AF is a stray continuation
    // byte, so each becomes its own replacement.
    EXPECT_EQ(lossy_utf8("\xF0\x9F\x8E\xB5 \xC0\xAF"), "\U0001F3B5 \uFFFD\uFFFD");
    EXPECT_EQ(lossy_utf8("\xED\xA0\x80"), "\uFFFD\uFFFD\uFFFD");  // a surrogate
}

TEST(Utf8, DecodeGivesScalarAndLength) {
    EXPECT_EQ(decode_utf8("A"), (std::pair<char32_t, std::size_t>{U'A', 1}));
    EXPECT_EQ(decode_utf8("ñx"), (std::pair<char32_t, std::size_t>{U'ñ', 2}));
    EXPECT_EQ(decode_utf8("\u212A"), (std::pair<char32_t, std::size_t>{U'\u212A', 3}));
    EXPECT_EQ(decode_utf8("\U0001F3B5"), (std::pair<char32_t, std::size_t>{U'\U0001F3B5', 4}));
}

}  // namespace
}  // namespace selvras::json
