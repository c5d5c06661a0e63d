/*
 * Encodes bytes as unpadded base32 over any 32-letter alphabet and decodes it back. Decoding is
 * strict for the extended-hex form and lenient for z-base-32. Both encoders size their output with
 * base32_len and share base32_encode_into. base32hex decoding runs through base32_decode_strict
 * with a per-character value function, while z32_decode has its own lookup table and loop.
 */
#include "pellix/base/base32.hpp"

#include <array>

#include <fmt/format.h>

namespace pellix {

void base32_encode_into(std::span<const uint8_t> bytes, const char* alphabet, char* out) {
    // Only the low 13 bits of buffer matter: after the inner loop fewer than 5 bits are pending,
    // so shifting left by 8 lets older bits fall off and the mask with 31 picks the next group.
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            *out++ = alphabet[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    // The 1 to 4 leftover bits are padded with zeros on the right. Example: "f" (0x66, 01100110)
    // gives 01100 = 12 ('c'), then 110 padded to 11000 = 24 ('o'), so "co".
    if (bits > 0) *out++ = alphabet[(buffer << (5 - bits)) & 31];
}

std::string Base32Error::to_string() const {
    switch (kind) {
        case Kind::InvalidCharacter: return fmt::format("invalid character at {}", position);
        case Kind::InvalidLength: return fmt::format("invalid length {}", position);
        case Kind::TrailingBits: return fmt::format("trailing bits at {}", position);
    }
    return "invalid base32";
}

std::expected<std::vector<uint8_t>, Base32Error> base32_decode_strict(std::string_view text, int8_t (*value_of)(char)) {
    // Lengths modulo 8 that whole bytes give: 0, 2, 4, 5, 7.
    const std::size_t rem = text.size() % 8;
    // Example: "c" has length 1 and is refused as InvalidLength 1 before any character is looked
    // at.
    if (rem == 1 || rem == 3 || rem == 6) {
        return std::unexpected(Base32Error{Base32Error::Kind::InvalidLength, text.size()});
    }
    std::vector<uint8_t> out;
    out.reserve(text.size() * 5 / 8);
    uint32_t buffer = 0;
    int bits = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const int8_t v = value_of(text[i]);
        if (v < 0) return std::unexpected(Base32Error{Base32Error::Kind::InvalidCharacter, i});
        buffer = (buffer << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            out.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
            bits -= 8;
        }
    }
    // After the loop fewer than 8 bits are pending; they are the last character's unused bits and
    // must be zero. For "cpnmuoj1e9", ten characters carry 50 bits and six bytes use 48, so the
    // last value 9 (01001) leaves 01 and is refused. Empty text leaves bits at 0, a zero mask and
    // an empty result.
    if ((buffer & ((1u << bits) - 1)) != 0) {
        return std::unexpected(Base32Error{Base32Error::Kind::TrailingBits, text.size() - 1});
    }
    return out;
}

namespace {

std::string encode_base32(std::span<const uint8_t> bytes, const char* alphabet) {
    std::string out(base32_len(bytes.size()), '\0');
    base32_encode_into(bytes, alphabet, out.data());
    return out;
}

int8_t base32hex_value(char c) {
    if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0');
    if (c >= 'a' && c <= 'v') return static_cast<int8_t>(c - 'a' + 10);
    if (c >= 'A' && c <= 'V') return static_cast<int8_t>(c - 'A' + 10);
    return -1;
}

constexpr char kZ32Alphabet[] = "ybndrfg8ejkmcpqxot1uwisza345h769";

}  // namespace

std::string base32hex_encode(std::span<const uint8_t> bytes) {
    return encode_base32(bytes, "0123456789abcdefghijklmnopqrstuv");
}

std::optional<std::vector<uint8_t>> base32hex_decode(std::string_view text) {
    auto decoded = base32_decode_strict(text, base32hex_value);
    if (!decoded) return std::nullopt;
    return std::move(*decoded);
}

std::string z32_encode(std::span<const uint8_t> bytes) { return encode_base32(bytes, kZ32Alphabet); }

std::optional<std::vector<uint8_t>> z32_decode(std::string_view text) {
    // Built once on first use; every byte outside the alphabet maps to -1.
    static const auto kValues = [] {
        std::array<int8_t, 256> values{};
        values.fill(-1);
        for (int i = 0; i < 32; ++i) {
            values[static_cast<uint8_t>(kZ32Alphabet[i])] = static_cast<int8_t>(i);
        }
        return values;
    }();
    std::vector<uint8_t> out;
    out.reserve(text.size() * 5 / 8);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int8_t v = kValues[static_cast<uint8_t>(c)];
        if (v < 0) {
            return std::nullopt;
        }
        buffer = (buffer << 5) | static_cast<uint32_t>(v);
        bits += 5;
        if (bits >= 8) {
            out.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
            bits -= 8;
        }
    }
    return out;
}

}  // namespace pellix
