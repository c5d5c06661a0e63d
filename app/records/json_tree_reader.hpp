// Reads records from an IPC argument tree, and builds that tree from the
// call's JSON text.
//
// The tree is nlohmann::json as `parse_value_tree` builds it: an object keeps
// each key once (the last occurrence in the text wins) and yields its keys in
// byte order; a number without fraction or exponent within -2^63 ..= 2^64-1 is
// an integer, any other number a float. The reader follows the same cursor
// protocol as TextReader (json_text_reader.hpp) so that one record codec
// serves both; its failures carry no position.
//
// The reader keeps pointers into the tree; the tree must outlive it and stay
// unchanged. One thread.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/json_source.hpp"
#include "app/records/json_writer.hpp"
#include "app/records/read_error.hpp"

namespace selvras::json {

// Parses one JSON text (the payload of an IPC call) into a value tree.
// Refuses what is not JSON, strings that are not well-formed UTF-8, numbers
// too large for a 64-bit float, nesting deeper than kMaxDepth, and anything
// after the value (a NUL byte included); the failure carries the position in
// the text.
std::expected<nlohmann::json, ReadError> parse_value_tree(std::string_view text);

// How a value of the tree is named in "invalid type" and "invalid value".
std::string describe_found(const nlohmann::json& value);

class TreeReader {
public:
    explicit TreeReader(const nlohmann::json& root) : current_(&root) {}
    TreeReader(const TreeReader&) = delete;
    TreeReader& operator=(const TreeReader&) = delete;

    std::expected<Shape, ReadError> open(std::string_view expected);
    std::expected<void, ReadError> open_array(std::string_view expected);
    std::expected<bool, ReadError> next_key(std::string_view& key);
    std::expected<bool, ReadError> next_element();
    // A record's array may not hold more elements than the record has fields.
    std::expected<void, ReadError> finish_array();
    void close() { frames_.pop_back(); }

    std::expected<void, ReadError> skip() { return {}; }
    std::expected<bool, ReadError> take_null() { return current_->is_null(); }
    std::expected<std::string, ReadError> read_string(std::string_view expected);
    std::expected<bool, ReadError> read_bool(std::string_view expected);
    std::expected<Number, ReadError> read_number(std::string_view expected);
    // Through the tree a 128-bit field follows the plain unsigned rule: a
    // larger integer arrives as a float and fails as one.
    std::expected<u128, ReadError> read_u128(std::string_view expected);

    ReadError error_at_value(std::string message) const {
        return ReadError{std::move(message), {}};
    }
    ReadError error_at_key(std::string message) const { return ReadError{std::move(message), {}}; }
    ReadError error_at_close(std::string message) const {
        return ReadError{std::move(message), {}};
    }

private:
    struct Frame {
        const nlohmann::json* node;
        nlohmann::json::object_t::const_iterator next_member;
        std::size_t next_index = 0;
    };

    std::unexpected<ReadError> wrong_type(std::string_view expected) const;

    const nlohmann::json* current_;
    std::vector<Frame> frames_;
};

}  // namespace selvras::json
