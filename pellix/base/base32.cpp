#include "pellix/base/base32.hpp"

#include <array>

namespace pellix {

namespace {

// Unpadded base32 of `bytes` in a 32-letter alphabet, 5 bits per letter,
// the last letter padded with zero bits.
std::string encode_base32(std::span<const uint8_t> bytes, const char* alphabet) {
    std::string out;
    out.reserve((bytes.size() * 8 + 4) / 5);
    uint32_t buffer = 0;
    int bits = 0;
    for (uint8_t b : bytes) {
        buffer = (buffer << 8) | b;
        bits += 8;
        while (bits >= 5) {
            out.push_back(alphabet[(buffer >> (bits - 5)) & 31]);
            bits -= 5;
        }
    }
    if (bits > 0) {
        out.push_back(alphabet[(buffer << (5 - bits)) & 31]);
    }
    return out;
}

constexpr char kZ32Alphabet[] = "ybndrfg8ejkmcpqxot1uwisza345h769";

}  // namespace

std::string base32hex_encode(std::span<const uint8_t> bytes) {
    return encode_base32(bytes, "0123456789abcdefghijklmnopqrstuv");
}

std::optional<std::vector<uint8_t>> base32hex_decode(std::string_view text) {
    // Lengths mod 8 that whole bytes produce: 0, 2, 4, 5, 7.
    const std::size_t rem = text.size() % 8;
    if (rem == 1 || rem == 3 || rem == 6) {
        return std::nullopt;
    }
    std::vector<uint8_t> out;
    out.reserve(text.size() * 5 / 8);
    uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        uint32_t v;
        if (c >= '0' && c <= '9') {
            v = static_cast<uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'v') {
            v = static_cast<uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'V') {
            v = static_cast<uint32_t>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        buffer = (buffer << 5) | v;
        bits += 5;
        if (bits >= 8) {
            out.push_back(static_cast<uint8_t>(buffer >> (bits - 8)));
            bits -= 8;
        }
    }
    if ((buffer & ((1u << bits) - 1)) != 0) {
        return std::nullopt;
    }
    return out;
}

std::string z32_encode(std::span<const uint8_t> bytes) { return encode_base32(bytes, kZ32Alphabet); }

std::optional<std::vector<uint8_t>> z32_decode(std::string_view text) {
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
