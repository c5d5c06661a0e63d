// Base32 with the RFC 4648 alphabet ("A"-"Z", "2"-"7"), five bits per
// character, most significant bit first, without padding: how hashes are
// shown and how blob tickets travel.
//
// The encoder writes lower case. The decoder takes upper case only (callers
// that accept any case fold first) and says where and why it refused.
// Pure functions; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::blobs {

// Characters of the encoding of `n` bytes.
constexpr std::size_t base32_len(std::size_t n) { return (n * 8 + 4) / 5; }

// Writes base32_len(bytes.size()) lower-case characters to `out`.
void base32_encode_into(std::span<const uint8_t> bytes, char* out);
std::string base32_encode(std::span<const uint8_t> bytes);

struct Base32Error {
    enum class Kind : uint8_t {
        InvalidCharacter,  // not in the alphabet (also "=" and lower case)
        InvalidLength,     // no number of bytes encodes to this many characters
        TrailingBits,      // the last character's unused bits are not zero
    };
    Kind kind = Kind::InvalidCharacter;
    std::size_t position = 0;  // of the character; the length for InvalidLength

    // "invalid character at 3", "invalid length 9", "trailing bits at 12".
    std::string to_string() const;
    friend bool operator==(const Base32Error&, const Base32Error&) = default;
};

std::expected<std::vector<uint8_t>, Base32Error> base32_decode(std::string_view text);

}  // namespace pellix::blobs
