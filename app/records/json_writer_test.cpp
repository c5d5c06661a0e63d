/*
 * Pins the writer's output with GoogleTest. A float table covers every layout branch and its
 * borders. Further tests cover non-finite values, integer extremes, the escaping of control bytes
 * and quotes, the replacement of ill-formed UTF-8 bytes, and a randomized comparison with
 * nlohmann's own dump of the same strings.
 */
#include "app/records/json_writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "app/records/utf8.hpp"

namespace selvras::json {
namespace {

struct FloatCase {
    double value;
    const char* text;
};

TEST(JsonWriter, FloatsInTheirShortestForm) {
    const FloatCase cases[] = {
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {1.0, "1.0"},
        {128.0, "128.0"},
        {3600.0, "3600.0"},
        {1.5, "1.5"},
        {95.5, "95.5"},
        {-95.5, "-95.5"},
        {0.1, "0.1"},
        {0.3, "0.3"},
        {1.0 / 3.0, "0.3333333333333333"},
        {123456.789, "123456.789"},
        {1e15, "1000000000000000.0"},
        {9999999999999998.0, "9999999999999998.0"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {123456789012345680.0, "1.2345678901234568e17"},
        {1e21, "1e21"},
        {-2.5e300, "-2.5e300"},
        {1e-5, "0.00001"},
        {1.5e-5, "0.000015"},
        {0.0001234, "0.0001234"},
        {1e-6, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
        {9007199254740993.0, "9007199254740992.0"},
    };
    for (const auto& c : cases) {
        std::string out;
        write_f64(out, c.value);
        EXPECT_EQ(out, c.text) << c.text;
    }
}

TEST(JsonWriter, FloatsThatAreNotFiniteAreNull) {
    for (const double v :
         {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
          -std::numeric_limits<double>::infinity()}) {
        std::string out;
        write_f64(out, v);
        EXPECT_EQ(out, "null");
    }
    EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "inf");
}

TEST(JsonWriter, Integers) {
    std::string out;
    write_u64(out, 0);
    out += ' ';
    write_u64(out, std::numeric_limits<std::uint64_t>::max());
    out += ' ';
    write_i64(out, std::numeric_limits<std::int64_t>::min());
    out += ' ';
    write_i64(out, -1);
    out += ' ';
    write_u128(out, 0);
    out += ' ';
    // All ones is 2^128-1, the 39-digit maximum. 2^64 checks digits beyond the 64-bit range.
    write_u128(out, ~u128{0});
    out += ' ';
    write_u128(out, u128{1} << 64);
    EXPECT_EQ(out,
              "0 18446744073709551615 -9223372036854775808 -1 0 "
              "340282366920938463463374607431768211455 18446744073709551616");
}

struct StringCase {
    std::string_view text;
    std::string_view json;
};

TEST(JsonWriter, StringEscaping) {
    using namespace std::string_view_literals;
    const StringCase cases[] = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"say \"hi\"", R"("say \"hi\"")"},
        {"C:\\Music\\a.mp3", R"("C:\\Music\\a.mp3")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"\x01\x1f", R"("\u0001\u001f")"},
        {"nul\0here"sv, R"("nul\u0000here")"},
        {"a/b\x7f", "\"a/b\x7f\""},
        {"Canción ñ 日本 🎵", "\"Canción ñ 日本 🎵\""},
    };
    for (const auto& c : cases) {
        std::string out;
        write_string(out, c.text);
        EXPECT_EQ(out, c.json);
    }
}

TEST(JsonWriter, IllFormedUtf8BecomesReplacementCharacters) {
    using namespace std::string_view_literals;
    constexpr std::string_view R = "\xEF\xBF\xBD";
    const StringCase cases[] = {
        {"\xff", "\"\xEF\xBF\xBD\""},
        {"a\xC3", "\"a\xEF\xBF\xBD\""},                // cut after the lead byte
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // over-long form
        {"\xE0\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // a surrogate
        {"\xF0\x9F\x8E", "\"\xEF\xBF\xBD\""},                          // one maximal subpart
        {"\xF0\x9F\x8E\"", "\"\xEF\xBF\xBD\\\"\""},
        {"\xF4\x90\x80\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"ok\x80ok", "\"ok\xEF\xBF\xBDok\""},
    };
    for (const auto& c : cases) {
        std::string out;
        write_string(out, c.text);
        EXPECT_EQ(out, c.json);
        // Every output must itself be valid UTF-8 and hold at least one U+FFFD.
        EXPECT_TRUE(is_valid_utf8(out));
        EXPECT_NE(out.find(R), std::string::npos);
    }
}

// Random texts over a mix of ASCII, control bytes and multi-byte characters:
// the escaping must agree with the library's writer byte for byte.
TEST(JsonWriter, StringEscapingAgreesWithTheLibrary) {
    // The fixed seed makes every run draw the same 2000 texts. The pool holds only Unicode scalar
    // values, no surrogates, so the texts stay well-formed and only escaping is compared.
    std::mt19937_64 rng(7);
    const char32_t pool[] = {0x00, 0x01, 0x08,  0x09,  0x0A,   0x0C,     0x0D,
                             0x1F, '"',  '\\',  '/',   'a',    'Z',      ' ',
                             0x7F, 0xE9, 0x7FF, 0x800, 0xFFFD, 0x10FFFF, 0x1F3B5};
    for (int round = 0; round < 2000; ++round) {
        std::string text;
        // Lengths run from 0 to 11 characters, so the empty text is drawn too.
        const int length = static_cast<int>(rng() % 12);
        for (int i = 0; i < length; ++i) {
            append_utf8(text, pool[rng() % std::size(pool)]);
        }
        std::string ours;
        write_string(ours, text);
        EXPECT_EQ(ours, nlohmann::json(text).dump()) << ours;
    }
}

}  // namespace
}  // namespace selvras::json
