/*
 * Parses one JSON text into an nlohmann::json tree through the library's SAX callbacks, then lets
 * the record codec walk that tree with the same cursor calls the text reader offers. TreeBuilder
 * keeps a stack of pointers to the open containers and places each reported value at the root, at
 * the end of the innermost array, or into the object member that the last key created. It stops
 * the parse by returning false after storing a ReadError. For failures it raises itself, the
 * position is found by rescanning the text with offset_of. TreeReader keeps a frame per entered
 * container, with its node and the next member or index, and moves `current_` onto each child in
 * turn.
 */
#include "app/records/json_tree_reader.hpp"

#include <algorithm>
#include <cmath>

namespace selvras::json {

namespace {

TextPosition position_in(std::string_view text, std::size_t index) {
    index = std::min(index, text.size());
    const std::string_view before = text.substr(0, index);
    const std::size_t last_newline = before.rfind('\n');
    const std::size_t line_start = last_newline == std::string_view::npos ? 0 : last_newline + 1;
    return TextPosition{
        1 + static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n')),
        1 + (index - line_start)};
}

// Where in `text` the parser met the failure that the builder reported:
// the container opening that went past the depth limit, or the `ordinal`-th
// number (1-based). The text up to there was well-formed (the parser
// reported every value before it), so a scan that only tells strings from
// the rest finds the same place.
enum class Excess { depth, number };

// Depth counts brackets outside strings; a number counts once at its first byte. Returns the
// text's size when the sought place is never met.
std::size_t offset_of(std::string_view text, Excess what, std::size_t ordinal) {
    std::size_t depth = 0;
    std::size_t numbers = 0;
    bool in_string = false;
    bool in_number = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            // Skipping the escaped byte keeps an escaped quote from ending the string.
            if (c == '\\') ++i;
            else if (c == '"') in_string = false;
            continue;
        }
        const bool number_char = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
        // Once inside a number, signs, dots and exponent letters belong to it, so "1e+5" counts
        // once. Letters of true and false never start a number.
        if (in_number && number_char) continue;
        in_number = false;
        if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            // The first bracket to push depth past kMaxDepth is the one open() refused, since the
            // builder admits exactly kMaxDepth open containers.
            if (++depth > kMaxDepth && what == Excess::depth) return i;
        } else if (c == ']' || c == '}') {
            --depth;
        } else if ((c >= '0' && c <= '9') || c == '-') {
            in_number = true;
            if (++numbers == ordinal && what == Excess::number) return i;
        }
    }
    return text.size();
}

// Builds the tree from the library's SAX events, so that nesting is bounded
// before anything deep is built and every float is checked.
class TreeBuilder final : public nlohmann::json_sax<nlohmann::json> {
public:
    explicit TreeBuilder(std::string_view text) : text_(text) {}

    nlohmann::json& root() { return root_; }
    std::optional<ReadError>& error() { return error_; }

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t value) override {
        ++numbers_;
        return put(value);
    }
    bool number_unsigned(number_unsigned_t value) override {
        ++numbers_;
        return put(value);
    }
    // `numbers_` is raised first, so it already holds this number's 1-based ordinal when the
    // failure is placed.
    bool number_float(number_float_t value, const string_t&) override {
        ++numbers_;
        if (!std::isfinite(value)) {
            return fail("number out of range", offset_of(text_, Excess::number, numbers_));
        }
        return put(value);
    }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t&) override { return fail("unexpected binary value"); }
    bool start_object(std::size_t) override {
        return open(nlohmann::json(nlohmann::json::value_t::object));
    }
    // Only the innermost container receives values, so a pointer into an object or array stays
    // valid while anything inside it is still open.
    bool key(string_t& key) override {
        // operator[] on an existing key keeps the place: the later value
        // replaces the earlier one.
        pending_ = &(*stack_.back())[std::move(key)];
        return true;
    }
    bool end_object() override {
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        return open(nlohmann::json(nlohmann::json::value_t::array));
    }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // A number too large for a 64-bit float, named as the text reader
        // names it, at the number's start.
        if (ex.id == 406) {
            // The failing number was never reported, so its ordinal is one past the count.
            return fail("number out of range", offset_of(text_, Excess::number, numbers_ + 1));
        }
        // The library's text reads "[json.exception.parse_error.101] parse
        // error at line 1, column 2: syntax error while parsing ..."; keep the
        // part after the position, ours is added in the common form.
        std::string_view what = ex.what();
        if (const auto colon = what.find(": "); colon != std::string_view::npos) {
            what.remove_prefix(colon + 2);
        }
        // The library counts the offending byte as read; point at it.
        error_ = ReadError{std::string(what), position_in(text_, position == 0 ? 0 : position - 1)};
        return false;
    }

private:
    bool fail(std::string message, std::optional<std::size_t> offset = std::nullopt) {
        error_ = ReadError{std::move(message),
                           offset ? std::optional(position_in(text_, *offset)) : std::nullopt};
        return false;
    }

    // Values go only into the innermost container, and a parent array gets no push while a child
    // container of it is open. So the element pointer returned here stays valid for as long as it
    // sits on the stack.
    nlohmann::json* slot(nlohmann::json&& value) {
        if (stack_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        nlohmann::json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.get_ref<nlohmann::json::array_t&>().push_back(std::move(value));
            return &parent.get_ref<nlohmann::json::array_t&>().back();
        }
        *pending_ = std::move(value);
        return pending_;
    }

    bool put(nlohmann::json&& value) {
        slot(std::move(value));
        return true;
    }

    bool open(nlohmann::json&& container) {
        // With kMaxDepth containers already open, the next one fails. The ordinal is unused for
        // Excess::depth.
        if (stack_.size() >= kMaxDepth) {
            return fail("recursion limit exceeded", offset_of(text_, Excess::depth, 0));
        }
        stack_.push_back(slot(std::move(container)));
        return true;
    }

    std::string_view text_;
    nlohmann::json root_;
    std::vector<nlohmann::json*> stack_;
    nlohmann::json* pending_ = nullptr;
    std::size_t numbers_ = 0;
    std::optional<ReadError> error_;
};

}  // namespace

// The failure is the builder's stored error when there is one. A refused parse without one gets a
// message with no position.
std::expected<nlohmann::json, ReadError> parse_value_tree(std::string_view text) {
    // The library skips a byte-order mark; JSON text has none (and the text
    // reader refuses one the same way).
    if (text.starts_with("\xEF\xBB\xBF")) {
        return std::unexpected(ReadError{"expected value", position_in(text, 0)});
    }
    TreeBuilder builder(text);
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder);
    if (!ok || builder.error()) {
        if (builder.error()) {
            return std::unexpected(std::move(*builder.error()));
        }
        return std::unexpected(ReadError{"malformed JSON", std::nullopt});
    }
    // The library takes a NUL byte for the end of the input; whatever stands
    // there and after it is no part of the value.
    if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
        return std::unexpected(ReadError{"trailing characters", position_in(text, nul)});
    }
    return std::move(builder.root());
}

// Falls back to the null wording for a discarded value, which this switch does not name.
std::string describe_found(const nlohmann::json& value) {
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
        case Type::null:
            return found_null();
        case Type::boolean:
            return found_boolean(value.get<bool>());
        case Type::number_integer:
            return found_integer(value.get<std::int64_t>());
        case Type::number_unsigned:
            return found_integer(value.get<std::uint64_t>());
        case Type::number_float:
            return found_float(value.get<double>());
        case Type::string:
            return found_string(value.get_ref<const std::string&>());
        case Type::array:
            return found_sequence();
        case Type::object:
            return found_map();
        case Type::binary:
            return "byte array";
        case Type::discarded:
            break;
    }
    return found_null();
}

std::unexpected<ReadError> TreeReader::wrong_type(std::string_view expected) const {
    return std::unexpected(error_at_value(invalid_type(describe_found(*current_), expected)));
}

// An object frame starts at its first member in the map's order. An array frame starts at index 0,
// and its iterator is never used.
std::expected<Shape, ReadError> TreeReader::open(std::string_view expected) {
    if (current_->is_object()) {
        frames_.push_back(
            Frame{current_, current_->get_ref<const nlohmann::json::object_t&>().begin()});
        return Shape::object;
    }
    if (current_->is_array()) {
        frames_.push_back(Frame{current_, {}});
        return Shape::array;
    }
    return wrong_type(expected);
}

std::expected<void, ReadError> TreeReader::open_array(std::string_view expected) {
    if (!current_->is_array()) {
        return wrong_type(expected);
    }
    frames_.push_back(Frame{current_, {}});
    return {};
}

// Precondition: the innermost frame was opened as an object. `key` views the tree's own key
// string, so it lasts as long as the tree. Each member is handed out once, and the iterator moves
// past it before returning.
std::expected<bool, ReadError> TreeReader::next_key(std::string_view& key) {
    Frame& frame = frames_.back();
    const auto& members = frame.node->get_ref<const nlohmann::json::object_t&>();
    if (frame.next_member == members.end()) {
        return false;
    }
    key = frame.next_member->first;
    current_ = &frame.next_member->second;
    ++frame.next_member;
    return true;
}

std::expected<bool, ReadError> TreeReader::next_element() {
    Frame& frame = frames_.back();
    const auto& elements = frame.node->get_ref<const nlohmann::json::array_t&>();
    // Reaching the array's size ends it. `current_` then still points at the last element read, or
    // at the array when it is empty.
    if (frame.next_index == elements.size()) {
        return false;
    }
    current_ = &elements[frame.next_index++];
    return true;
}

// Elements left unread mean the array is longer than the record has fields. The failure reports
// the full length.
std::expected<void, ReadError> TreeReader::finish_array() {
    const Frame& frame = frames_.back();
    const std::size_t length = frame.node->get_ref<const nlohmann::json::array_t&>().size();
    if (length > frame.next_index) {
        return std::unexpected(error_at_close(invalid_length(length, "fewer elements in array")));
    }
    return {};
}

std::expected<std::string, ReadError> TreeReader::read_string(std::string_view expected) {
    if (!current_->is_string()) {
        return wrong_type(expected);
    }
    return current_->get_ref<const std::string&>();
}

std::expected<bool, ReadError> TreeReader::read_bool(std::string_view expected) {
    if (!current_->is_boolean()) {
        return wrong_type(expected);
    }
    return current_->get<bool>();
}

std::expected<Number, ReadError> TreeReader::read_number(std::string_view expected) {
    Number number;
    // Unsigned is tested first because the library also counts unsigned values as integers. An
    // unsigned value is then taken through uint64_t, so values above 2^63-1 keep their magnitude.
    if (current_->is_number_unsigned()) {
        number.integer = current_->get<std::uint64_t>();
    } else if (current_->is_number_integer()) {
        number.integer = current_->get<std::int64_t>();
    } else if (current_->is_number_float()) {
        number.is_integer = false;
        number.floating = current_->get<double>();
    } else {
        return wrong_type(expected);
    }
    return number;
}

// A float is "invalid type" and a negative integer "invalid value". Anything else is a
// non-negative integer, which widens to 128 bits unchanged.
std::expected<u128, ReadError> TreeReader::read_u128(std::string_view expected) {
    auto number = read_number(expected);
    if (!number) {
        return std::unexpected(number.error());
    }
    if (!number->is_integer) {
        return std::unexpected(
            error_at_value(invalid_type(found_float(number->floating), expected)));
    }
    if (number->integer < 0) {
        return std::unexpected(
            error_at_value(invalid_value(found_integer(number->integer), expected)));
    }
    return static_cast<u128>(number->integer);
}

}  // namespace selvras::json
