// Reads records from JSON text: the answers of outside services and the
// library manifest files.
//
// A pull reader over one text, driven by the record codec (json_codec.hpp):
// it hands out an object's keys in the order of the text, reads exactly the
// value a field asks for, and places every failure at a line and column. Its
// own syntax checks are those of JSON (RFC 8259): strings must be well-formed
// UTF-8 without raw control characters, escapes and surrogate pairs must be
// complete, numbers follow the JSON grammar, and arrays and objects may nest
// kMaxDepth deep.
//
// The reader keeps a view of the text; the text must outlive it. One thread.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/json_source.hpp"
#include "app/records/json_writer.hpp"
#include "app/records/read_error.hpp"

namespace selvras::json {

class TextReader {
public:
    explicit TextReader(std::string_view text) : text_(text) {}
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    // Enters the object or array that starts here; any other value fails with
    // "invalid type" naming `expected`.
    std::expected<Shape, ReadError> open(std::string_view expected);
    // Enters the array that starts here; anything else fails as above.
    std::expected<void, ReadError> open_array(std::string_view expected);
    // Next key of the object entered last, unescaped into `key` (valid until
    // the next call); false when the object ends.
    std::expected<bool, ReadError> next_key(std::string_view& key);
    // Moves to the next element of the array entered last; false when it ends.
    std::expected<bool, ReadError> next_element();
    // Ends a record's array after its last field: more elements are trailing
    // characters.
    std::expected<void, ReadError> finish_array();
    // Leaves the object or array entered last (after it ended).
    void close() { frames_.pop_back(); }

    // Reads past the value here, whatever it is, checking that it is JSON.
    std::expected<void, ReadError> skip();
    // True, having read it, when the value here is null.
    std::expected<bool, ReadError> take_null();
    std::expected<std::string, ReadError> read_string(std::string_view expected);
    std::expected<bool, ReadError> read_bool(std::string_view expected);
    std::expected<Number, ReadError> read_number(std::string_view expected);
    // Plain digits up to 2^128-1: a minus sign or a larger value is "number
    // out of range"; anything but digits, or a leading zero before another
    // digit, is "invalid number". A fraction or exponent is left unread.
    std::expected<u128, ReadError> read_u128(std::string_view expected);

    // After the one top-level value: only whitespace may follow.
    std::expected<void, ReadError> finish();

    // Failures placed at the value being read, at the key just read, or at the
    // bracket that just ended an object or array.
    ReadError error_at_value(std::string message) const;
    ReadError error_at_key(std::string message) const;
    ReadError error_at_close(std::string message) const;

private:
    struct Frame {
        bool first = true;
    };

    bool at_end() const { return pos_ >= text_.size(); }
    char peek() const { return text_[pos_]; }
    void skip_whitespace();
    ReadError error_at(std::size_t index, std::string message) const;
    // A syntax failure at the current byte (or at the end of the text).
    std::unexpected<ReadError> syntax(std::string message) const;

    std::expected<void, ReadError> enter(std::size_t extra_depth);
    std::expected<void, ReadError> parse_literal(std::string_view word);
    std::expected<void, ReadError> parse_string(std::string& out);
    std::expected<char32_t, ReadError> parse_hex4();
    std::expected<Number, ReadError> parse_number();
    std::expected<void, ReadError> skip_value(std::size_t depth);
    // "invalid type" for the value here, or the syntax failure met naming it.
    std::unexpected<ReadError> wrong_type(std::string_view expected);

    std::string_view text_;
    std::size_t pos_ = 0;
    std::size_t value_start_ = 0;
    std::size_t key_start_ = 0;
    std::size_t close_pos_ = 0;
    std::vector<Frame> frames_;
    std::string key_;
};

}  // namespace selvras::json
