/*
 * Checks, decodes, encodes, repairs and trims UTF-8 text. utf8_sequence is the core: is_valid_utf8
 * and lossy_utf8 both walk a text by the lengths it returns, taking ASCII bytes directly.
 * decode_utf8 and trim_white_space expect text that already passed that check and validate nothing
 * themselves.
 */
#include "app/records/utf8.hpp"

#include <string>

namespace selvras::json {

int utf8_sequence(std::string_view bytes) noexcept {
    const auto b0 = static_cast<unsigned char>(bytes[0]);
    if (b0 < 0x80) {
        return 1;
    }
    // The ranges of Unicode's table of well-formed byte sequences: the lead
    // byte fixes the length and the allowed range of the second byte; every
    // later byte is 80..BF.
    int length;
    // Only the first continuation byte can have a narrowed range; the loop resets both bounds to
    // 80..BF after checking it.
    unsigned char low = 0x80, high = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) {
            low = 0xA0;
        } else if (b0 == 0xED) {
            high = 0x9F;  // U+D800..U+DFFF are surrogates, never characters
        }
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) {
            low = 0x90;
        } else if (b0 == 0xF4) {
            high = 0x8F;  // nothing above U+10FFFF
        }
    } else {
        // C0, C1, F5..FF and stray continuation bytes 80..BF can start no sequence, so the maximal
        // subpart is that single byte.
        return -1;
    }
    for (int i = 1; i < length; ++i) {
        if (static_cast<std::size_t>(i) >= bytes.size()) {
            // The bytes seen so far are still a valid prefix. For E2 82 at the end of the text, i
            // reaches 2, so both bytes form one subpart and the result is -2.
            return -i;
        }
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < low || b > high) {
            return -i;
        }
        low = 0x80;
        high = 0xBF;
    }
    return length;
}

bool is_valid_utf8(std::string_view text) noexcept {
    std::size_t i = 0;
    while (i < text.size()) {
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        const int n = utf8_sequence(text.substr(i));
        if (n < 0) {
            return false;
        }
        i += static_cast<std::size_t>(n);
    }
    return true;
}

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::pair<char32_t, std::size_t> decode_utf8(std::string_view text) noexcept {
    const auto b0 = static_cast<unsigned char>(text[0]);
    if (b0 < 0x80) return {b0, 1};
    std::size_t length = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : 2;
    // 0x7F >> length keeps the lead byte's payload bits: 1F for two bytes, 0F for three, 07 for
    // four. For C3 B1 this gives 3, then (3 << 6) | 31 = F1.
    char32_t scalar = b0 & (0x7F >> length);
    for (std::size_t i = 1; i < length && i < text.size(); ++i) {
        scalar = (scalar << 6) | (static_cast<unsigned char>(text[i]) & 0x3F);
    }
    return {scalar, length};
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // The reservation is only a hint, since each replaced byte can grow to the three bytes of
    // U+FFFD.
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        std::size_t ascii = i;
        while (ascii < bytes.size() && static_cast<unsigned char>(bytes[ascii]) < 0x80) ++ascii;
        out.append(bytes.substr(i, ascii - i));
        i = ascii;
        if (i == bytes.size()) break;
        const int n = utf8_sequence(bytes.substr(i));
        if (n > 0) {
            out.append(bytes.substr(i, static_cast<std::size_t>(n)));
            i += static_cast<std::size_t>(n);
        } else {
            out.append("\xEF\xBF\xBD");
            // n is never zero, so every ill-formed subpart advances the walk by at least one byte.
            // ED A0 80 gives three replacements, because after ED only 80..9F is allowed.
            i += static_cast<std::size_t>(-n);
        }
    }
    return out;
}

bool is_white_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) noexcept {
    while (!text.empty()) {
        auto [scalar, length] = decode_utf8(text);
        if (!is_white_space(scalar)) break;
        text.remove_prefix(length);
    }
    // A character may end in a continuation byte, so the scan steps back over 10xxxxxx bytes to
    // its lead byte before decoding; start stops at 0 when one character is left.
    while (!text.empty()) {
        // Step back to the start of the last character.
        std::size_t start = text.size() - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        auto [scalar, length] = decode_utf8(text.substr(start));
        if (!is_white_space(scalar)) break;
        text.remove_suffix(text.size() - start);
    }
    return text;
}

}  // namespace selvras::json
