/*
 * Binds this package's base32 to the shared codec. Encoding uses a lower-case alphabet; decoding
 * goes through the strict decoder with a lookup that accepts upper case only.
 */
#include "pellix-blobs/util/base32.hpp"

namespace pellix::blobs {

namespace {

constexpr char kLower[] = "abcdefghijklmnopqrstuvwxyz234567";

int8_t value_of(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
    // '2' maps to 26 and '7' to 31. Lower-case letters and every other character give -1.
    if (c >= '2' && c <= '7') return static_cast<int8_t>(c - '2' + 26);
    return -1;
}

}  // namespace

void base32_encode_into(std::span<const uint8_t> bytes, char* out) { pellix::base32_encode_into(bytes, kLower, out); }

std::string base32_encode(std::span<const uint8_t> bytes) {
    std::string out(base32_len(bytes.size()), '\0');
    base32_encode_into(bytes, out.data());
    return out;
}

std::expected<std::vector<uint8_t>, Base32Error> base32_decode(std::string_view text) {
    return base32_decode_strict(text, value_of);
}

}  // namespace pellix::blobs
