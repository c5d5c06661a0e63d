/*
 * Checks UTF-8 well-formedness and writes and reads the byte form of `TypeName`.
 * `first_invalid_utf8` does the scanning; `is_well_formed_utf8` and `TypeName::from_bytes` both
 * rely on it, and `from_bytes` uses it to refuse stored names that are not text.
 */
#include "tulm/types.hpp"

#include <fmt/format.h>

#include <cstring>

namespace tulm {

std::optional<size_t> first_invalid_utf8(Bytes bytes) {
    const uint8_t* const begin = bytes.data();
    const uint8_t* p = begin;
    const uint8_t* end = p + bytes.size();
    while (p < end) {
        // ASCII runs are the common case; take them eight bytes at a time.
        while (end - p >= 8) {
            // `memcpy` avoids an unaligned load. The mask tests the top bit of each of the eight
            // bytes, so the result does not depend on byte order.
            uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            if (chunk & 0x8080808080808080ull) {
                break;
            }
            p += 8;
        }
        if (p >= end) {
            break;
        }
        const uint8_t b0 = *p;
        if (b0 < 0x80) {
            ++p;
            continue;
        }
        size_t need;
        // Only the second byte has bounds that depend on the lead byte; later bytes need only be
        // continuation bytes of the form 10xxxxxx.
        uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) {
                lo = 0xA0;  // no overlong three-byte forms
            } else if (b0 == 0xED) {
                hi = 0x9F;  // no surrogates
            }
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) {
                lo = 0x90;  // no overlong four-byte forms
            } else if (b0 == 0xF4) {
                hi = 0x8F;  // nothing above U+10FFFF
            }
        } else {
            // This covers leads 0x80–0xC1 and 0xF5–0xFF: lone continuation bytes, overlong
            // two-byte leads, and leads past the four-byte range.
            return p - begin;
        }
        // This catches a truncated sequence. For "abc\xC3", p sits at offset 3 with one byte left
        // and need is 1, so 3 is returned.
        if (static_cast<size_t>(end - p) <= need) {
            return p - begin;
        }
        if (p[1] < lo || p[1] > hi) {
            return p - begin;
        }
        for (size_t i = 2; i <= need; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return p - begin;
            }
        }
        // Skips the lead byte and its continuation bytes; the next pass starts with the ASCII
        // chunk loop again.
        p += need + 1;
    }
    return std::nullopt;
}

bool is_well_formed_utf8(Bytes bytes) { return !first_invalid_utf8(bytes).has_value(); }

std::string TypeName::to_bytes() const {
    std::string out;
    out.reserve(name_.size() + 1);
    out.push_back(static_cast<char>(classification_));
    out.append(name_);
    return out;
}

std::optional<TypeName> TypeName::from_bytes(Bytes bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    // Only codes 1 and 2 are accepted, one for each enumerator.
    TypeClassification c;
    switch (bytes[0]) {
        case 1:
            c = TypeClassification::Internal;
            break;
        case 2:
            c = TypeClassification::UserDefined;
            break;
        default:
            return std::nullopt;
    }
    Bytes name = bytes.subspan(1);
    if (!is_well_formed_utf8(name)) {
        return std::nullopt;
    }
    return TypeName(c, std::string(as_text(name)));
}

std::string TypeName::debug_string() const {
    return fmt::format(
        "TypeName {{ classification: {}, name: \"{}\" }}",
        classification_ == TypeClassification::Internal ? "Internal" : "UserDefined", name_);
}

}  // namespace tulm
