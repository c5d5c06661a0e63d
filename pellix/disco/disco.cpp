/*
 * Writes and reads disco bodies and the packet that wraps a sealed box. as_bytes picks the
 * encoding from the variant alternative the message holds. from_bytes checks the type byte, then
 * the version, then that type's length rules, and returns a ParseError text at the first failure.
 * put_entry and read_entry share the 18-byte address entry used by pong and call-me-maybe.
 * encode_message and split_packet build and take apart the 38-byte header of magic and sender key.
 */
#include "pellix/disco/disco.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "pellix/base/compact.hpp"

namespace pellix::disco {

namespace {

enum : uint8_t { kPing = 1, kPong = 2, kCallMeMaybe = 3 };
constexpr uint8_t kVersion = 0;
constexpr std::size_t kPingLength = 2 + TransactionId::kLength + PublicKey::kLength;  // 46
// Type, version, 12-byte tx id, the kind byte at offset 14, then one address entry at offsets 15
// to 32.
constexpr std::size_t kPongUdpLength = 2 + TransactionId::kLength + 1 + kEntryLength;  // 33
constexpr std::array<uint8_t, 4> kStunCookie = {0x21, 0x12, 0xA4, 0x42};

// Appends one 18-byte entry. An IPv4 address goes into the last four bytes behind the ff ff
// prefix, and the port follows low byte first, so 443 (0x01BB) becomes bb 01. Flow information and
// scope id are dropped.
void put_entry(std::vector<uint8_t>& out, const SocketAddr& addr) {
    std::array<uint8_t, 16> ip{};
    if (addr.is_v4()) {
        ip[10] = 0xff;
        ip[11] = 0xff;
        std::memcpy(ip.data() + 12, addr.ip_bytes().data(), 4);
    } else {
        std::memcpy(ip.data(), addr.ip_bytes().data(), 16);
    }
    out.insert(out.end(), ip.begin(), ip.end());
    out.push_back(static_cast<uint8_t>(addr.port()));
    out.push_back(static_cast<uint8_t>(addr.port() >> 8));
}

// An entry back to a socket address: IPv4-mapped addresses become IPv4.
SocketAddr read_entry(std::span<const uint8_t, kEntryLength> entry) {
    // Little-endian: byte 16 is the low half of the port and byte 17 the high half.
    const uint16_t port = static_cast<uint16_t>(entry[16] | (entry[17] << 8));
    static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    // Only the exact mapped prefix turns back into IPv4, so an IPv4 address written by put_entry
    // returns as plain IPv4.
    if (std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), entry.begin())) {
        return SocketAddr::v4({entry[12], entry[13], entry[14], entry[15]}, port);
    }
    std::array<uint8_t, 16> ip{};
    std::memcpy(ip.data(), entry.data(), 16);
    return SocketAddr::v6(ip, port);
}

// Reads bytes 2 to 13. Callers must first check that the body holds at least 14 bytes.
TransactionId read_tx(std::span<const uint8_t> body) {
    std::array<uint8_t, TransactionId::kLength> tx{};
    std::memcpy(tx.data(), body.data() + 2, tx.size());
    return TransactionId(tx);
}

std::unexpected<ParseError> fail(std::string text) { return std::unexpected(ParseError{std::move(text)}); }

}  // namespace

TransactionId TransactionId::random() {
    std::array<uint8_t, kLength> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return TransactionId(bytes);
}

std::string TransactionId::to_hex() const { return pellix::to_hex(bytes_); }
std::string TransactionId::debug_string() const { return fmt::format("TransactionId(0x{})", to_hex()); }

std::vector<uint8_t> Message::as_bytes() const {
    std::vector<uint8_t> out;
    if (const auto* m = ping()) {
        out.reserve(kPingLength);
        out = {kPing, kVersion};
        out.insert(out.end(), m->tx_id.bytes().begin(), m->tx_id.bytes().end());
        out.insert(out.end(), m->node_key.as_bytes().begin(), m->node_key.as_bytes().end());
    } else if (const auto* m = pong()) {
        out = {kPong, kVersion};
        out.insert(out.end(), m->tx_id.bytes().begin(), m->tx_id.bytes().end());
        // Kind 1 carries the URL text with no length byte, and the reader takes it as running to
        // the end of the body.
        if (const auto* url = m->ping_observed_addr.relay_url()) {
            out.push_back(1);
            out.insert(out.end(), url->text().begin(), url->text().end());
        } else {
            out.push_back(0);
            put_entry(out, *m->ping_observed_addr.udp_addr());
        }
    } else {
        // Neither a ping nor a pong, so with three alternatives this is the call-me-maybe. Its
        // entries follow the header with no count.
        const auto& numbers = call_me_maybe()->my_numbers;
        out.reserve(2 + kEntryLength * numbers.size());
        out = {kCallMeMaybe, kVersion};
        for (const auto& addr : numbers) {
            put_entry(out, addr);
        }
    }
    return out;
}

// The order of checks decides the error text. The type comes before the version, so {4, 9} reports
// an unknown type. The version comes before any length, so {1, 1} reports an invalid version.
std::expected<Message, ParseError> Message::from_bytes(std::span<const uint8_t> b) {
    if (b.size() < 2) {
        return fail("message too short");
    }
    if (b[0] != kPing && b[0] != kPong && b[0] != kCallMeMaybe) {
        return fail(fmt::format("unknown message type: {}", b[0]));
    }
    if (b[1] != kVersion) {
        return fail("invalid version");
    }
    if (b[0] == kPing) {
        // This is only a minimum: bytes past the 46th are ignored, so a 50-byte ping parses.
        if (b.size() < kPingLength) {
            return fail("message too short");
        }
        // The key is bytes 14 to 45; a value that is not a curve point fails here.
        auto key = PublicKey::from_bytes(b.subspan(2 + TransactionId::kLength, PublicKey::kLength));
        if (!key) {
            return fail("Cannot decompress Edwards point");
        }
        return Message(Ping{read_tx(b), *key});
    }
    if (b[0] == kPong) {
        if (b.size() < 2 + TransactionId::kLength) {
            return fail("message too short");
        }
        const TransactionId tx = read_tx(b);
        // Two thresholds: under 14 bytes there is no tx id, and under 17 the body lacks the kind
        // byte plus two more, which gives kind 1 at least two bytes of URL text.
        if (b.size() < 2 + TransactionId::kLength + 3) {
            return fail("too short");
        }
        const uint8_t kind = b[14];
        if (kind == 0) {
            // Kind 0 must be exactly 33 bytes; even one trailing byte is refused.
            if (b.size() != kPongUdpLength) {
                return fail("invalid length");
            }
            return Message(Pong{tx, SendAddr::udp(read_entry(b.subspan<15, kEntryLength>()))});
        }
        if (kind == 1) {
            const std::string_view text(reinterpret_cast<const char*>(b.data() + 15), b.size() - 15);
            if (!is_utf8(text)) {
                return fail("invalid utf-8 sequence");
            }
            auto url = RelayUrl::parse(text);
            if (!url) {
                return fail(url.error().message());
            }
            return Message(Pong{tx, SendAddr::relay(std::move(*url))});
        }
        return fail(fmt::format("invalid addr type {}", kind));
    }
    // The rest must be whole 18-byte entries: a 2-byte body gives an empty list, 38 bytes give two
    // entries, and 19 bytes leave 17 over and fail.
    if ((b.size() - 2) % kEntryLength != 0) {
        return fail("invalid entries");
    }
    CallMeMaybe m;
    m.my_numbers.reserve((b.size() - 2) / kEntryLength);
    for (std::size_t at = 2; at < b.size(); at += kEntryLength) {
        m.my_numbers.push_back(read_entry(b.subspan(at).first<kEntryLength>()));
    }
    return Message(std::move(m));
}

std::string Message::to_string() const {
    if (const auto* m = ping()) {
        return fmt::format("Ping(tx={})", m->tx_id.to_hex());
    }
    if (const auto* m = pong()) {
        return fmt::format("Pong(tx={})", m->tx_id.to_hex());
    }
    return "CallMeMaybe";
}

std::string Message::debug_string() const {
    if (const auto* m = ping()) {
        return fmt::format("Ping(Ping {{ tx_id: {}, node_key: {} }})", m->tx_id.debug_string(),
                           m->node_key.debug_string());
    }
    if (const auto* m = pong()) {
        return fmt::format("Pong(Pong {{ tx_id: {}, ping_observed_addr: {} }})", m->tx_id.debug_string(),
                           m->ping_observed_addr.debug_string());
    }
    std::string numbers;
    for (const auto& addr : call_me_maybe()->my_numbers) {
        numbers += numbers.empty() ? addr.to_string() : ", " + addr.to_string();
    }
    return fmt::format("CallMeMaybe(CallMeMaybe {{ my_numbers: [{}] }})", numbers);
}

std::vector<uint8_t> encode_message(const PublicKey& sender, std::span<const uint8_t> sealed_box) {
    // Sized once and copied into: g++ 12 at -O3 takes the appends after a
    // reserve for an overflow of the reserved block and fails the build.
    std::vector<uint8_t> out(kHeaderLength + sealed_box.size());
    auto at = std::ranges::copy(kMagic, out.begin()).out;
    at = std::ranges::copy(sender.as_bytes(), at).out;
    std::ranges::copy(sealed_box, at);
    return out;
}

std::optional<SplitPacket> split_packet(std::span<const uint8_t> packet) {
    // The length test runs first, so the 6-byte magic compare and the key subspan stay within the
    // packet.
    if (packet.size() < kHeaderLength || !std::equal(kMagic.begin(), kMagic.end(), packet.begin())) {
        return std::nullopt;
    }
    auto sender = PublicKey::from_bytes(packet.subspan(kMagic.size(), PublicKey::kLength));
    if (!sender) {
        return std::nullopt;
    }
    // The box views the caller's bytes, so those bytes must outlive the result. An empty box is
    // allowed.
    return SplitPacket{*sender, packet.subspan(kHeaderLength)};
}

bool stun_is(std::span<const uint8_t> packet) {
    // The size test runs first, so indexing stays in range. A first byte below 64 means its two
    // top bits are clear.
    return packet.size() >= 20 && packet[0] < 64 && std::equal(kStunCookie.begin(), kStunCookie.end(), packet.begin() + 4);
}

}  // namespace pellix::disco
