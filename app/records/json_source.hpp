// What the record codec needs of a JSON source, shared by the two sources.
#pragma once

#include <cstddef>
#include <cstdint>

namespace selvras::json {

// The shape a record is read from.
enum class Shape { object, array };

// A JSON number as the reading rules classify it: written without fraction or
// exponent and within -2^63 ..= 2^64-1 it is an integer, otherwise a float.
struct Number {
    bool is_integer = true;
    __int128 integer = 0;
    double floating = 0;

    // An integer taken as the nearest 64-bit float.
    double as_double() const {
        if (!is_integer) {
            return floating;
        }
        return integer >= 0 ? static_cast<double>(static_cast<std::uint64_t>(integer))
                            : static_cast<double>(static_cast<std::int64_t>(integer));
    }
};

// Nesting of arrays and objects that a source accepts before it gives up:
// hostile input cannot exhaust the stack or run the reader for long.
inline constexpr std::size_t kMaxDepth = 128;

}  // namespace selvras::json
