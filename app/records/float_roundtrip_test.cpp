// Every finite 64-bit float written by the writer reads back to the same bits,
// through our text reader and through the library's parser that builds IPC
// argument trees.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <random>

#include "app/records/json_text_reader.hpp"
#include "app/records/json_tree_reader.hpp"
#include "app/records/json_writer.hpp"

namespace selvras::json {
namespace {

// SELVRAS_SOAK multiplies the count for local soak runs.
std::uint64_t scaled(std::uint64_t count) {
    // When the variable is unset, the count stays as given; SELVRAS_SOAK=5 turns 1'000'000 into
    // 5'000'000. strtoull reads only leading digits, so a non-numeric value gives 0 and the loop
    // runs no iterations.
    if (const char* soak = std::getenv("SELVRAS_SOAK")) {
        count *= std::strtoull(soak, nullptr, 10);
    }
    return count;
}

// Reinterprets 64 random bits as a double, so any sign, exponent and mantissa can occur,
// subnormals included. Patterns with an all-ones exponent (infinities and NaNs, about 1 in 2048)
// are drawn again.
double random_finite(std::mt19937_64& rng) {
    for (;;) {
        const double v = std::bit_cast<double>(rng());
        if (std::isfinite(v)) {
            return v;
        }
    }
}

TEST(FloatRoundTrip, MillionRandomBitPatternsReadBackExactly) {
    std::mt19937_64 rng(20240611);
    const std::uint64_t count = scaled(1'000'000);
    std::string text;
    for (std::uint64_t i = 0; i < count; ++i) {
        const double v = random_finite(rng);
        // write_f64 appends, so the buffer is emptied before each value.
        text.clear();
        write_f64(text, v);
        TextReader reader(text);
        const auto number = reader.read_number("f64");
        ASSERT_TRUE(number.has_value()) << text << ": " << number.error().display();
        // finish fails if any text remains after the number, so the writer must emit nothing
        // extra.
        ASSERT_TRUE(reader.finish().has_value()) << text;
        // Bits, not values, are compared, so -0.0 read back as 0.0 would fail.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(number->as_double()),
                  std::bit_cast<std::uint64_t>(v))
            << text;
    }
}

TEST(FloatRoundTrip, ValueTreesReadTheSameBits) {
    std::mt19937_64 rng(99);
    const std::uint64_t count = scaled(100'000);
    std::string text;
    for (std::uint64_t i = 0; i < count; ++i) {
        const double v = random_finite(rng);
        text.clear();
        write_f64(text, v);
        const auto tree = parse_value_tree(text);
        ASSERT_TRUE(tree.has_value()) << text;
        // nlohmann keeps a number with no fraction or exponent as an integer, so this requires
        // write_f64 to mark even whole values like 1 as floats.
        ASSERT_TRUE(tree->is_number_float()) << text;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(tree->get<double>()),
                  std::bit_cast<std::uint64_t>(v))
            << text;
    }
}

// Boundaries where the layout switches between plain and exponent notation,
// and the extremes of the format.
TEST(FloatRoundTrip, EdgeValuesReadBackExactly) {
    // Zero of both signs, the smallest subnormal, the smallest normal, the largest subnormal and
    // the largest finite value, then 2^53 and 2^53+2, beyond which not every integer is
    // representable.
    std::vector<double> values = {0.0,
                                  -0.0,
                                  5e-324,
                                  -5e-324,
                                  2.2250738585072014e-308,
                                  2.225073858507201e-308,
                                  1.7976931348623157e308,
                                  9007199254740992.0,
                                  9007199254740994.0};
    for (int e = -8; e <= 24; ++e) {
        const double p = std::pow(10.0, e);
        // Each power of ten from 1e-8 to 1e24 adds itself, its neighbours one step toward zero and
        // toward infinity, and its negation: 33 × 4 = 132 more values.
        values.insert(values.end(), {p, std::nextafter(p, 0.0), std::nextafter(p, INFINITY), -p});
    }
    for (const double v : values) {
        std::string text;
        write_f64(text, v);
        TextReader reader(text);
        const auto number = reader.read_number("f64");
        ASSERT_TRUE(number.has_value()) << text;
        EXPECT_EQ(std::bit_cast<std::uint64_t>(number->as_double()),
                  std::bit_cast<std::uint64_t>(v))
            << text;
    }
}

}  // namespace
}  // namespace selvras::json
