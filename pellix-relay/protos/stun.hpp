// STUN binding messages (RFC 5389) for the network report's probes: the
// binding request this node sends, and parsers for binding responses and for
// binding requests (how a hairpin probe is recognised when it comes back).
//
// Pure functions over bytes: no state, no I/O, any thread. Parsers read only
// the bytes they are given and fail with a `stun::Error` on anything they
// cannot use; nothing in a datagram can make them read past its end.
//
// Message layout (all big-endian): type (2), length of the attributes (2),
// magic cookie 0x2112A442 (4), transaction id (12), then attributes: type (2),
// length (2), value padded with zeros to a multiple of 4 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "pellix/base/socket_addr.hpp"

namespace pellix::stun {

using TransactionId = std::array<uint8_t, 12>;

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr uint16_t kAttrMappedAddress = 0x0001;
inline constexpr uint16_t kAttrXorMappedAddress = 0x0020;
inline constexpr uint16_t kAttrFingerprint = 0x8028;
inline constexpr uint32_t kFingerprintXor = 0x5354554E;

enum class Error : uint8_t {
    InvalidMessage,
    NotBinding,
    NotSuccessResponse,
    MalformedAttributes,
    NoFingerprint,
};

std::string_view to_string(Error error);

// The 28-byte binding request for `id`: header and one FINGERPRINT attribute.
std::vector<uint8_t> request(const TransactionId& id);

// A binding success response: its transaction id and the reflexive address
// (XOR-MAPPED-ADDRESS preferred over MAPPED-ADDRESS; IPv4-mapped IPv6
// addresses come back as IPv4).
std::expected<std::pair<TransactionId, SocketAddr>, Error> parse_response(std::span<const uint8_t> bytes);

// A binding request (of any class) whose last attribute, if any, is a
// FINGERPRINT with the right CRC: its transaction id.
std::expected<TransactionId, Error> parse_binding_request(std::span<const uint8_t> bytes);

// Whether a datagram looks like STUN: at least 20 bytes, first byte below 64,
// the magic cookie in bytes 4 to 7.
bool is_stun(std::span<const uint8_t> bytes);

// CRC-32 (ISO-HDLC, the one of zlib and RFC 5389's FINGERPRINT).
uint32_t crc32(std::span<const uint8_t> bytes);

// The classes and methods of a message type.
enum class Class : uint8_t { Request = 0, Indication = 1, SuccessResponse = 2, ErrorResponse = 3 };
inline constexpr uint16_t kMethodBinding = 0x001;

struct Attribute {
    uint16_t type;
    std::span<const uint8_t> value;  // without padding, into the message's bytes
};

// A decoded message; spans point into the bytes given to `decode`.
struct Message {
    Class klass;
    uint16_t method;
    TransactionId transaction_id;
    std::vector<Attribute> attributes;  // in message order
};

// Checks the structure: header, cookie, length, attributes within the
// length. With `validate`, every FINGERPRINT must also hold the CRC of the
// message up to it.
std::expected<Message, Error> decode(std::span<const uint8_t> bytes, bool validate);

uint16_t message_type(Class klass, uint16_t method);

}  // namespace pellix::stun
