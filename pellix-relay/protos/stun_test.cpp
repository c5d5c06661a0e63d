/*
 * Checks the STUN codec against messages built by an independent encoder whose FINGERPRINT uses
 * zlib's crc32. Covered are the request's exact bytes, reflexive address selection across
 * attribute orders and families, and which datagrams pass as binding requests, with each failure
 * matched to its error kind.
 */
#include "pellix-relay/protos/stun.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>

namespace pellix::stun {
namespace {

// Transaction id of every built message and, after the cookie, the rest of the IPv6 XOR mask.
const TransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

struct Attr {
    uint16_t type;
    std::vector<uint8_t> value;
};

void put16(std::vector<uint8_t>& out, uint16_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// A message built by hand, independently of the code under test; with
// `fingerprint`, a FINGERPRINT computed with zlib's crc32 goes last.
std::vector<uint8_t> message(uint16_t type, const std::vector<Attr>& attrs, bool fingerprint = false) {
    std::vector<uint8_t> out;
    put16(out, type);
    // Length placeholder; set_length fills it once the attributes, each padded with zeros to 4
    // bytes, are in.
    put16(out, 0);
    out.insert(out.end(), {0x21, 0x12, 0xA4, 0x42});
    out.insert(out.end(), kId.begin(), kId.end());
    for (const Attr& a : attrs) {
        put16(out, a.type);
        put16(out, static_cast<uint16_t>(a.value.size()));
        out.insert(out.end(), a.value.begin(), a.value.end());
        while (out.size() % 4 != 0) out.push_back(0);
    }
    auto set_length = [&](std::size_t total) {
        out[2] = static_cast<uint8_t>((total - 20) >> 8);
        out[3] = static_cast<uint8_t>(total - 20);
    };
    // The length is set to include the 8-byte FINGERPRINT before the CRC is taken over everything
    // so far, the same rule decode applies when it rewrites the length.
    if (fingerprint) {
        set_length(out.size() + 8);
        const uint32_t crc = static_cast<uint32_t>(::crc32(0, out.data(), static_cast<uInt>(out.size()))) ^ 0x5354554E;
        put16(out, 0x8028);
        put16(out, 4);
        put16(out, static_cast<uint16_t>(crc >> 16));
        put16(out, static_cast<uint16_t>(crc));
    }
    set_length(out.size());
    return out;
}

// Reserved byte 0 and family 1, then the port XORed with the cookie's top 16 bits and the address
// with the four cookie bytes.
Attr xor_v4(std::array<uint8_t, 4> ip, uint16_t port) {
    Attr a{kAttrXorMappedAddress, {0, 1}};
    put16(a.value, port ^ 0x2112);
    const uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 4; ++i) a.value.push_back(ip[i] ^ cookie[i]);
    return a;
}

// Family 2; the 16-byte mask is the cookie followed by kId, as the decoder builds it.
Attr xor_v6(std::array<uint8_t, 16> ip, uint16_t port) {
    Attr a{kAttrXorMappedAddress, {0, 2}};
    put16(a.value, port ^ 0x2112);
    std::array<uint8_t, 16> mask{0x21, 0x12, 0xA4, 0x42};
    std::copy(kId.begin(), kId.end(), mask.begin() + 4);
    for (int i = 0; i < 16; ++i) a.value.push_back(ip[i] ^ mask[i]);
    return a;
}

// Family 1 with nothing masked.
Attr mapped_v4(std::array<uint8_t, 4> ip, uint16_t port) {
    Attr a{kAttrMappedAddress, {0, 1}};
    put16(a.value, port);
    a.value.insert(a.value.end(), ip.begin(), ip.end());
    return a;
}

// Binding message types: message_type gives 0x0101 for SuccessResponse, 0x0111 for ErrorResponse
// and 0x0001 for Request; kAllocate keeps class Request with method 3.
constexpr uint16_t kSuccess = 0x0101;
constexpr uint16_t kError = 0x0111;
constexpr uint16_t kRequest = 0x0001;
constexpr uint16_t kAllocate = 0x0003;  // another method, class request

// Checks the header bytes, kId, the FINGERPRINT header, and a CRC over exactly the 20 header
// bytes; the last check shows that the independent builder produces the same 28 bytes.
TEST(Stun, RequestBytesAndFingerprintCheckedWithZlib) {
    auto req = request(kId);
    ASSERT_EQ(req.size(), 28u);
    EXPECT_EQ(std::vector<uint8_t>(req.begin(), req.begin() + 8),
              (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x08, 0x21, 0x12, 0xA4, 0x42}));
    EXPECT_TRUE(std::equal(kId.begin(), kId.end(), req.begin() + 8));
    EXPECT_EQ(std::vector<uint8_t>(req.begin() + 20, req.begin() + 24), (std::vector<uint8_t>{0x80, 0x28, 0x00, 0x04}));
    // RFC 5389 15.5: over the header alone here (length 8 counting the attribute).
    const uint32_t expected = static_cast<uint32_t>(::crc32(0, req.data(), 20)) ^ 0x5354554E;
    const uint32_t stored = uint32_t(req[24]) << 24 | uint32_t(req[25]) << 16 | uint32_t(req[26]) << 8 | req[27];
    EXPECT_EQ(stored, expected);
    EXPECT_EQ(request(kId), req);
    EXPECT_EQ(message(kRequest, {}, true), req);
}

TEST(Stun, ParseResponse) {
    const std::array<uint8_t, 4> a{192, 0, 2, 1};
    const std::array<uint8_t, 4> b{198, 51, 100, 7};
    std::array<uint8_t, 16> mapped_v6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 203, 0, 113, 7};
    std::array<uint8_t, 16> plain_v6{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::optional<SocketAddr> addr;
        std::optional<Error> error;
    };
    // Covers attribute order, the last XOR address winning, an IPv4-mapped IPv6 address returned
    // as IPv4, a FINGERPRINT ignored in a response, and non-address or bad-family attributes
    // giving MalformedAttributes. Also covers non-success classes including this node's own
    // request, 19 bytes being too short for a header, and a first byte of 0xff failing is_stun.
    const Case cases[] = {
        {"xor first", message(kSuccess, {xor_v4(a, 1000), mapped_v4(b, 2000)}), SocketAddr::v4(a, 1000), {}},
        {"xor last", message(kSuccess, {mapped_v4(b, 2000), xor_v4(a, 1000)}), SocketAddr::v4(a, 1000), {}},
        {"mapped only", message(kSuccess, {mapped_v4(b, 2000)}), SocketAddr::v4(b, 2000), {}},
        {"second xor wins", message(kSuccess, {xor_v4(a, 1), xor_v4(b, 2)}), SocketAddr::v4(b, 2), {}},
        {"v4-mapped v6 is v4", message(kSuccess, {xor_v6(mapped_v6, 3478)}), SocketAddr::v4({203, 0, 113, 7}, 3478), {}},
        {"plain v6", message(kSuccess, {xor_v6(plain_v6, 9)}), SocketAddr::v6(plain_v6, 9), {}},
        {"with fingerprint", message(kSuccess, {xor_v4(a, 5)}, true), SocketAddr::v4(a, 5), {}},
        {"no address", message(kSuccess, {Attr{0x8022, {'x'}}}), {}, Error::MalformedAttributes},
        {"no attributes", message(kSuccess, {}), {}, Error::MalformedAttributes},
        {"bad family", message(kSuccess, {Attr{kAttrXorMappedAddress, {0, 7, 0, 0}}}), {}, Error::MalformedAttributes},
        {"error response", message(kError, {xor_v4(a, 1)}), {}, Error::NotSuccessResponse},
        {"a request", request(kId), {}, Error::NotSuccessResponse},
        {"short", std::vector<uint8_t>(19, 0), {}, Error::InvalidMessage},
        {"not stun", std::vector<uint8_t>(28, 0xff), {}, Error::InvalidMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_response(c.bytes);
        if (c.error) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), *c.error);
        } else {
            ASSERT_TRUE(parsed) << to_string(parsed.error());
            EXPECT_EQ(parsed->first, kId);
            EXPECT_EQ(parsed->second, *c.addr);
        }
    }
    EXPECT_EQ(to_string(Error::MalformedAttributes), "malformed attributes");
}

TEST(Stun, ParseBindingRequest) {
    // Dropping the last byte breaks the length check, and flipping the low bit of the stored CRC
    // fails validation; both give InvalidMessage.
    auto truncated = request(kId);
    truncated.pop_back();
    auto bad_crc = request(kId);
    bad_crc.back() ^= 1;
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::optional<Error> error;
    };
    // A success response passes because only the method is checked. A message with no attributes
    // passes because the FINGERPRINT rule applies only to a last attribute that exists.
    const Case cases[] = {
        {"ours", request(kId), {}},
        {"no attributes", message(kRequest, {}), {}},
        {"success response with fingerprint", message(kSuccess, {xor_v4({1, 2, 3, 4}, 5)}, true), {}},
        {"last is not fingerprint", message(kRequest, {Attr{0x8022, {'x'}}}), Error::NoFingerprint},
        {"other method", message(kAllocate, {}, true), Error::NotBinding},
        {"wrong fingerprint", bad_crc, Error::InvalidMessage},
        {"truncated", truncated, Error::InvalidMessage},
        {"short", std::vector<uint8_t>(12, 0), Error::InvalidMessage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parse_binding_request(c.bytes);
        if (c.error) {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), *c.error);
        } else {
            ASSERT_TRUE(parsed) << to_string(parsed.error());
            EXPECT_EQ(*parsed, kId);
        }
    }
}

}  // namespace
}  // namespace pellix::stun
