/*
 * Formats reading failures and the fixed wording of the readers' messages. display() adds the text
 * position when there is one. The message builders fill in keys, lengths and expectations. The
 * found_* helpers name the offending value that invalid_type and invalid_value put first, writing
 * numbers through write_u128 and write_float_text and quoting strings with escapes.
 */
#include "app/records/read_error.hpp"

#include <fmt/format.h>

#include "app/records/json_writer.hpp"

namespace selvras::json {

std::string ReadError::display() const {
    // Tree failures carry no position, so their display text is the bare message; text failures
    // append the 1-based line and byte column.
    if (!position) {
        return message;
    }
    return fmt::format("{} at line {} column {}", message, position->line, position->column);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
    return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string invalid_length(std::uint64_t length, std::string_view expected) {
    return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string missing_field(std::string_view key) {
    return fmt::format("missing field `{}`", key);
}

std::string duplicate_field(std::string_view key) {
    return fmt::format("duplicate field `{}`", key);
}

std::string found_null() {
    return "null";
}

std::string found_boolean(bool value) {
    return value ? "boolean `true`" : "boolean `false`";
}

std::string found_integer(__int128 value) {
    std::string s = "integer `";
    if (value < 0) {
        s += '-';
        // Negating the minimum __int128 directly would overflow, so one is added before negating
        // and after the cast: for -5, -(-4) is 4 and 4 + 1 gives 5.
        write_u128(s, static_cast<u128>(-(value + 1)) + 1);
    } else {
        write_u128(s, static_cast<u128>(value));
    }
    s += '`';
    return s;
}

std::string found_float(double value) {
    std::string s = "floating point `";
    write_float_text(s, value);
    s += '`';
    return s;
}

std::string found_string(std::string_view text) {
    // Quotation marks and backslashes get a backslash. Control characters are
    // escaped too, so that a message stays on one line.
    std::string s = "string \"";
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                s += "\\\"";
                break;
            case '\\':
                s += "\\\\";
                break;
            case '\n':
                s += "\\n";
                break;
            case '\r':
                s += "\\r";
                break;
            case '\t':
                s += "\\t";
                break;
            case '\0':
                s += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    s += fmt::format("\\u{{{:x}}}", c);
                } else {
                    s += ch;
                }
        }
    }
    s += '"';
    return s;
}

std::string found_sequence() {
    return "sequence";
}

std::string found_map() {
    return "map";
}

}  // namespace selvras::json
