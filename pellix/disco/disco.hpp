// Disco messages: the three small messages with which nodes find and confirm
// direct paths (ping, the pong that answers it, call-me-maybe listing the
// sender's direct addresses), their bodies, the packet around a sealed body,
// and the tests that tell disco and STUN packets from QUIC in received bytes.
// Pure code over bytes; sealing is shared_secret.hpp.
//
// Packet: magic (6) "PX\xF0\x9F\x92\xAC", the sender's PublicKey (32), then
// the sealed box (tag 16, ciphertext, nonce 24).
//
// Bodies (integers little-endian): byte 0 the type (1 ping, 2 pong, 3
// call-me-maybe), byte 1 the version (0), then
//   ping (46 bytes): tx id (12), the pinging node's key (32);
//   pong: tx id (12), kind 0 and an address entry (exactly 33 bytes in all),
//         or kind 1 and the relay URL's text to the end of the body;
//   call-me-maybe (2 + 18 k bytes): k address entries, no count.
// An address entry is 16 bytes of IPv6 address (IPv4 as ::ffff:a.b.c.d) and
// a 2-byte port; flow information and scope id are not carried.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "pellix/base/key.hpp"
#include "pellix/base/socket_addr.hpp"
#include "pellix/disco/send_addr.hpp"

namespace pellix::disco {

inline constexpr std::array<uint8_t, 6> kMagic = {0x50, 0x58, 0xF0, 0x9F, 0x92, 0xAC};
inline constexpr std::size_t kHeaderLength = kMagic.size() + PublicKey::kLength;  // 38
inline constexpr std::size_t kNonceLength = 24;
inline constexpr std::size_t kTagLength = 16;
inline constexpr std::size_t kEntryLength = 18;

// The 12 random bytes that pair a ping with its pong.
class TransactionId {
public:
    static constexpr std::size_t kLength = 12;
    // 12 bytes from the system's secure random source.
    static TransactionId random();
    explicit TransactionId(const std::array<uint8_t, kLength>& bytes) : bytes_(bytes) {}

    const std::array<uint8_t, kLength>& bytes() const { return bytes_; }
    // 24 lower-case hex digits.
    std::string to_hex() const;
    // "TransactionId(0x<24 hex digits>)".
    std::string debug_string() const;

    friend bool operator==(const TransactionId&, const TransactionId&) = default;

private:
    std::array<uint8_t, kLength> bytes_;
};

struct Ping {
    TransactionId tx_id;
    PublicKey node_key;  // the pinging node's own key
    friend bool operator==(const Ping&, const Ping&) = default;
};

struct Pong {
    TransactionId tx_id;
    SendAddr ping_observed_addr;  // where the ping came from, as the answering node saw it
    friend bool operator==(const Pong&, const Pong&) = default;
};

struct CallMeMaybe {
    std::vector<SocketAddr> my_numbers;  // the sender's direct addresses, in its order
    friend bool operator==(const CallMeMaybe&, const CallMeMaybe&) = default;
};

// A body that does not parse; the text says why.
struct ParseError {
    std::string text;
};

class Message {
public:
    Message(Ping m) : value_(std::move(m)) {}         // NOLINT: a ping is a message
    Message(Pong m) : value_(std::move(m)) {}         // NOLINT
    Message(CallMeMaybe m) : value_(std::move(m)) {}  // NOLINT

    const Ping* ping() const { return std::get_if<Ping>(&value_); }
    const Pong* pong() const { return std::get_if<Pong>(&value_); }
    const CallMeMaybe* call_me_maybe() const { return std::get_if<CallMeMaybe>(&value_); }

    std::vector<uint8_t> as_bytes() const;
    static std::expected<Message, ParseError> from_bytes(std::span<const uint8_t> body);

    // "Ping(tx=<hex>)", "Pong(tx=<hex>)" or "CallMeMaybe".
    std::string to_string() const;
    std::string debug_string() const;

    friend bool operator==(const Message&, const Message&) = default;

private:
    std::variant<Ping, Pong, CallMeMaybe> value_;
};

// The packet: magic, `sender`, `sealed_box`.
std::vector<uint8_t> encode_message(const PublicKey& sender, std::span<const uint8_t> sealed_box);

struct SplitPacket {
    PublicKey sender;
    std::span<const uint8_t> sealed_box;  // into the bytes given
};
// The sender and sealed box of a disco packet: at least 38 bytes, the magic,
// and a sender key that decodes as a point. Nothing for anything else.
std::optional<SplitPacket> split_packet(std::span<const uint8_t> packet);

// Whether `packet` looks like STUN: at least 20 bytes, the two top bits of
// the first byte clear, and the magic cookie 21 12 A4 42 at bytes 4..8.
bool stun_is(std::span<const uint8_t> packet);

}  // namespace pellix::disco
