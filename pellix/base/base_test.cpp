/*
 * Unit tests for the base layer. They cover Ed25519 keys against RFC 8032 vectors and libsodium,
 * strict base32hex, and the compact NodeAddr encoding with exact byte vectors and damaged inputs.
 * They also cover relay URL and relay map rules and socket address order and parsing. Some tests
 * search a small range of inputs for a point or a non-point instead of hard-coding one.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include "pellix/base/base32.hpp"
#include "pellix/base/compact.hpp"
#include "pellix/base/key.hpp"
#include "pellix/base/node_addr.hpp"

namespace pellix {
namespace {

// Reads pairs of hex digits. An odd last digit is dropped, and an empty string gives no bytes, as
// the empty message of the first vector needs; std::stoi throws on a non-hex pair.
std::vector<uint8_t> unhex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Dereferences without checking, so callers pass only bytes that decode. The all-zero and identity
// encodings do: y = 1 makes y^2 - 1 zero, which is_curve_point accepts as x = 0.
PublicKey key_of(std::span<const uint8_t> bytes) { return *PublicKey::from_bytes(bytes); }

struct Rfc8032Case {
    const char* secret;
    const char* public_key;
    const char* message;
    const char* signature;
};

TEST(Keys, Rfc8032Vectors) {
    const Rfc8032Case cases[] = {
        {"9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
         "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
         "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39"
         "701cf9b46bd25bf5f0595bbe24655141438e7a100b"},
        {"4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
         "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
         "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f36"
         "13d0f11d8c387b2eaeb4302aeeb00d291612bb0c00"},
        {"c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
         "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
         "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f7"
         "60984dc6594a7c15e9716ed28dc027beceea1ec40a"},
    };
    // Ed25519 signing is deterministic, so the signature is compared byte for byte and not only
    // verified.
    for (const auto& c : cases) {
        const auto seed = unhex(c.secret);
        const auto key = SecretKey::from_bytes(std::span<const uint8_t, 32>(seed.data(), 32));
        EXPECT_EQ(key.public_key().display_hex(), c.public_key);
        const auto message = unhex(c.message);
        const auto sig = key.sign(message);
        EXPECT_EQ(to_hex(sig), c.signature);
        EXPECT_TRUE(key.public_key().verify(message, sig).has_value());
    }
}

// Adds the group order L to the scalar s of a signature (little-endian).
Signature add_group_order(Signature sig) {
    static const uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                   0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                   0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // Because s < L < 2^253, the sum stays below 2^254 and fits 32 bytes with a final carry of
    // zero. The new s is congruent to the old one modulo L.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = sig[32 + i] + kL[i] + carry;
        sig[32 + i] = static_cast<uint8_t>(sum);
        carry = sum >> 8;
    }
    return sig;
}

TEST(Keys, StrictVerificationRefusesMalleableAndSmallOrderInputs) {
    const auto signer = SecretKey::generate();
    const std::vector<uint8_t> message = {'h', 'e', 'l', 'l', 'o'};
    const auto good = signer.sign(message);
    const std::array<uint8_t, 32> zero{};
    std::array<uint8_t, 32> identity{};
    identity[0] = 1;

    struct Case {
        const char* name;
        PublicKey key;
        std::vector<uint8_t> message;
        Signature sig;
        bool ok;
    };
    // Setting bit 7 of byte 63 puts s at or above 2^255, beyond L. small_r replaces R with the
    // encoding of y = 1, the neutral point, which has small order.
    Signature high_bit = good;
    high_bit[63] |= 0x80;
    Signature small_r = good;
    std::copy(identity.begin(), identity.end(), small_r.begin());
    Signature flipped_r = good;
    flipped_r[3] ^= 0x01;
    // Only the first case verifies; each other case changes one of key, message or signature. The
    // all-zero and identity keys still decode as points, so refusing them is left to verify.
    const Case cases[] = {
        {"valid", signer.public_key(), message, good, true},
        {"other message", signer.public_key(), {'h', 'e', 'l', 'l'}, good, false},
        {"s with top bit set", signer.public_key(), message, high_bit, false},
        {"s not below L", signer.public_key(), message, add_group_order(good), false},
        {"R of small order", signer.public_key(), message, small_r, false},
        {"R changed", signer.public_key(), message, flipped_r, false},
        {"all-zero key", key_of(zero), message, good, false},
        {"identity key", key_of(identity), message, good, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.key.verify(c.message, c.sig).has_value(), c.ok) << c.name;
    }
}

TEST(Keys, PointDecodingAndTextForms) {
    std::array<uint8_t, 32> zero{};
    const auto z = PublicKey::from_bytes(zero);
    ASSERT_TRUE(z.has_value());  // decodes to a point of order 4
    EXPECT_EQ(z->display_hex(), std::string(64, '0'));
    EXPECT_EQ(z->short_hex(), std::string(10, '0'));
    EXPECT_EQ(z->debug_string(), "PublicKey(" + std::string(64, '0') + ")");

    // Every key libsodium makes is a point; about half of all y values are not.
    int refused = 0;
    // Only one direction is checked, because libsodium's is_valid_point also refuses points
    // outside the main subgroup, which from_bytes accepts. Of the 38 values tried, more than 5
    // must be refused, so the check cannot be one that accepts everything.
    for (uint8_t y = 2; y < 40; ++y) {
        std::array<uint8_t, 32> bytes{};
        bytes[0] = y;
        const bool ours = PublicKey::from_bytes(bytes).has_value();
        if (crypto_core_ed25519_is_valid_point(bytes.data()) == 1) {
            EXPECT_TRUE(ours) << int(y);
        }
        refused += ours ? 0 : 1;
    }
    EXPECT_GT(refused, 5);
    // Any 32 bytes, both ways: libsodium's point addition decodes its
    // operands without the subgroup check, so it accepts exactly the points.
    // The second round meets keys remembered as points beside others that
    // share their slot (the first byte) and still are not points.
    const auto other = SecretKey::generate().public_key();
    std::vector<std::array<uint8_t, 32>> samples(400);
    for (auto& bytes : samples) {
        randombytes_buf(bytes.data(), bytes.size());
    }
    // 400 samples over 256 slots force shared first bytes, so the second round reads keys through
    // slots that the first round filled or overwrote.
    for (int round = 0; round < 2; ++round) {
        for (const auto& bytes : samples) {
            std::array<uint8_t, 32> sum;
            const bool sodium = crypto_core_ed25519_add(sum.data(), bytes.data(), other.as_bytes().data()) == 0;
            EXPECT_EQ(PublicKey::from_bytes(bytes).has_value(), sodium) << to_hex(bytes) << " round " << round;
        }
    }
    for (int i = 0; i < 20; ++i) {
        const auto key = SecretKey::generate();
        EXPECT_TRUE(PublicKey::from_bytes(key.public_key().as_bytes()).has_value());
    }
    EXPECT_FALSE(PublicKey::from_bytes(std::vector<uint8_t>(31)).has_value());

    std::array<uint8_t, 32> lead{};
    lead[0] = 0x0a;
    // Varies the second byte until a point turns up. display_hex prints bytes in stored order, so
    // 0x0a leads the text.
    for (uint8_t b = 0;; ++b) {  // find a point that starts with 0x0a
        lead[1] = b;
        if (PublicKey::from_bytes(lead)) {
            break;
        }
    }
    EXPECT_EQ(key_of(lead).display_hex().substr(0, 2), "0a");
    EXPECT_EQ(SecretKey::debug_string(), "SecretKey(..)");
}

TEST(Keys, DeserializeReadsExactly32Bytes) {
    const auto key = SecretKey::generate().public_key();
    std::vector<uint8_t> input(key.as_bytes().begin(), key.as_bytes().end());
    {
        // 31 bytes make fixed(32) fail with EndOfInput before any point check.
        CompactReader short_reader(std::span<const uint8_t>(input).first(31));
        EXPECT_EQ(PublicKey::deserialize(short_reader).error().kind, DecodeError::Kind::EndOfInput);
    }
    // Padding to 40 bytes checks that deserialize takes exactly 32 and leaves the 8 trailing bytes
    // unread.
    input.resize(40, 7);
    CompactReader reader(input);
    EXPECT_EQ(PublicKey::deserialize(reader), key);
    EXPECT_EQ(reader.remaining().size(), 8u);

    std::vector<uint8_t> not_a_point(32);
    // Counts upward from y = 2 until from_bytes refuses; the previous test shows refusals occur in
    // that range.
    for (uint8_t y = 2;; ++y) {
        not_a_point[0] = y;
        if (!PublicKey::from_bytes(not_a_point)) {
            break;
        }
    }
    CompactReader bad(not_a_point);
    // A refused point comes back as InvalidValue, not as from_bytes' SignatureError.
    EXPECT_EQ(PublicKey::deserialize(bad).error().kind, DecodeError::Kind::InvalidValue);
}

TEST(Base32Hex, EncodesAndDecodesStrictly) {
    const std::vector<uint8_t> zero(32);
    // base32_len(32) = (256 + 4) / 5 = 52 characters, all '0' because every 5-bit group is zero.
    EXPECT_EQ(base32hex_encode(zero), std::string(52, '0'));
    // RFC 4648 section 10, without padding and in lower case.
    const std::pair<const char*, const char*> vectors[] = {
        {"", ""}, {"f", "co"}, {"fo", "cpng"}, {"foo", "cpnmu"}, {"foob", "cpnmuog"},
        {"fooba", "cpnmuoj1"}, {"foobar", "cpnmuoj1e8"}};
    for (auto [plain, encoded] : vectors) {
        std::string_view p(plain);
        const std::vector<uint8_t> bytes(p.begin(), p.end());
        EXPECT_EQ(base32hex_encode(bytes), encoded);
        EXPECT_EQ(base32hex_decode(encoded), bytes);
    }
    EXPECT_EQ(base32hex_decode("CPNMUOJ1E8"), base32hex_decode("cpnmuoj1e8"));
    // Ten characters carry 50 bits of which 48 are used. 9 (01001) leaves a 1 in the two unused
    // bits, where 8 leaves zeros.
    EXPECT_FALSE(base32hex_decode("cpnmuoj1e9"));  // unused bits not zero
    EXPECT_FALSE(base32hex_decode("c"));           // no whole byte
    // Length 4 is a valid length, so '=' fails as a character outside the alphabet. "cw" fails
    // because the hex alphabet ends at 'v'.
    EXPECT_FALSE(base32hex_decode("co=="));
    EXPECT_FALSE(base32hex_decode("cw"));
}

TEST(NodeAddrCompact, ByteVectorsAndRoundTrip) {
    std::array<uint8_t, 32> zero{};
    NodeAddr empty(key_of(zero));
    CompactWriter w;
    empty.serialize(w);
    // The 32 zero bytes of the id are followed by 0 for the absent relay URL and 0 for an empty
    // address count.
    std::vector<uint8_t> expected(32, 0);
    expected.push_back(0);
    expected.push_back(0);
    EXPECT_EQ(w.data(), expected);

    NodeAddr one(key_of(zero));
    one.direct_addresses.insert(SocketAddr::v4({192, 0, 2, 1}, 300));
    CompactWriter w2;
    one.serialize(w2);
    // After the id come: no relay URL, count 1, kind 0 for IPv4, the four address bytes, and port
    // 300 as a varint. Since 300 = 2 * 128 + 44, the port is 44 | 0x80 = 172 and then 2.
    const std::vector<uint8_t> tail = {0, 1, 0, 192, 0, 2, 1, 172, 2};
    ASSERT_EQ(w2.data().size(), 32 + tail.size());
    EXPECT_TRUE(std::equal(tail.begin(), tail.end(), w2.data().begin() + 32));

    NodeAddr full(SecretKey::generate().public_key());
    full.relay_url = *RelayUrl::parse("https://relay.example.org");
    full.direct_addresses.insert(*SocketAddr::parse("[2001:db8::1]:443"));
    full.direct_addresses.insert(*SocketAddr::parse("10.0.0.1:65535"));
    CompactWriter w3;
    full.serialize(w3);
    CompactReader r(w3.data());
    auto back = NodeAddr::deserialize(r);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, full);
    EXPECT_TRUE(r.remaining().empty());
}

TEST(NodeAddrCompact, RefusesDamagedInput) {
    const auto id = SecretKey::generate().public_key();
    auto encode = [&](std::vector<uint8_t> tail) {
        std::vector<uint8_t> out(id.as_bytes().begin(), id.as_bytes().end());
        out.insert(out.end(), tail.begin(), tail.end());
        return out;
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        DecodeError::Kind kind;
    };
    // These expectations imply the port is read under a 16-bit limit. Under that limit
    // CompactReader::varint allows three bytes, and the last may carry only two bits. So a
    // continuation bit on the third byte, or a third group of 4 (value 65536), gives BadVarint.
    // "address cut short" uses kind 1 and stops after three bytes. "count larger" announces 5
    // addresses but holds one address and a stray byte.
    const Case cases[] = {
        {"ends after the id", encode({}), DecodeError::Kind::EndOfInput},
        {"presence byte 2", encode({2, 0}), DecodeError::Kind::InvalidValue},
        {"url not UTF-8", encode({1, 2, 0xff, 0xfe, 0}), DecodeError::Kind::InvalidValue},
        {"url does not parse", encode({1, 3, 'a', ' ', 'b', 0}), DecodeError::Kind::InvalidValue},
        {"address kind 2", encode({0, 1, 2}), DecodeError::Kind::InvalidValue},
        {"port of 4 bytes", encode({0, 1, 0, 1, 2, 3, 4, 0x80, 0x80, 0x80, 1}),
         DecodeError::Kind::BadVarint},
        {"port above 65535", encode({0, 1, 0, 1, 2, 3, 4, 0x80, 0x80, 0x04}),
         DecodeError::Kind::BadVarint},
        {"address cut short", encode({0, 1, 1, 1, 2, 3}), DecodeError::Kind::EndOfInput},
        {"count larger than the input", encode({0, 5, 0, 1, 2, 3, 4, 1}),
         DecodeError::Kind::EndOfInput},
    };
    for (const auto& c : cases) {
        CompactReader reader(c.bytes);
        auto result = NodeAddr::deserialize(reader);
        ASSERT_FALSE(result.has_value()) << c.name;
        EXPECT_EQ(result.error().kind, c.kind) << c.name;
    }
}

TEST(RelayUrls, HostNormalisation) {
    auto url = RelayUrl::parse("https://Relay.Example.org");
    ASSERT_TRUE(url.has_value());
    // Parsing lower-cases the host, ends it with a dot and adds the path "/"; the IP hosts below
    // get no dot.
    EXPECT_EQ(url->text(), "https://relay.example.org./");
    EXPECT_EQ(RelayUrl::parse(url->text())->text(), url->text());  // no second dot
    EXPECT_EQ(url->debug_string(), "RelayUrl(\"https://relay.example.org./\")");
    EXPECT_EQ(RelayUrl::parse("https://192.0.2.1:8443/")->text(), "https://192.0.2.1:8443/");
    EXPECT_EQ(RelayUrl::parse("https://[2001:db8::1]/")->text(), "https://[2001:db8::1]/");
    EXPECT_FALSE(RelayUrl::parse("not a url").has_value());

    // From a ticket: the host is kept as written.
    CompactWriter w;
    // The record is written by hand in compact form: id, presence byte 1, the URL text, then an
    // address count of 0.
    NodeAddr addr(SecretKey::generate().public_key());
    w.fixed(addr.node_id.as_bytes());
    w.byte(1);
    w.text("https://relay.example.org/");
    w.varint(0);
    CompactReader r(w.data());
    auto read = NodeAddr::deserialize(r);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->relay_url->text(), "https://relay.example.org/");
    // The decoded URL keeps its host without the dot, so it differs from the parsed form of the
    // same text.
    EXPECT_NE(*read->relay_url, *RelayUrl::parse("https://relay.example.org/"));
}

TEST(RelayMaps, OrderModesAndBuiltins) {
    auto a = *RelayUrl::parse("https://a.example/");
    auto b = *RelayUrl::parse("https://b.example/");
    // b is given twice. The map keeps one entry per URL, ordered by URL, and the later node for b,
    // as the checks after it show.
    auto map = RelayMap::from_nodes({RelayNode{b, false, 1, std::nullopt}, RelayNode{a, false, 2, std::nullopt},
                                     RelayNode{b, true, 3, std::nullopt}});
    ASSERT_EQ(map.size(), 2u);
    EXPECT_EQ(map.nodes().begin()->first, a);
    EXPECT_EQ(std::next(map.nodes().begin())->second->stun_port, 3);  // the later b won

    // A disabled mode yields an empty map, and a custom mode hands back the same map.
    EXPECT_TRUE(RelayMode::disabled().relay_map().is_empty());
    EXPECT_TRUE(RelayMode::custom_map(map).relay_map().same_as(map));
    EXPECT_EQ(default_relay_map().size(), 3u);
    EXPECT_EQ(staging_relay_map().size(), 2u);
    // Each built-in node has stun port 3478 and QUIC port 7842, is not STUN-only, and has an https
    // URL ending in a root dot.
    for (const auto& m : {default_relay_map(), staging_relay_map()}) {
        for (const auto& [url, node] : m.nodes()) {
            EXPECT_EQ(node->stun_port, 3478);
            ASSERT_TRUE(node->quic.has_value());
            EXPECT_EQ(node->quic->port, 7842);
            EXPECT_FALSE(node->stun_only);
            EXPECT_TRUE(url.text().starts_with("https://"));
            EXPECT_TRUE(url.text().ends_with("./"));
        }
    }
}

TEST(SocketAddrs, OrderAndParsing) {
    auto v4a = *SocketAddr::parse("1.2.3.4:80");
    auto v4b = *SocketAddr::parse("1.2.3.4:81");
    auto v4c = *SocketAddr::parse("9.0.0.0:1");
    auto v6 = *SocketAddr::parse("[::1]:1");
    EXPECT_LT(v4a, v4b);
    EXPECT_LT(v4b, v4c);
    EXPECT_LT(v4c, v6);
    EXPECT_EQ(v6.to_string(), "[::1]:1");
    // An address needs a port, the port must fit 16 bits, and an IPv6 address must be bracketed.
    EXPECT_FALSE(SocketAddr::parse("1.2.3.4"));
    EXPECT_FALSE(SocketAddr::parse("1.2.3.4:70000"));
    EXPECT_FALSE(SocketAddr::parse("::1:5"));
}

}  // namespace
}  // namespace pellix
