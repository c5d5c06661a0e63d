// UTF-8 well-formedness, as the JSON reader and writer need it.
//
// Texts that reach a JSON string must be well-formed UTF-8: the reader refuses
// anything else, and the writer replaces what is not (see json_writer.hpp).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace selvras::json {

// Length of the well-formed UTF-8 sequence at the start of `bytes` (1 to 4), or,
// when the bytes there are not well-formed, minus the length of their maximal
// subpart (the longest prefix that could still begin a well-formed sequence,
// at least 1). `bytes` must not be empty.
int utf8_sequence(std::string_view bytes) noexcept;

// True when every byte of `text` belongs to a well-formed UTF-8 sequence.
bool is_valid_utf8(std::string_view text) noexcept;

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate).
void append_utf8(std::string& out, char32_t scalar);

// The scalar value at the start of well-formed UTF-8 `text` (not empty) and
// its length in bytes.
std::pair<char32_t, std::size_t> decode_utf8(std::string_view text) noexcept;

// `bytes` as well-formed UTF-8: each maximal ill-formed subpart becomes
// U+FFFD, as lossy conversions do.
std::string lossy_utf8(std::string_view bytes);

// True for the characters of Unicode's White_Space property.
bool is_white_space(char32_t scalar) noexcept;
// Well-formed UTF-8 `text` without White_Space characters at either end.
std::string_view trim_white_space(std::string_view text) noexcept;

}  // namespace selvras::json
