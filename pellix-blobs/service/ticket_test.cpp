/*
 * Tests the blob ticket codec in three ways: against one fixed text, against crafted bodies that
 * each break a single field, and through seeded random round trips. The Body helper appends fields
 * in the layout the header describes. Its ticket() adds the kind prefix and base32 text, so every
 * crafted case goes through deserialize and reaches the body decoder. Refusal rows check the outer
 * error kind and, for base32 and body errors, the nested kind too. Round trips compare each
 * decoded field against an expected address set rebuilt from the node's set.
 */
#include "pellix-blobs/service/ticket.hpp"

#include <gtest/gtest.h>

#include <random>
#include <set>

#include "platform/blake3/blake3.hpp"

namespace pellix::blobs {
namespace {

// Reads two hex digits at a time; an odd trailing digit is skipped, because the loop needs both i
// and i+1 in range.
std::vector<uint8_t> from_hex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// RFC 8032, test 1: the public key.
PublicKey rfc8032_key() {
    // The same key backs the golden ticket and every crafted body that calls node(), so those
    // bodies carry a node id the reader accepts.
    return *PublicKey::from_bytes(from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"));
}

const Hash kEmptyHash{selvras::blake3::hash({})};

// The ticket for the key above with no relay, no addresses, format Raw and the hash of empty
// input.
constexpr std::string_view kGolden =
    "blobadlvvgabqkyqvn6vjp7nhslea45a5yls6pnkmizfv4bbu2hxa5iruaaaacxrgsnz6x42djvaibg6unw4zfezxszfzgw4cevxzsnjhsxed4zge";

TEST(BlobTicket, GoldenMinimalTicket) {
    const BlobTicket ticket(NodeAddr(rfc8032_key()), kEmptyHash, BlobFormat::Raw);
    EXPECT_EQ(ticket.to_bytes().size(), 68u);
    EXPECT_EQ(ticket.serialize(), kGolden);
    // The 68-byte body is 1 variant + 32 node id + 1 relay tag + 1 address count + 1 format + 32
    // hash, which is 544 bits; 544 / 5 rounds up to 109 base32 characters, and 4 for "blob" gives
    // 113.
    EXPECT_EQ(kGolden.size(), 113u);

    auto back = BlobTicket::deserialize(kGolden);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(*back, ticket);

    // Only the base32 part may change case; extra bytes after the hash are ignored.
    std::string upper(kGolden);
    // Starts at index 4, so the kind prefix stays lower case; an upper-case prefix is refused as
    // WrongKind in ReaderRefusals.
    for (size_t i = 4; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    EXPECT_EQ(BlobTicket::deserialize(upper), ticket);
    auto body = ticket.to_bytes();
    // One byte past the hash: from_bytes stops after the hash and does not require the whole body
    // to be consumed.
    body.push_back(0x55);
    EXPECT_EQ(BlobTicket::from_bytes(body), ticket);
}

// Body bytes built field by field, so each row spoils exactly one field.
struct Body {
    std::vector<uint8_t> bytes;
    Body& raw(std::initializer_list<uint8_t> b) {
        bytes.insert(bytes.end(), b);
        return *this;
    }
    Body& raw(std::span<const uint8_t> b) {
        bytes.insert(bytes.end(), b.begin(), b.end());
        return *this;
    }
    // Writes the length as a single byte, which is its varint form only below 128; every string
    // passed here is shorter.
    Body& text(std::string_view t) {
        bytes.push_back(static_cast<uint8_t>(t.size()));
        bytes.insert(bytes.end(), t.begin(), t.end());
        return *this;
    }
    Body& node() { return raw({0}).raw(rfc8032_key().as_bytes()); }
    // Kind 0 (IPv4), 127.0.0.last, then the port as a varint: 0x90 gives low bits 0x10 = 16, and
    // 0x4e << 7 = 9984, so 16 + 9984 = 10000.
    Body& v4(uint8_t last) { return raw({0, 127, 0, 0, last, 0x90, 0x4e}); }  // port 10000
    Body& tail() { return raw({0}).raw(kEmptyHash.bytes); }
    std::string ticket() const { return "blob" + base32_encode(bytes); }
};

// Tries first bytes from 2 upward with the other 31 bytes zero and returns the first string
// is_curve_point rejects. The "not a point" row therefore has the right length and fails only on
// the Ed25519 check.
std::array<uint8_t, 32> not_a_point() {
    std::array<uint8_t, 32> b{};
    for (uint8_t i = 2;; ++i) {
        b[0] = i;
        if (!is_curve_point(b)) return b;
    }
}

TEST(BlobTicket, ReaderRefusals) {
    using K = TicketError::Kind;
    using B = TicketBodyError::Kind;
    // Relay tag 0, count 17, then seventeen well-formed IPv4 entries and a valid tail, so the
    // address limit alone can refuse this body.
    Body seventeen;
    seventeen.node().raw({0, 17});
    for (uint8_t i = 0; i < 17; ++i) seventeen.v4(i);
    seventeen.tail();
    const struct {
        std::string name;
        std::string text;
        K kind;
        B body = B::ValueRejected;
        Base32Error base32 = {};
    } cases[] = {
        {"three characters", "blo", K::WrongKind},
        {"upper-case kind", "BLOB" + std::string(kGolden.substr(4)), K::WrongKind},
        {"mixed-case kind", "bLob" + std::string(kGolden.substr(4)), K::WrongKind},
        {"another kind", "node" + std::string(kGolden.substr(4)), K::WrongKind},
        {"kind alone", "blob", K::BadBody, B::UnexpectedEnd},
        {"padding", "blobaa======", K::BadBase32, {}, {Base32Error::Kind::InvalidCharacter, 2}},
        {"zero", "blobaaaaaaa0", K::BadBase32, {}, {Base32Error::Kind::InvalidCharacter, 7}},
        {"one", "blob1a", K::BadBase32, {}, {Base32Error::Kind::InvalidCharacter, 0}},
        {"eight", "blobaaaaaaa8", K::BadBase32, {}, {Base32Error::Kind::InvalidCharacter, 7}},
        {"nine", "blob9a", K::BadBase32, {}, {Base32Error::Kind::InvalidCharacter, 0}},
        {"space", "blob a", K::BadBase32, {}, {Base32Error::Kind::InvalidCharacter, 0}},
        {"non-ASCII", "blob\xc3\xa9", K::BadBase32, {}, {Base32Error::Kind::InvalidCharacter, 0}},
        {"impossible length", "blobaaa", K::BadBase32, {}, {Base32Error::Kind::InvalidLength, 3}},
        {"trailing bits", "blobab", K::BadBase32, {}, {Base32Error::Kind::TrailingBits, 1}},
        {"variant 1", Body().raw({1}).raw(rfc8032_key().as_bytes()).raw({0, 0}).tail().ticket(), K::BadBody},
        {"variant varint too long", Body().raw({0x80, 0x80, 0x80, 0x80, 0x10}).ticket(), K::BadBody, B::BadVarint},
        {"node id cut short", Body().raw({0, 1, 2, 3}).ticket(), K::BadBody, B::UnexpectedEnd},
        {"node id not a point", Body().raw({0}).raw(not_a_point()).raw({0, 0}).tail().ticket(), K::BadBody},
        {"relay tag 2", Body().node().raw({2}).ticket(), K::BadBody, B::BadOptionTag},
        {"relay URL not UTF-8", Body().node().raw({1, 2, 0xc3, 0x28}).raw({0}).tail().ticket(), K::BadBody,
         B::InvalidUtf8},
        {"relay URL longer than the body", Body().node().raw({1, 40, 'h'}).ticket(), K::BadBody, B::UnexpectedEnd},
        {"relay URL not a URL", Body().node().raw({1}).text("not a url").raw({0}).tail().ticket(), K::BadBody},
        {"relay URL over ftp", Body().node().raw({1}).text("ftp://relay.example/").raw({0}).tail().ticket(),
         K::BadBody},
        {"relay URL to a file", Body().node().raw({1}).text("file:///etc/passwd").raw({0}).tail().ticket(),
         K::BadBody},
        {"seventeen addresses", seventeen.ticket(), K::BadBody},
        {"fewer addresses than counted", Body().node().raw({0, 2}).v4(1).ticket(), K::BadBody, B::UnexpectedEnd},
        {"address kind 2", Body().node().raw({0, 1, 2, 1, 2, 3, 4, 1}).tail().ticket(), K::BadBody},
        {"port varint too long", Body().node().raw({0, 1, 0, 127, 0, 0, 1, 0xff, 0xff, 0x04}).tail().ticket(),
         K::BadBody, B::BadVarint},
        {"format 2", Body().node().raw({0, 0, 2}).raw(kEmptyHash.bytes).ticket(), K::BadBody},
        {"hash cut short", Body().node().raw({0, 0, 0, 1, 2}).ticket(), K::BadBody, B::UnexpectedEnd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = BlobTicket::deserialize(c.text);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, c.kind) << r.error().to_string();
        // Each nested kind is compared only under its own outer kind, because the other nested
        // field keeps its default.
        if (c.kind == K::BadBody) {
            EXPECT_EQ(r.error().body.kind, c.body) << r.error().to_string();
        }
        if (c.kind == K::BadBase32) {
            EXPECT_EQ(r.error().base32, c.base32) << r.error().to_string();
        }
    }
    // Long forms of varints are accepted: variant 0 as 0x80 0x00.
    auto long_form = Body().raw({0x80, 0x00}).raw(rfc8032_key().as_bytes()).raw({0, 0}).tail();
    // 0x80 0x00 is a two-byte encoding of 0: seven zero bits with the continuation bit set, then a
    // final zero byte.
    EXPECT_TRUE(BlobTicket::deserialize(long_form.ticket()).has_value());
    EXPECT_EQ(BlobTicket::deserialize("blob").error().to_string(), "invalid ticket body: unexpected end of input");
}

TEST(BlobTicket, RandomRoundTrips) {
    std::mt19937_64 rng(27);
    auto byte = [&] { return static_cast<uint8_t>(rng()); };
    for (int round = 0; round < 200; ++round) {
        std::array<uint8_t, 32> seed;
        for (auto& b : seed) b = byte();
        NodeAddr node(SecretKey::from_bytes(seed).public_key());
        if (rng() % 2) node.relay_url = *RelayUrl::parse(rng() % 2 ? "https://relay.example.org./" : "http://10.0.0.1:3340/");
        // The count ranges from 0 to 16 inclusive, so the writer's cap is reached but never
        // exceeded; equal addresses reduce it further once they go into the set.
        const size_t count = rng() % (kMaxTicketAddresses + 1);
        std::vector<SocketAddr> written;
        for (size_t i = 0; i < count; ++i) {
            const uint16_t port = static_cast<uint16_t>(rng());
            if (rng() % 2) {
                written.push_back(SocketAddr::v4({10, 0, byte(), byte()}, port));
            } else {
                // Link-local fe80 prefix with a random last byte; scope ids 0 to 2 make the
                // expected set below differ from the written one.
                std::array<uint8_t, 16> ip{0xfe, 0x80};
                ip[15] = byte();
                written.push_back(SocketAddr::v6(ip, port, 0, static_cast<uint32_t>(rng() % 3)));
            }
            if (rng() % 4 == 0) written.push_back(written.back());  // duplicates collapse
        }
        Hash hash;
        for (auto& b : hash.bytes) b = byte();
        const auto format = rng() % 2 ? BlobFormat::HashSeq : BlobFormat::Raw;
        // The vector keeps the repeats pushed above, while direct_addresses keeps one of each.
        for (const auto& a : written) node.direct_addresses.insert(a);
        const BlobTicket ticket(node, hash, format);

        auto back = BlobTicket::deserialize(ticket.serialize());
        ASSERT_TRUE(back.has_value()) << back.error().to_string();
        EXPECT_EQ(back->node_addr().node_id, node.node_id);
        EXPECT_EQ(back->node_addr().relay_url, node.relay_url);
        EXPECT_EQ(back->hash(), hash);
        EXPECT_EQ(back->format(), format);
        // IPv6 scope ids do not travel.
        std::set<SocketAddr> expected;
        for (const auto& a : node.direct_addresses) {
            std::array<uint8_t, 16> ip{};
            std::copy(a.ip_bytes().begin(), a.ip_bytes().end(), ip.begin());
            // IPv4 entries are kept as written; IPv6 entries are rebuilt from their address bytes
            // and port alone.
            expected.insert(a.is_v4() ? a : SocketAddr::v6(ip, a.port()));
        }
        EXPECT_EQ(back->node_addr().direct_addresses, expected);
    }
}

TEST(BlobTicket, WriterKeepsAtMostSixteenAddresses) {
    NodeAddr node(rfc8032_key());
    for (uint8_t i = 0; i < 20; ++i) node.direct_addresses.insert(SocketAddr::v4({10, 0, 0, i}, 1));
    const BlobTicket ticket(node, kEmptyHash, BlobFormat::Raw);
    EXPECT_EQ(ticket.node_addr().direct_addresses.size(), kMaxTicketAddresses);
    auto back = BlobTicket::deserialize(ticket.serialize());
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(back->node_addr().direct_addresses.begin()->ip_bytes()[3], 0);
}

}  // namespace
}  // namespace pellix::blobs
