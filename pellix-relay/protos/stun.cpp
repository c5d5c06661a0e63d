/*
 * Encodes the STUN binding request and decodes STUN datagrams. decode checks the header and
 * length, then walks the attributes into spans that borrow the caller's bytes, optionally checking
 * each FINGERPRINT CRC. parse_response and parse_binding_request call it and pick out what they
 * need. request and decode share crc32 and message_type's bit layout, so a request this code
 * writes parses back. The only shared state is the CRC table, built once.
 */
#include "pellix-relay/protos/stun.hpp"

#include <algorithm>
#include <optional>

#include "platform/panic.hpp"

namespace pellix::stun {
namespace {

constexpr std::size_t kHeaderLength = 20;

// Big-endian read of two bytes at `at`; every caller has already checked that both bytes are in
// range.
uint16_t be16(std::span<const uint8_t> b, std::size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

void put32(std::vector<uint8_t>& out, uint32_t v) {
    put16(out, static_cast<uint16_t>(v >> 16));
    put16(out, static_cast<uint16_t>(v));
}

// Reads a MAPPED-ADDRESS or XOR-MAPPED-ADDRESS value: reserved byte, family
// (1: IPv4, 2: IPv6), port, address.
std::optional<SocketAddr> read_address(std::span<const uint8_t> value, bool xored,
                                       const TransactionId& id) {
    // XOR addresses undo the masking: the port with the cookie's top 16 bits, the address with the
    // cookie bytes followed by the transaction id, of which IPv4 uses only the cookie part. For
    // MAPPED-ADDRESS the mask stays zero, so the XOR changes nothing. Only family 1 at exactly 8
    // bytes or family 2 at exactly 20 is accepted.
    if (value.size() < 4) {
        return std::nullopt;
    }
    uint16_t port = be16(value, 2);
    std::array<uint8_t, 16> mask{};
    if (xored) {
        port ^= static_cast<uint16_t>(kMagicCookie >> 16);
        mask = {0x21, 0x12, 0xA4, 0x42};
        std::copy(id.begin(), id.end(), mask.begin() + 4);
    }
    if (value[1] == 1 && value.size() == 8) {
        std::array<uint8_t, 4> ip{};
        for (std::size_t i = 0; i < 4; ++i) {
            ip[i] = value[4 + i] ^ mask[i];
        }
        return SocketAddr::v4(ip, port);
    }
    if (value[1] == 2 && value.size() == 20) {
        std::array<uint8_t, 16> ip{};
        for (std::size_t i = 0; i < 16; ++i) {
            ip[i] = value[4 + i] ^ mask[i];
        }
        // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) is the IPv4 address.
        static constexpr std::array<uint8_t, 12> kMapped{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::equal(kMapped.begin(), kMapped.end(), ip.begin())) {
            return SocketAddr::v4({ip[12], ip[13], ip[14], ip[15]}, port);
        }
        return SocketAddr::v6(ip, port);
    }
    return std::nullopt;
}

}  // namespace

std::string_view to_string(Error error) {
    switch (error) {
        case Error::InvalidMessage: return "invalid message";
        case Error::NotBinding: return "not binding";
        case Error::NotSuccessResponse: return "not success response";
        case Error::MalformedAttributes: return "malformed attributes";
        case Error::NoFingerprint: return "no fingerprint";
    }
    return "invalid message";
}

// Table-driven reflected CRC with an all-ones start and a final inversion; the table is built
// once, on the first call.
uint32_t crc32(std::span<const uint8_t> bytes) {
    static const auto kTable = [] {
        std::array<uint32_t, 256> table{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) {
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            }
            table[n] = c;
        }
        return table;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (uint8_t b : bytes) {
        crc = kTable[(crc ^ b) & 0xFF] ^ (crc >> 8);
    }
    return crc ^ 0xFFFFFFFFu;
}

// Spreads the method bits so the class bits fit between them: method bits 0-3 stay, 4-6 move up
// one, 7-11 move up two; class bit 0 lands at bit 4 and bit 1 at bit 8. Binding gives 0x0001 with
// Request, 0x0101 with SuccessResponse and 0x0111 with ErrorResponse.
uint16_t message_type(Class klass, uint16_t method) {
    const auto c = static_cast<uint16_t>(klass);
    return static_cast<uint16_t>((method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) |
                                 ((c & 1) << 4) | ((c & 2) << 7));
}

bool is_stun(std::span<const uint8_t> bytes) {
    // A first byte below 64 means its top two bits are zero.
    return bytes.size() >= kHeaderLength && bytes[0] < 64 &&
           (uint32_t(bytes[4]) << 24 | uint32_t(bytes[5]) << 16 | uint32_t(bytes[6]) << 8 | bytes[7]) ==
               kMagicCookie;
}

std::vector<uint8_t> request(const TransactionId& id) {
    std::vector<uint8_t> out;
    out.reserve(28);
    put16(out, message_type(Class::Request, kMethodBinding));
    put16(out, 8);  // one attribute: 4 bytes of header, 4 of value
    put32(out, kMagicCookie);
    out.insert(out.end(), id.begin(), id.end());
    // RFC 5389 15.5: the CRC covers the message up to the FINGERPRINT
    // attribute, its header excluded, with the length already counting it.
    const uint32_t fingerprint = crc32(out) ^ kFingerprintXor;
    put16(out, kAttrFingerprint);
    put16(out, 4);
    put32(out, fingerprint);
    SLV_ASSERT(out.size() == 28, "invalid encoding");
    return out;
}

std::expected<Message, Error> decode(std::span<const uint8_t> bytes, bool validate) {
    if (!is_stun(bytes)) {
        return std::unexpected(Error::InvalidMessage);
    }
    const uint16_t type = be16(bytes, 0);
    const std::size_t length = be16(bytes, 2);
    // The length must be a multiple of 4 and account for every byte after the header; a 28-byte
    // request carries 8. Trailing or missing bytes reject the datagram.
    if (length % 4 != 0 || length != bytes.size() - kHeaderLength) {
        return std::unexpected(Error::InvalidMessage);
    }
    Message message;
    message.klass = static_cast<Class>(((type >> 4) & 1) | ((type >> 7) & 2));
    message.method = static_cast<uint16_t>((type & 0x000F) | ((type >> 1) & 0x0070) | ((type >> 2) & 0x0F80));
    std::copy(bytes.begin() + 8, bytes.begin() + 20, message.transaction_id.begin());
    std::size_t at = kHeaderLength;
    while (at < bytes.size()) {
        if (bytes.size() - at < 4) {
            return std::unexpected(Error::InvalidMessage);
        }
        const uint16_t attr_type = be16(bytes, at);
        const std::size_t attr_length = be16(bytes, at + 2);
        // Rounds the value length up to 4: 5 becomes 8, 4 stays 4, 0 stays 0. The check counts the
        // padding too and cannot underflow, since at least 4 bytes remain; `at` stays aligned.
        const std::size_t padded = (attr_length + 3) & ~std::size_t{3};
        if (bytes.size() - at - 4 < padded) {
            return std::unexpected(Error::InvalidMessage);
        }
        auto value = bytes.subspan(at + 4, attr_length);
        if (validate && attr_type == kAttrFingerprint) {
            if (attr_length != 4) {
                return std::unexpected(Error::InvalidMessage);
            }
            // The CRC covers the message up to this attribute, with the
            // length field as it stands (which ends with this attribute).
            std::vector<uint8_t> covered(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
            // Rewrites the length to end just after this attribute. For the request's FINGERPRINT
            // at offset 20, through is 8 and covered is the bare header, so attributes after a
            // FINGERPRINT do not enter its CRC.
            const auto through = static_cast<uint16_t>(at + 8 - kHeaderLength);
            covered[2] = static_cast<uint8_t>(through >> 8);
            covered[3] = static_cast<uint8_t>(through);
            const uint32_t stored = uint32_t(value[0]) << 24 | uint32_t(value[1]) << 16 |
                                    uint32_t(value[2]) << 8 | value[3];
            if ((crc32(covered) ^ kFingerprintXor) != stored) {
                return std::unexpected(Error::InvalidMessage);
            }
        }
        message.attributes.push_back({attr_type, value});
        at += 4 + padded;
    }
    return message;
}

std::expected<std::pair<TransactionId, SocketAddr>, Error> parse_response(std::span<const uint8_t> bytes) {
    // Without validation a FINGERPRINT goes unchecked and, not being an address, is skipped; only
    // the class is checked, not the method. Each address attribute overwrites its slot, so the
    // last XOR-MAPPED-ADDRESS wins and beats MAPPED-ADDRESS in any order. One malformed address
    // fails the whole response.
    auto message = decode(bytes, false);
    if (!message) {
        return std::unexpected(message.error());
    }
    if (message->klass != Class::SuccessResponse) {
        return std::unexpected(Error::NotSuccessResponse);
    }
    std::optional<SocketAddr> preferred;
    std::optional<SocketAddr> fallback;
    for (const Attribute& attr : message->attributes) {
        if (attr.type != kAttrXorMappedAddress && attr.type != kAttrMappedAddress) {
            continue;
        }
        const bool xored = attr.type == kAttrXorMappedAddress;
        auto addr = read_address(attr.value, xored, message->transaction_id);
        if (!addr) {
            return std::unexpected(Error::MalformedAttributes);
        }
        (xored ? preferred : fallback) = *addr;
    }
    if (preferred) {
        return std::pair{message->transaction_id, *preferred};
    }
    if (fallback) {
        return std::pair{message->transaction_id, *fallback};
    }
    return std::unexpected(Error::MalformedAttributes);
}

std::expected<TransactionId, Error> parse_binding_request(std::span<const uint8_t> bytes) {
    // Validation makes every FINGERPRINT present carry a correct CRC; the class is not checked, so
    // a success response of method Binding passes, as does an empty attribute list.
    auto message = decode(bytes, true);
    if (!message) {
        return std::unexpected(message.error());
    }
    if (message->method != kMethodBinding) {
        return std::unexpected(Error::NotBinding);
    }
    if (!message->attributes.empty() && message->attributes.back().type != kAttrFingerprint) {
        return std::unexpected(Error::NoFingerprint);
    }
    return message->transaction_id;
}

}  // namespace pellix::stun
