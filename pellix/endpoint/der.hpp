// A small DER reader and writer for the certificates nodes exchange: definite
// lengths only, every read bounded by its enclosing value. The reader does
// not own the bytes it walks.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

namespace pellix::der {

inline constexpr uint8_t kBoolean = 0x01;
inline constexpr uint8_t kInteger = 0x02;
inline constexpr uint8_t kBitString = 0x03;
inline constexpr uint8_t kOctetString = 0x04;
inline constexpr uint8_t kNull = 0x05;
inline constexpr uint8_t kOid = 0x06;
inline constexpr uint8_t kUtcTime = 0x17;
inline constexpr uint8_t kGeneralizedTime = 0x18;
inline constexpr uint8_t kSequence = 0x30;
inline constexpr uint8_t kSet = 0x31;
inline constexpr uint8_t kContext0 = 0xa0;
inline constexpr uint8_t kContext3 = 0xa3;

struct Tlv {
    uint8_t tag = 0;
    std::span<const uint8_t> value;  // the contents
    std::span<const uint8_t> whole;  // tag, length and contents
};

class Reader {
public:
    explicit Reader(std::span<const uint8_t> input) : rest_(input) {}
    bool empty() const { return rest_.empty(); }
    std::optional<uint8_t> peek_tag() const;
    // The next value; none on a malformed or truncated one.
    std::optional<Tlv> read();
    // The next value if it has `tag`; none otherwise (nothing is consumed).
    std::optional<Tlv> read(uint8_t tag);

private:
    std::span<const uint8_t> rest_;
};

// The DER encoding of an OID given by its arcs.
std::vector<uint8_t> oid(std::initializer_list<uint64_t> arcs);

void write(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> value);
std::vector<uint8_t> tlv(uint8_t tag, std::span<const uint8_t> value);
// Concatenates encoded values into one sequence.
std::vector<uint8_t> sequence(std::initializer_list<std::span<const uint8_t>> items);

}  // namespace pellix::der
