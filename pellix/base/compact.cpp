/*
 * Implements the compact reader and writer, plus UTF-8 checking and repair. CompactReader consumes
 * its span from the front. Each successful read advances rest_ and returns a view into the
 * caller's bytes, and bytes a failing varint has read stay consumed. bytes() and text() are built
 * on varint() and fixed(), and text() relies on is_utf8.
 */
#include "pellix/base/compact.hpp"

namespace pellix {

std::string DecodeError::to_string() const {
    switch (kind) {
        case Kind::EndOfInput: return "unexpected end of input";
        case Kind::BadVarint: return "malformed variable-length integer";
        case Kind::InvalidValue: return detail.empty() ? "invalid value" : "invalid value: " + detail;
    }
    // Reached only for a kind outside the enum.
    return "invalid value";
}

std::expected<uint8_t, DecodeError> CompactReader::byte() {
    if (rest_.empty()) {
        return std::unexpected(DecodeError::end_of_input());
    }
    const uint8_t b = rest_[0];
    rest_ = rest_.subspan(1);
    return b;
}

std::expected<uint64_t, DecodeError> CompactReader::varint(unsigned max_bits) {
    // A value of n bits takes at most ceil(n / 7) bytes; the last byte may
    // only carry the bits that are left.
    const unsigned max_bytes = (max_bits + 6) / 7;
    uint64_t value = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
        auto b = byte();
        if (!b) {
            return std::unexpected(b.error());
        }
        const uint64_t group = *b & 0x7f;
        const unsigned shift = 7 * i;
        if (i == max_bytes - 1) {
            const unsigned left = max_bits - shift;
            if (left < 7 && (group >> left) != 0) {
                return std::unexpected(DecodeError::bad_varint());
            }
            if ((*b & 0x80) != 0) {
                return std::unexpected(DecodeError::bad_varint());
            }
        }
        value |= group << shift;
        if ((*b & 0x80) == 0) {
            return value;
        }
    }
    return std::unexpected(DecodeError::bad_varint());
}

std::expected<std::span<const uint8_t>, DecodeError> CompactReader::fixed(std::size_t count) {
    if (rest_.size() < count) {
        return std::unexpected(DecodeError::end_of_input());
    }
    // The result views the reader's input, so it is valid only while those bytes live.
    auto out = rest_.first(count);
    rest_ = rest_.subspan(count);
    return out;
}

std::expected<std::span<const uint8_t>, DecodeError> CompactReader::bytes() {
    auto length = varint(64);
    if (!length) {
        return std::unexpected(length.error());
    }
    // The length is compared as a 64-bit value before narrowing to size_t, so a huge length cannot
    // wrap into a small count.
    if (*length > rest_.size()) {
        return std::unexpected(DecodeError::end_of_input());
    }
    return fixed(static_cast<std::size_t>(*length));
}

std::expected<std::string_view, DecodeError> CompactReader::text() {
    auto raw = bytes();
    if (!raw) {
        return std::unexpected(raw.error());
    }
    std::string_view text(reinterpret_cast<const char*>(raw->data()), raw->size());
    if (!is_utf8(text)) {
        return std::unexpected(DecodeError::invalid("text is not UTF-8"));
    }
    return text;
}

void CompactWriter::varint(uint64_t value) {
    while (value >= 0x80) {
        // The cast keeps the low 7 bits plus the continuation bit. Example: 300 gives 0xac (44 |
        // 0x80), then 0x02.
        out_.push_back(static_cast<uint8_t>(value | 0x80));
        value >>= 7;
    }
    out_.push_back(static_cast<uint8_t>(value));
}

void CompactWriter::bytes(std::span<const uint8_t> b) {
    varint(b.size());
    fixed(b);
}

void CompactWriter::text(std::string_view t) {
    bytes(std::span(reinterpret_cast<const uint8_t*>(t.data()), t.size()));
}

bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<uint8_t>(text[i]);
        std::size_t extra = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xe0) == 0xc0) {
            extra = 1;
            cp = c & 0x1f;
        } else if ((c & 0xf0) == 0xe0) {
            extra = 2;
            cp = c & 0x0f;
        } else if ((c & 0xf8) == 0xf0) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The last byte of the sequence sits at i + extra, which must lie inside the text.
        if (i + extra >= text.size()) {
            return false;
        }
        for (std::size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<uint8_t>(text[i + k]);
            if ((cc & 0xc0) != 0x80) {
                return false;
            }
            cp = (cp << 6) | (cc & 0x3f);
        }
        // Refuses overlong forms by the smallest code point each length may carry: C0 80 decodes
        // to 0, below 0x80. It also refuses values above U+10FFFF and UTF-16 surrogates, such as
        // ED A0 80, which decodes to 0xD800.
        static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
            return false;
        }
        i += extra + 1;
    }
    return true;
}

// Each ill-formed UTF-8 sequence becomes U+FFFD (maximal subparts, as the
// Unicode standard recommends).
std::string utf8_lossy(std::string_view in) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(in.size());
    std::size_t i = 0;
    while (i < in.size()) {
        const auto b = static_cast<uint8_t>(in[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
            ++i;
            continue;
        }
        std::size_t need = 0;
        uint8_t lo = 0x80;
        uint8_t hi = 0xbf;
        // C0, C1 and F5-FF never start a sequence, so they fall to the else branch, like stray
        // continuation bytes, and become one U+FFFD each. The narrower second-byte bounds for E0,
        // ED, F0 and F4 catch overlongs, surrogates and code points above U+10FFFF at the earliest
        // byte.
        if (b >= 0xc2 && b <= 0xdf) {
            need = 1;
        } else if (b >= 0xe0 && b <= 0xef) {
            need = 2;
            lo = b == 0xe0 ? 0xa0 : 0x80;
            hi = b == 0xed ? 0x9f : 0xbf;
        } else if (b >= 0xf0 && b <= 0xf4) {
            need = 3;
            lo = b == 0xf0 ? 0x90 : 0x80;
            hi = b == 0xf4 ? 0x8f : 0xbf;
        } else {
            out += kReplacement;
            ++i;
            continue;
        }
        std::size_t k = 1;
        for (; k <= need && i + k < in.size(); ++k) {
            const auto c = static_cast<uint8_t>(in[i + k]);
            if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xbf)) {
                break;
            }
        }
        if (k == need + 1) {
            out.append(in.substr(i, need + 1));
        } else {
            out += kReplacement;
        }
        // On failure, k points at the first byte that did not fit, so the valid prefix is replaced
        // once and scanning resumes there. Example: E2 82 41 gives U+FFFD, then "A".
        i += k;
    }
    return out;
}

}  // namespace pellix
