// The compact binary serialization of tickets and wire records: unsigned
// integers as variable-length integers (7 bits per byte, least significant
// group first, the high bit set on every byte but the last), byte strings and
// texts as a length followed by the bytes, fixed arrays raw.
//
// `CompactReader` reads from bytes it does not own; every read checks the
// remaining length first and fails with a `DecodeError` without reading past
// the end. `CompactWriter` appends to a byte vector.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellix {

struct DecodeError {
    enum class Kind : uint8_t {
        EndOfInput,    // the input ended before the value did
        BadVarint,     // a variable-length integer too long for its type
        InvalidValue,  // bytes that do not form a value of the type
    };
    Kind kind = Kind::InvalidValue;
    std::string detail;

    static DecodeError end_of_input() { return {Kind::EndOfInput, {}}; }
    static DecodeError bad_varint() { return {Kind::BadVarint, {}}; }
    static DecodeError invalid(std::string detail) { return {Kind::InvalidValue, std::move(detail)}; }

    std::string to_string() const;
    friend bool operator==(const DecodeError&, const DecodeError&) = default;
};

class CompactReader {
public:
    explicit CompactReader(std::span<const uint8_t> input) : rest_(input) {}

    std::span<const uint8_t> remaining() const { return rest_; }

    std::expected<uint8_t, DecodeError> byte();
    // An unsigned variable-length integer of at most `max_bits` bits.
    std::expected<uint64_t, DecodeError> varint(unsigned max_bits = 64);
    std::expected<std::span<const uint8_t>, DecodeError> fixed(std::size_t count);
    // A length-prefixed byte string.
    std::expected<std::span<const uint8_t>, DecodeError> bytes();
    // A length-prefixed text; must be UTF-8.
    std::expected<std::string_view, DecodeError> text();

private:
    std::span<const uint8_t> rest_;
};

class CompactWriter {
public:
    void byte(uint8_t b) { out_.push_back(b); }
    void varint(uint64_t value);
    void fixed(std::span<const uint8_t> bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }
    void bytes(std::span<const uint8_t> bytes);
    void text(std::string_view text);

    const std::vector<uint8_t>& data() const { return out_; }
    std::vector<uint8_t> take() { return std::move(out_); }

private:
    std::vector<uint8_t> out_;
};

bool is_utf8(std::string_view text);
// `text` with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace pellix
