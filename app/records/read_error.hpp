// The failure of reading a record, and the message texts it is worded with.
//
// A read stops at its first failure and gives one message. Read from JSON text
// the failure also knows where in the text it arose; read from an IPC argument
// tree it does not. `display()` is the text the callers hand on (the command
// table wraps it in its argument-error text; the manifest loader answers it).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace selvras::json {

// 1-based line and 1-based column, the column counted in bytes.
struct TextPosition {
    std::uint64_t line = 1;
    std::uint64_t column = 1;
    bool operator==(const TextPosition&) const = default;
};

struct ReadError {
    std::string message;
    std::optional<TextPosition> position;

    // The message, followed by " at line L column C" when it came from text.
    std::string display() const;
    bool operator==(const ReadError&) const = default;
};

// Message templates of the reading rules.
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(std::uint64_t length, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);

// How a found value is named inside "invalid type" and "invalid value".
std::string found_null();
std::string found_boolean(bool value);
std::string found_integer(__int128 value);
std::string found_float(double value);
std::string found_string(std::string_view text);
std::string found_sequence();
std::string found_map();

}  // namespace selvras::json
