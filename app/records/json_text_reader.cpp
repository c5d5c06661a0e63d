/*
 * Reads JSON text in place, one value at a time, for callers that pull keys, elements and scalars
 * in order instead of building a tree. pos_ walks text_, and frames_ holds one Frame per array or
 * object opened by open or open_array; its first flag tells next_key and next_element whether a
 * comma is due. The size of frames_, plus the nesting inside a skipped value, is what enter checks
 * against kMaxDepth. value_start_, key_start_ and close_pos_ remember where the latest value, key
 * and closing bracket began, so errors can be placed there afterwards.
 */
#include "app/records/json_text_reader.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <system_error>

#include "app/records/utf8.hpp"

namespace selvras::json {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Returns the value of one hexadecimal digit in either case, or -1 for any other character, which
// parse_hex4 reports as an invalid escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The integer class covers both signed and unsigned 64-bit values, from -2^63 up to 2^64-1, held
// in 128 bits so both ends and their negation fit.
constexpr __int128 kMaxInteger = static_cast<__int128>(std::numeric_limits<std::uint64_t>::max());
constexpr __int128 kMinInteger = static_cast<__int128>(std::numeric_limits<std::int64_t>::min());

}  // namespace

// Only the four JSON whitespace bytes are skipped; a byte order mark or a comment stays in place
// and later fails as an unexpected value.
void TextReader::skip_whitespace() {
    while (pos_ < text_.size()) {
        const char c = text_[pos_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
            break;
        }
        ++pos_;
    }
}

ReadError TextReader::error_at(std::size_t index, std::string message) const {
    index = std::min(index, text_.size());
    const std::string_view before = text_.substr(0, index);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    TextPosition position;
    position.line = 1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
    position.column = 1 + (index - line_start);
    return ReadError{std::move(message), position};
}

std::unexpected<ReadError> TextReader::syntax(std::string message) const {
    return std::unexpected(error_at(pos_, std::move(message)));
}

// value_start_, key_start_ and close_pos_ are saved while reading, so a caller that finds a wrong
// type or a bad key later can still blame the right place.
ReadError TextReader::error_at_value(std::string message) const {
    return error_at(value_start_, std::move(message));
}

ReadError TextReader::error_at_key(std::string message) const {
    return error_at(key_start_, std::move(message));
}

ReadError TextReader::error_at_close(std::string message) const {
    return error_at(close_pos_, std::move(message));
}

// The container about to open would be level frames_.size() + extra_depth + 1, so at most
// kMaxDepth levels are ever open. For example, with three frames open, skip_value at depth 124
// opens level 128 and is allowed; at depth 125 it is refused.
std::expected<void, ReadError> TextReader::enter(std::size_t extra_depth) {
    if (frames_.size() + extra_depth >= kMaxDepth) {
        return syntax("recursion limit exceeded");
    }
    return {};
}

// Any value other than an object or an array goes to wrong_type, which reads it in order to name
// what was found.
std::expected<Shape, ReadError> TextReader::open(std::string_view expected) {
    skip_whitespace();
    value_start_ = pos_;
    if (!at_end() && (peek() == '{' || peek() == '[')) {
        if (auto ok = enter(0); !ok) {
            return std::unexpected(ok.error());
        }
        const Shape shape = peek() == '{' ? Shape::object : Shape::array;
        ++pos_;
        // next_key and next_element read this frame's first flag to know whether a comma must come
        // before the next member.
        frames_.push_back(Frame{});
        return shape;
    }
    return wrong_type(expected);
}

std::expected<void, ReadError> TextReader::open_array(std::string_view expected) {
    skip_whitespace();
    value_start_ = pos_;
    if (!at_end() && peek() == '[') {
        if (auto ok = enter(0); !ok) {
            return ok;
        }
        ++pos_;
        frames_.push_back(Frame{});
        return {};
    }
    return wrong_type(expected);
}

// Returns false after consuming a '}' and recording its offset, or true with pos_ at the value and
// key viewing the member key_. That view lasts only until key_ is rewritten, which skip_value does
// for every string it skips.
std::expected<bool, ReadError> TextReader::next_key(std::string_view& key) {
    Frame& frame = frames_.back();
    skip_whitespace();
    if (at_end()) {
        return syntax("EOF while parsing an object");
    }
    // Before the first member no comma is due, and a '}' closes an empty object.
    if (frame.first) {
        frame.first = false;
        if (peek() == '}') {
            close_pos_ = pos_++;
            return false;
        }
    } else if (peek() == '}') {
        close_pos_ = pos_++;
        return false;
    } else if (peek() == ',') {
        ++pos_;
        skip_whitespace();
        if (at_end()) {
            return syntax("EOF while parsing an object");
        }
        if (peek() == '}') {
            return syntax("trailing comma");
        }
    } else {
        return syntax("expected `,` or `}`");
    }
    if (peek() != '"') {
        return syntax("key must be a string");
    }
    key_start_ = pos_;
    key_.clear();
    if (auto ok = parse_string(key_); !ok) {
        return std::unexpected(ok.error());
    }
    skip_whitespace();
    if (at_end()) {
        return syntax("EOF while parsing an object");
    }
    if (peek() != ':') {
        return syntax("expected `:`");
    }
    ++pos_;
    skip_whitespace();
    // The value's start is taken after the colon and whitespace, so a type error points at the
    // value itself.
    value_start_ = pos_;
    key = key_;
    return true;
}

std::expected<bool, ReadError> TextReader::next_element() {
    Frame& frame = frames_.back();
    skip_whitespace();
    if (at_end()) {
        return syntax("EOF while parsing a list");
    }
    // A ']' is accepted in any state here, because a ']' directly after a comma is already refused
    // as a trailing comma in the comma branch.
    if (peek() == ']') {
        close_pos_ = pos_++;
        frame.first = false;
        return false;
    }
    if (frame.first) {
        frame.first = false;
    } else if (peek() == ',') {
        ++pos_;
        skip_whitespace();
        if (!at_end() && peek() == ']') {
            return syntax("trailing comma");
        }
    } else {
        return syntax("expected `,` or `]`");
    }
    // After a comma at the end of input, true is still returned; reading the element then reports
    // the EOF.
    value_start_ = pos_;
    return true;
}

// Accepts only a closing bracket where a further element could begin. Any other element is
// "trailing characters" at its first byte, and a comma followed by ']' is a trailing comma.
std::expected<void, ReadError> TextReader::finish_array() {
    skip_whitespace();
    if (at_end()) {
        return syntax("EOF while parsing a list");
    }
    if (peek() == ']') {
        close_pos_ = pos_++;
        return {};
    }
    if (peek() == ',') {
        ++pos_;
        skip_whitespace();
        if (!at_end() && peek() == ']') {
            return syntax("trailing comma");
        }
    }
    return syntax("trailing characters");
}

// Only whitespace may follow the value; anything else, a NUL included, is "trailing characters".
std::expected<void, ReadError> TextReader::finish() {
    skip_whitespace();
    if (!at_end()) {
        return syntax("trailing characters");
    }
    return {};
}

// Compares byte by byte, so the error falls on the first byte that differs: "tru" ends in EOF at
// column 4, and "trUe" is an invalid literal at column 3.
std::expected<void, ReadError> TextReader::parse_literal(std::string_view word) {
    for (const char expected : word) {
        if (at_end()) {
            return syntax("EOF while parsing a value");
        }
        if (peek() != expected) {
            return syntax("invalid literal");
        }
        ++pos_;
    }
    return {};
}

std::expected<char32_t, ReadError> TextReader::parse_hex4() {
    char32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        if (at_end()) {
            return syntax("EOF while parsing a string");
        }
        const int digit = hex_value(peek());
        if (digit < 0) {
            return syntax("invalid escape");
        }
        value = value * 16 + static_cast<char32_t>(digit);
        ++pos_;
    }
    return value;
}

// Expects pos_ on the opening quote, appends the decoded text to out without clearing it, and
// leaves pos_ just past the closing quote.
std::expected<void, ReadError> TextReader::parse_string(std::string& out) {
    ++pos_;  // the opening quotation mark
    for (;;) {
        // Plain ASCII runs are copied in one append; the scan stops only at a quote, a backslash,
        // a control byte or a byte of 0x80 or more.
        const std::size_t run_start = pos_;
        while (pos_ < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) {
                break;
            }
            ++pos_;
        }
        out.append(text_.data() + run_start, pos_ - run_start);
        if (at_end()) {
            return syntax("EOF while parsing a string");
        }
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"') {
            ++pos_;
            return {};
        }
        if (c < 0x20) {
            return syntax("control character (\\u0000-\\u001F) found while parsing a string");
        }
        if (c >= 0x80) {
            // A byte of 0x80 or more must start a whole valid sequence as judged by utf8_sequence,
            // and that sequence is copied unchanged; otherwise the error points at its first byte.
            const int len = utf8_sequence(text_.substr(pos_));
            if (len < 0) {
                return syntax("invalid UTF-8 in string");
            }
            out.append(text_.data() + pos_, static_cast<std::size_t>(len));
            pos_ += static_cast<std::size_t>(len);
            continue;
        }
        // A backslash escape.
        ++pos_;
        if (at_end()) {
            return syntax("EOF while parsing a string");
        }
        const char e = peek();
        ++pos_;
        switch (e) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case '/':
                out += '/';
                break;
            case 'b':
                out += '\b';
                break;
            case 'f':
                out += '\f';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            case 't':
                out += '\t';
                break;
            case 'u': {
                const std::size_t escape_start = pos_ - 2;
                auto unit = parse_hex4();
                if (!unit) {
                    return std::unexpected(unit.error());
                }
                char32_t scalar = *unit;
                if (scalar >= 0xDC00 && scalar <= 0xDFFF) {
                    return std::unexpected(
                        error_at(escape_start, "lone trailing surrogate in hex escape"));
                }
                if (scalar >= 0xD800 && scalar <= 0xDBFF) {
                    if (text_.substr(pos_, 2) != "\\u") {
                        return std::unexpected(
                            error_at(escape_start, "lone leading surrogate in hex escape"));
                    }
                    pos_ += 2;
                    auto low = parse_hex4();
                    if (!low) {
                        return std::unexpected(low.error());
                    }
                    if (*low < 0xDC00 || *low > 0xDFFF) {
                        return std::unexpected(
                            error_at(escape_start, "lone leading surrogate in hex escape"));
                    }
                    scalar = 0x10000 + ((scalar - 0xD800) << 10) + (*low - 0xDC00);
                }
                append_utf8(out, scalar);
                break;
            }
            default:
                // Stepping back makes the error point at the escape letter, so in "a\x" the error
                // falls on the x at column 4.
                --pos_;
                return syntax("invalid escape");
        }
    }
}

// Checks the JSON number grammar first, then classifies. A text without a fraction or exponent
// that fits the integer range becomes an integer; anything else becomes a double from
// std::from_chars. Callers make sure the first byte is '-' or a digit.
std::expected<Number, ReadError> TextReader::parse_number() {
    const std::size_t start = pos_;
    const bool negative = peek() == '-';
    if (negative) {
        ++pos_;
    }
    if (at_end()) {
        return syntax("EOF while parsing a value");
    }
    const std::size_t int_start = pos_;
    // A leading zero may not be followed by more digits, so "01" is refused at column 2 while
    // "0.5" is read.
    if (peek() == '0') {
        ++pos_;
        if (!at_end() && is_digit(peek())) {
            return syntax("invalid number");
        }
    } else if (is_digit(peek())) {
        while (!at_end() && is_digit(peek())) {
            ++pos_;
        }
    } else {
        return syntax("invalid number");
    }
    const std::size_t int_end = pos_;
    bool is_float = false;
    if (!at_end() && peek() == '.') {
        is_float = true;
        ++pos_;
        if (at_end() || !is_digit(peek())) {
            return syntax("invalid number");
        }
        while (!at_end() && is_digit(peek())) {
            ++pos_;
        }
    }
    std::size_t exp_digits = 0;
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
        is_float = true;
        ++pos_;
        if (!at_end() && (peek() == '+' || peek() == '-')) {
            ++pos_;
        }
        if (at_end() || !is_digit(peek())) {
            return syntax("invalid number");
        }
        // Holds the offset of the first exponent digit. It is never 0 when an exponent exists,
        // since at least the 'e' comes before it, so 0 marks "no exponent".
        exp_digits = pos_;
        while (!at_end() && is_digit(peek())) {
            ++pos_;
        }
    }

    Number number;
    // 20 digits hold every integer of the range and do not overflow 128 bits.
    if (!is_float && int_end - int_start <= 20) {
        // Longer digit strings skip this loop: with no leading zero they are at least 10^20,
        // beyond 2^64-1, so they become floats.
        __int128 magnitude = 0;
        for (std::size_t i = int_start; i < int_end; ++i) {
            magnitude = magnitude * 10 + (text_[i] - '0');
        }
        const __int128 value = negative ? -magnitude : magnitude;
        if (value >= kMinInteger && value <= kMaxInteger) {
            number.integer = value;
            return number;
        }
    }
    number.is_integer = false;
    const auto r = std::from_chars(text_.data() + start, text_.data() + pos_, number.floating);
    if (r.ec == std::errc::result_out_of_range) {
        // Too large a magnitude is refused; too small a one rounds to zero.
        // The decimal exponent of the first significant digit decides which.
        long long power = 0;
        // For "1e400" the first significant digit is in the units place, so power is 0, and 0 +
        // 400 > 0 means overflow. "1e-400" sums to -400 and rounds to zero.
        bool found = false;
        for (std::size_t i = int_start; i < int_end && !found; ++i) {
            if (text_[i] != '0') {
                power = static_cast<long long>(int_end - i) - 1;
                found = true;
            }
        }
        // When no integer digit is significant, the fraction's first non-zero digit sets a
        // negative power: the k-th digit after the point gives -k.
        for (std::size_t i = int_end + 1; !found && i < pos_ && is_digit(text_[i]); ++i) {
            if (text_[i] != '0') {
                power = -static_cast<long long>(i - int_end);
                found = true;
            }
        }
        long long exponent = 0;
        if (exp_digits != 0) {
            for (std::size_t i = exp_digits; i < pos_; ++i) {
                // The exponent is capped at 10^9 so a long run of exponent digits cannot overflow
                // long long; the cap is still far beyond any exponent that changes the outcome.
                exponent = std::min(exponent * 10 + (text_[i] - '0'), 1'000'000'000LL);
            }
            if (text_[exp_digits - 1] == '-') {
                exponent = -exponent;
            }
        }
        if (power + exponent > 0) {
            return std::unexpected(error_at(start, "number out of range"));
        }
        number.floating = negative ? -0.0 : 0.0;
    } else if (r.ec != std::errc{} || r.ptr != text_.data() + pos_) {
        return std::unexpected(error_at(start, "invalid number"));
    }
    return number;
}

// Reads the unexpected value far enough to describe it, then reports invalid_type at its start; a
// syntax error inside the value takes precedence. Containers are named by their opening bracket
// alone and are not read.
std::unexpected<ReadError> TextReader::wrong_type(std::string_view expected) {
    skip_whitespace();
    value_start_ = pos_;
    if (at_end()) {
        return syntax("EOF while parsing a value");
    }
    std::string found;
    switch (peek()) {
        case 'n':
            if (auto ok = parse_literal("null"); !ok) {
                return std::unexpected(ok.error());
            }
            found = found_null();
            break;
        case 't':
        case 'f': {
            const bool value = peek() == 't';
            if (auto ok = parse_literal(value ? "true" : "false"); !ok) {
                return std::unexpected(ok.error());
            }
            found = found_boolean(value);
            break;
        }
        case '"': {
            std::string text;
            if (auto ok = parse_string(text); !ok) {
                return std::unexpected(ok.error());
            }
            found = found_string(text);
            break;
        }
        case '[':
            found = found_sequence();
            break;
        case '{':
            found = found_map();
            break;
        default:
            if (peek() == '-' || is_digit(peek())) {
                auto number = parse_number();
                if (!number) {
                    return std::unexpected(number.error());
                }
                found = number->is_integer ? found_integer(number->integer)
                                           : found_float(number->floating);
            } else {
                return syntax("expected value");
            }
    }
    return std::unexpected(error_at_value(invalid_type(found, expected)));
}

// Skipping starts at depth 0, so only the frames already open and the containers inside the
// skipped value count toward kMaxDepth.
std::expected<void, ReadError> TextReader::skip() {
    skip_whitespace();
    value_start_ = pos_;
    return skip_value(0);
}

// Every container passes enter before recursing, so recursion stops within kMaxDepth levels even
// for a million opening brackets.
std::expected<void, ReadError> TextReader::skip_value(std::size_t depth) {
    skip_whitespace();
    if (at_end()) {
        return syntax("EOF while parsing a value");
    }
    const char c = peek();
    switch (c) {
        case 'n':
            return parse_literal("null");
        case 't':
            return parse_literal("true");
        case 'f':
            return parse_literal("false");
        case '"': {
            // Strings are decoded into the scratch key_ only to be discarded, which also ends the
            // life of any key view handed out by next_key.
            key_.clear();
            return parse_string(key_);
        }
        case '[':
        case '{': {
            if (auto ok = enter(depth); !ok) {
                return ok;
            }
            const bool object = c == '{';
            const char close = object ? '}' : ']';
            const char* eof = object ? "EOF while parsing an object" : "EOF while parsing a list";
            ++pos_;
            skip_whitespace();
            if (!at_end() && peek() == close) {
                ++pos_;
                return {};
            }
            for (;;) {
                if (object) {
                    skip_whitespace();
                    if (at_end()) {
                        return syntax(eof);
                    }
                    if (peek() != '"') {
                        return syntax("key must be a string");
                    }
                    key_.clear();
                    if (auto ok = parse_string(key_); !ok) {
                        return ok;
                    }
                    skip_whitespace();
                    if (at_end()) {
                        return syntax(eof);
                    }
                    if (peek() != ':') {
                        return syntax("expected `:`");
                    }
                    ++pos_;
                }
                if (auto ok = skip_value(depth + 1); !ok) {
                    return ok;
                }
                skip_whitespace();
                if (at_end()) {
                    return syntax(eof);
                }
                if (peek() == close) {
                    ++pos_;
                    return {};
                }
                if (peek() != ',') {
                    return syntax(object ? "expected `,` or `}`" : "expected `,` or `]`");
                }
                ++pos_;
                skip_whitespace();
                if (!at_end() && peek() == close) {
                    return syntax("trailing comma");
                }
            }
        }
        default:
            if (c == '-' || is_digit(c)) {
                auto number = parse_number();
                if (!number) {
                    return std::unexpected(number.error());
                }
                return {};
            }
            return syntax("expected value");
    }
}

// Returns false without consuming anything when the next byte is not 'n', leaving the value for
// another read; an 'n' that does not spell null is a syntax error.
std::expected<bool, ReadError> TextReader::take_null() {
    skip_whitespace();
    value_start_ = pos_;
    if (at_end() || peek() != 'n') {
        return false;
    }
    if (auto ok = parse_literal("null"); !ok) {
        return std::unexpected(ok.error());
    }
    return true;
}

std::expected<std::string, ReadError> TextReader::read_string(std::string_view expected) {
    skip_whitespace();
    value_start_ = pos_;
    if (at_end() || peek() != '"') {
        return wrong_type(expected);
    }
    std::string out;
    if (auto ok = parse_string(out); !ok) {
        return std::unexpected(ok.error());
    }
    return out;
}

std::expected<bool, ReadError> TextReader::read_bool(std::string_view expected) {
    skip_whitespace();
    value_start_ = pos_;
    if (at_end() || (peek() != 't' && peek() != 'f')) {
        return wrong_type(expected);
    }
    const bool value = peek() == 't';
    if (auto ok = parse_literal(value ? "true" : "false"); !ok) {
        return std::unexpected(ok.error());
    }
    return value;
}

std::expected<Number, ReadError> TextReader::read_number(std::string_view expected) {
    skip_whitespace();
    value_start_ = pos_;
    if (at_end() || (peek() != '-' && !is_digit(peek()))) {
        return wrong_type(expected);
    }
    return parse_number();
}

// Reads an unsigned 128-bit integer with its own digit loop and no float fallback; a fraction or
// exponent after the digits is left unread.
std::expected<u128, ReadError> TextReader::read_u128(std::string_view) {
    skip_whitespace();
    value_start_ = pos_;
    if (at_end()) {
        return syntax("EOF while parsing a value");
    }
    if (peek() == '-') {
        return syntax("number out of range");
    }
    if (!is_digit(peek())) {
        return syntax("invalid number");
    }
    if (peek() == '0') {
        ++pos_;
        if (!at_end() && is_digit(peek())) {
            return syntax("invalid number");
        }
        return u128{0};
    }
    constexpr u128 kMax = ~u128{0};
    u128 value = 0;
    bool overflow = false;
    while (!at_end() && is_digit(peek())) {
        const auto digit = static_cast<unsigned>(peek() - '0');
        // value * 10 + digit stays within 128 bits exactly when value <= (kMax - digit) / 10. Once
        // that fails, the remaining digits are still consumed, and the error names the number's
        // start.
        if (value > (kMax - digit) / 10) {
            overflow = true;
        } else {
            value = value * 10 + digit;
        }
        ++pos_;
    }
    if (overflow) {
        return std::unexpected(error_at_value("number out of range"));
    }
    return value;
}

}  // namespace selvras::json
