// DNS messages (RFC 1035) as bytes: the parser the resolver reads answers
// with, and the encoder the tests' DNS responder writes them with.
//
// Names are held as their labels joined by "." without a final dot ("" is
// the root); letters keep the case they had on the wire. The parser follows
// compression pointers only backwards, so a hostile message cannot loop, and
// at most 127 of them per name, so chains of pointers cannot make parsing
// quadratic; it never reads past the bytes it is given. The encoder writes names without
// compression. Pure code; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/base/error.hpp"

namespace pellix::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCname = 5;
inline constexpr uint16_t kTypeTxt = 16;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kClassIn = 1;

inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNxDomain = 3;

struct Question {
    std::string name;
    uint16_t type = kTypeA;
    uint16_t klass = kClassIn;
    friend bool operator==(const Question&, const Question&) = default;
};

struct Record {
    std::string name;
    uint16_t type = kTypeA;
    uint16_t klass = kClassIn;
    uint32_t ttl = 0;
    // The record data as on the wire, except that a CNAME's target is
    // stored uncompressed.
    std::vector<uint8_t> data;
    friend bool operator==(const Record&, const Record&) = default;
};

struct Message {
    uint16_t id = 0;
    // Header bits 16..31 as on the wire: QR, opcode, AA, TC, RD, RA, Z, rcode.
    uint16_t flags = 0;
    std::vector<Question> questions;
    std::vector<Record> answers;
    std::vector<Record> authorities;
    std::vector<Record> additionals;

    bool is_response() const { return (flags & 0x8000) != 0; }
    uint8_t rcode() const { return static_cast<uint8_t>(flags & 0x000F); }
    friend bool operator==(const Message&, const Message&) = default;
};

// "invalid DNS message: <what>" on anything that is not a whole message.
std::expected<Message, Error> parse(std::span<const uint8_t> bytes);
// Fails only for a label over 63 bytes or a name over 255 ("invalid DNS name").
std::expected<std::vector<uint8_t>, Error> encode(const Message& message);

// A query for one name with recursion desired.
Message query(uint16_t id, std::string_view name, uint16_t type);

// Record builders for responders.
Record a_record(std::string_view name, std::array<uint8_t, 4> ip, uint32_t ttl);
Record aaaa_record(std::string_view name, std::array<uint8_t, 16> ip, uint32_t ttl);
// One TXT record holding `strings` (each at most 255 bytes).
Record txt_record(std::string_view name, const std::vector<std::string>& strings, uint32_t ttl);
Record cname_record(std::string_view name, std::string_view target, uint32_t ttl);

// The character-strings of a TXT record's data; none for data that is cut off.
std::optional<std::vector<std::string>> txt_strings(const Record& record);

// Case-insensitive name comparison (ASCII letters only), ignoring a final dot on either side.
bool same_name(std::string_view a, std::string_view b);

}  // namespace pellix::dns
