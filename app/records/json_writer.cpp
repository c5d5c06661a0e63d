/*
 * Appends compact JSON for nulls, booleans, strings, integers and floats to a buffer the caller
 * owns. Strings are copied in runs of plain bytes. Control bytes, the quote and the backslash are
 * escaped, and bytes from 0x80 up are checked as UTF-8 sequences, with U+FFFD put in for each
 * ill-formed part. Floats take their shortest round-trip digits from std::to_chars in scientific
 * form and are laid out again in plain or exponent notation.
 */
#include "app/records/json_writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include "app/records/utf8.hpp"

namespace selvras::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that can be copied to the output as they stand: printable ASCII other
// than the quotation mark and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
    // Bytes 0x80 and up stay false and go the UTF-8 path. 0x7F counts as plain.
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x80; ++c) {
        plain[c] = c != '"' && c != '\\';
    }
    return plain;
}();

void write_escaped_byte(std::string& out, unsigned char c) {
    switch (c) {
        case '"':
            out += "\\\"";
            return;
        case '\\':
            out += "\\\\";
            return;
        case '\b':
            out += "\\b";
            return;
        case '\f':
            out += "\\f";
            return;
        case '\n':
            out += "\\n";
            return;
        case '\r':
            out += "\\r";
            return;
        case '\t':
            out += "\\t";
            return;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
    }
}

}  // namespace

void write_null(std::string& out) {
    out += "null";
}

void write_bool(std::string& out, bool value) {
    out += value ? "true" : "false";
}

void write_string(std::string& out, std::string_view text) {
    out += '"';
    std::size_t i = 0;
    const std::size_t n = text.size();
    while (i < n) {
        std::size_t run = i;
        while (run < n && kPlain[static_cast<unsigned char>(text[run])]) {
            ++run;
        }
        out.append(text.data() + i, run - i);
        i = run;
        if (i == n) {
            break;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            write_escaped_byte(out, c);
            ++i;
            continue;
        }
        // A positive result is copied whole. Otherwise its magnitude is the count of bytes that
        // one U+FFFD replaces.
        const int len = utf8_sequence(text.substr(i));
        if (len > 0) {
            out.append(text.data() + i, static_cast<std::size_t>(len));
            i += static_cast<std::size_t>(len);
        } else {
            out += "\xEF\xBF\xBD";
            i += static_cast<std::size_t>(-len);
        }
    }
    out += '"';
}

void write_u64(std::string& out, std::uint64_t value) {
    // Twenty bytes hold the longest 64-bit text, both 18446744073709551615 and
    // -9223372036854775808.
    char buf[20];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void write_i64(std::string& out, std::int64_t value) {
    char buf[20];
    const auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, r.ptr);
}

void write_u128(std::string& out, u128 value) {
    // Digits are produced from the lowest up, filling the buffer from its end. 2^128-1 has 39
    // digits, so 40 bytes suffice.
    char buf[40];
    char* p = buf + sizeof buf;
    do {
        *--p = static_cast<char>('0' + static_cast<int>(value % 10));
        value /= 10;
    } while (value != 0);
    out.append(p, buf + sizeof buf);
}

std::string u128_text(u128 value) {
    std::string s;
    write_u128(s, value);
    return s;
}

void write_float_text(std::string& out, double value) {
    if (std::isnan(value)) {
        out += "NaN";
        return;
    }
    if (std::isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return;
    }
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    // The shortest round-trip digits come from to_chars in scientific form
    // ("d.ddde+XX"); the layout around them is ours.
    char sci[32];
    const auto r = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* p = sci;
    if (*p == '-') {
        out += '-';
        ++p;
    }
    char digits[20];
    int length = 0;
    // At most 17 significant digits come out for a double, so `digits` cannot overflow.
    for (; *p != 'e'; ++p) {
        if (*p != '.') {
            digits[length++] = *p;
        }
    }
    int exponent = 0;
    // The leading '+' is skipped because from_chars does not accept one.
    std::from_chars(p + 1 + (p[1] == '+'), r.ptr, exponent);
    // The value is 0.d1d2...dn times 10^point; `zeros` is how many zeros
    // follow the digits before the decimal point (negative: the point falls
    // inside or before them).
    const int point = exponent + 1;
    const int zeros = point - length;
    // Traces: 128.0 is "1.28e+02", so digits "128", point 3 and zeros 0 give "128.0". For 3600.0,
    // digits "36" and point 4 give "3600.0". For 95.5, digits "955" and point 2 give "95.5". For
    // 1.5e-5, point -4 gives "0.000015". For 1e-6, point -5, and for 1e16, point 17, both fall to
    // exponent notation.
    if (zeros >= 0 && point <= 16) {
        out.append(digits, static_cast<std::size_t>(length));
        out.append(static_cast<std::size_t>(zeros), '0');
        out += ".0";
    } else if (point > 0 && point <= 16) {
        out.append(digits, static_cast<std::size_t>(point));
        out += '.';
        out.append(digits + point, static_cast<std::size_t>(length - point));
    } else if (point > -5 && point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out.append(digits, static_cast<std::size_t>(length));
    } else {
        out += digits[0];
        if (length > 1) {
            out += '.';
            out.append(digits + 1, static_cast<std::size_t>(length - 1));
        }
        out += 'e';
        write_i64(out, point - 1);
    }
}

std::string float_text(double value) {
    std::string s;
    write_float_text(s, value);
    return s;
}

// Non-finite values have no JSON number, so they are written as null.
void write_f64(std::string& out, double value) {
    if (!std::isfinite(value)) {
        write_null(out);
        return;
    }
    write_float_text(out, value);
}

}  // namespace selvras::json
