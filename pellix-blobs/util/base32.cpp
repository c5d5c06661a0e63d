#include "pellix-blobs/util/base32.hpp"

#include <fmt/format.h>

namespace pellix::blobs {

namespace {

constexpr char kLower[] = "abcdefghijklmnopqrstuvwxyz234567";

int8_t value_of(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
    if (c >= '2' && c <= '7') return static_cast<int8_t>(c - '2' + 26);
    return -1;
}

}  // namespace

void base32_encode_into(std::span<const uint8_t> bytes, char* out) {
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            *out++ = kLower[(buffer >> (bits - 5)) & 31];
            bits -= 5;
        }
    }
    if (bits > 0) *out++ = kLower[(buffer << (5 - bits)) & 31];
}

std::string base32_encode(std::span<const uint8_t> bytes) {
    std::string out(base32_len(bytes.size()), '\0');
    base32_encode_into(bytes, out.data());
    return out;
}

std::string Base32Error::to_string() const {
    switch (kind) {
        case Kind::InvalidCharacter: return fmt::format("invalid character at {}", position);
        case Kind::InvalidLength: return fmt::format("invalid length {}", position);
        case Kind::TrailingBits: return fmt::format("trailing bits at {}", position);
    }
    return "invalid base32";
}

std::expected<std::vector<uint8_t>, Base32Error> base32_decode(std::string_view text) {
    // Lengths modulo 8 that whole bytes give: 0, 2, 4, 5, 7.
    const std::size_t rem = text.size() % 8;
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
    if ((buffer & ((1u << bits) - 1)) != 0) {
        return std::unexpected(Base32Error{Base32Error::Kind::TrailingBits, text.size() - 1});
    }
    return out;
}

}  // namespace pellix::blobs
