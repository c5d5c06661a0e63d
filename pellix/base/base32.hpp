// Base32 with the extended-hex alphabet of RFC 4648 section 7, lower case,
// without padding: how node ids travel in TLS server names. And z-base-32
// (alphabet "ybndrfg8ejkmcpqxot1uwisza345h769", unpadded): how node ids
// appear in DNS names of published address records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellix {

// The shared core of every base32 form here: 5 bits per character, most
// significant bit first, no padding, the last character padded with zero bits.

// Characters of the encoding of `n` bytes.
constexpr std::size_t base32_len(std::size_t n) { return (n * 8 + 4) / 5; }

// Writes base32_len(bytes.size()) characters of the 32-letter `alphabet` to `out`.
void base32_encode_into(std::span<const uint8_t> bytes, const char* alphabet, char* out);

struct Base32Error {
    enum class Kind : uint8_t {
        InvalidCharacter,  // not in the alphabet
        InvalidLength,     // no number of bytes encodes to this many characters
        TrailingBits,      // the last character's unused bits are not zero
    };
    Kind kind = Kind::InvalidCharacter;
    std::size_t position = 0;  // of the character; the length for InvalidLength

    // "invalid character at 3", "invalid length 9", "trailing bits at 12".
    std::string to_string() const;
    friend bool operator==(const Base32Error&, const Base32Error&) = default;
};

// Strict decoding: `value_of` gives a character's value (0-31) or -1; refuses
// lengths that cannot come from whole bytes, characters outside the alphabet
// and non-zero unused bits in the last character, and says where.
std::expected<std::vector<uint8_t>, Base32Error> base32_decode_strict(std::string_view text, int8_t (*value_of)(char));

std::string base32hex_encode(std::span<const uint8_t> bytes);
// Accepts upper and lower case; refuses padding, lengths that cannot come
// from whole bytes, and non-zero unused bits in the last character.
std::optional<std::vector<uint8_t>> base32hex_decode(std::string_view text);

// 32 bytes become 52 characters.
std::string z32_encode(std::span<const uint8_t> bytes);
// Accepts only the 32 lower-case characters of the alphabet; bits left over
// after the last whole byte are ignored.
std::optional<std::vector<uint8_t>> z32_decode(std::string_view text);

}  // namespace pellix
