/*
 * Tests of the disco wire format and sealed box. Golden bodies check that encoding gives fixed
 * bytes and that parsing gives the message back. Other cases cover what the format drops, which
 * malformed bodies are refused with which text, how packets and STUN are told apart, and how seal
 * and open behave. The last tests refuse small-order peer keys and rebuild the X25519 result and
 * the box's cipher and tag with OpenSSL to confirm the construction.
 */
#include "pellix/disco/disco.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sodium.h>

#include "pellix/disco/shared_secret.hpp"

namespace pellix::disco {
namespace {

// Turns hex text into bytes: spaces are skipped and each pair of digits becomes one byte.
std::vector<uint8_t> hex(std::string_view text) {
    std::vector<uint8_t> out;
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits.push_back(c);
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
    }
    return out;
}

// Fixed bytes 0 to 11, which is why 000102030405060708090a0b appears in every golden body.
TransactionId tx() { return TransactionId({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}); }

// Makes a secret key from a seed of 32 equal bytes, so each fill value gives the same key on every
// run.
SecretKey key(uint8_t fill) {
    std::array<uint8_t, 32> seed{};
    seed.fill(fill);
    return SecretKey::from_bytes(seed);
}

// Dereferences the parse result, so it only takes addresses the tests write correctly.
SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }

// Each case is checked both ways: the message must encode to exactly the body, and the body must
// parse back to an equal message.
TEST(DiscoMessage, GoldenBodiesAndTheirRoundTrips) {
    const auto node = key(1).public_key();
    struct Case {
        const char* name;
        Message message;
        std::vector<uint8_t> body;
    };
    const std::string relay_text = "https://relay.example./";
    // Type 2, version 0, tx id, kind 1, then the URL text with no length.
    std::vector<uint8_t> relay_body = hex("0200 000102030405060708090a0b 01");
    relay_body.insert(relay_body.end(), relay_text.begin(), relay_text.end());
    std::vector<uint8_t> ping_body = hex("0100 000102030405060708090a0b");
    ping_body.insert(ping_body.end(), node.as_bytes().begin(), node.as_bytes().end());
    const Case cases[] = {
        {"ping", Ping{tx(), node}, ping_body},
        {"pong, IPv4", Pong{tx(), SendAddr::udp(addr("192.0.2.1:7"))},
         hex("0200 000102030405060708090a0b 00 00000000000000000000ffffc0000201 0700")},
        {"pong, IPv6", Pong{tx(), SendAddr::udp(addr("[2001:db8::1]:443"))},
         hex("0200 000102030405060708090a0b 00 20010db8000000000000000000000001 bb01")},
        {"pong, relay", Pong{tx(), SendAddr::relay(*RelayUrl::parse(relay_text))}, relay_body},
        {"call-me-maybe", CallMeMaybe{{addr("192.0.2.1:7"), addr("[2001:db8::1]:443")}},
         hex("0300 00000000000000000000ffffc0000201 0700 20010db8000000000000000000000001 bb01")},
        {"call-me-maybe, empty", CallMeMaybe{}, hex("0300")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.message.as_bytes(), c.body);
        auto parsed = Message::from_bytes(c.body);
        ASSERT_TRUE(parsed) << parsed.error().text;
        EXPECT_EQ(*parsed, c.message);
    }
    EXPECT_EQ(Message(Ping{tx(), node}).to_string(), "Ping(tx=000102030405060708090a0b)");
    EXPECT_EQ(Message(CallMeMaybe{}).to_string(), "CallMeMaybe");
    EXPECT_EQ(tx().debug_string(), "TransactionId(0x000102030405060708090a0b)");
    EXPECT_EQ(SendAddr::udp(addr("192.0.2.1:7")).to_string(), "UDP(192.0.2.1:7)");
    EXPECT_EQ(SendAddr::udp(addr("192.0.2.1:7")).debug_string(), "Udp(192.0.2.1:7)");
}

TEST(DiscoMessage, ParsingNormalisesWhatTheWireCannotCarry) {
    // Flow information and scope id are not carried; an IPv4-mapped IPv6
    // address comes back as IPv4; a relay host gains its final dot.
    const Message scoped = CallMeMaybe{{SocketAddr::v6(addr("[fe80::1]:9").to_endpoint().address().to_v6().to_bytes(), 9, 7, 3),
                                         addr("[::ffff:192.0.2.1]:9")}};
    auto back = Message::from_bytes(scoped.as_bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->call_me_maybe()->my_numbers, (std::vector{addr("[fe80::1]:9"), addr("192.0.2.1:9")}));
    const Message relay = Pong{tx(), SendAddr::relay(RelayUrl::from_url_unchanged(boost::urls::url("https://relay.example/")))};
    back = Message::from_bytes(relay.as_bytes());
    ASSERT_TRUE(back);
    EXPECT_EQ(back->pong()->ping_observed_addr.relay_url()->text(), "https://relay.example./");
}

// Each case names a body and the start of the expected error text, or null for the one body that
// should still parse.
TEST(DiscoMessage, RefusesMalformedBodiesWithTheirTexts) {
    auto ping = Message(Ping{tx(), key(2).public_key()}).as_bytes();
    auto ping_50 = ping;
    // Adds four 0xee bytes after a valid ping, which the minimum-length check allows.
    ping_50.resize(50, 0xee);
    auto bad_key = ping;
    std::fill(bad_key.begin() + 14, bad_key.end(), 0);
    bad_key[14] = 2;  // y = 2 is not on the curve
    auto pong_udp = Message(Pong{tx(), SendAddr::udp(addr("192.0.2.1:7"))}).as_bytes();
    auto pong_34 = pong_udp;
    pong_34.push_back(0);
    auto pong_kind_7 = pong_udp;
    // The kind byte sits at offset 14.
    pong_kind_7[14] = 7;
    // Relay text whose last byte is 0xff, a byte that never appears in UTF-8.
    auto pong_bad_utf8 = hex("0200 000102030405060708090a0b 01 68747470733a2f2fff");
    // Valid UTF-8 that RelayUrl::parse refuses.
    auto pong_no_url = hex("0200 000102030405060708090a0b 01 6e6f7420612075726c");
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        const char* error;  // null: parses
    };
    const Case cases[] = {
        {"empty", {}, "message too short"},
        {"one byte", {1}, "message too short"},
        {"type 0", {0, 0}, "unknown message type: 0"},
        {"type 4, any version", {4, 9}, "unknown message type: 4"},
        {"ping, version 1", {1, 1}, "invalid version"},
        {"ping, 45 bytes", std::vector<uint8_t>(ping.begin(), ping.end() - 1), "message too short"},
        {"ping, 50 bytes", ping_50, nullptr},
        {"ping, key not a point", bad_key, "Cannot decompress Edwards point"},
        {"pong, 13 bytes", std::vector<uint8_t>(pong_udp.begin(), pong_udp.begin() + 13), "message too short"},
        {"pong, 16 bytes", std::vector<uint8_t>(pong_udp.begin(), pong_udp.begin() + 16), "too short"},
        {"pong, 34 bytes of kind 0", pong_34, "invalid length"},
        {"pong, kind 7", pong_kind_7, "invalid addr type 7"},
        {"pong, relay text not UTF-8", pong_bad_utf8, "invalid utf-8 sequence"},
        {"pong, relay text not a URL", pong_no_url, "invalid URL: "},
        {"call-me-maybe, 19 bytes", [] { std::vector<uint8_t> b(19, 0); b[0] = 3; return b; }(), "invalid entries"},
    };
    // Only the start of the error text is compared, because the URL case adds the parser's own
    // message after "invalid URL: ".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = Message::from_bytes(c.body);
        if (c.error == nullptr) {
            ASSERT_TRUE(parsed) << parsed.error().text;
            // The one null case is the 50-byte ping, whose fields must survive the extra bytes.
            EXPECT_EQ(*parsed->ping(), (Ping{tx(), key(2).public_key()}));
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error().text.substr(0, std::string_view(c.error).size()), c.error);
        }
    }
}

// An empty box gives a packet of exactly the 38-byte header, and that packet still splits into the
// sender and an empty box.
TEST(DiscoPacket, RecognisesDiscoAndStun) {
    const auto sender = key(3).public_key();
    const auto packet = encode_message(sender, {});
    ASSERT_EQ(packet.size(), kHeaderLength);
    auto split = split_packet(packet);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->sender, sender);
    EXPECT_TRUE(split->sealed_box.empty());
    auto wrong_magic = packet;
    // Flips one bit of the last magic byte.
    wrong_magic[5] ^= 1;
    auto bad_key = packet;
    std::fill(bad_key.begin() + 6, bad_key.end(), 0);
    // The key at bytes 6 to 37 becomes the same off-curve value used in the ping test.
    bad_key[6] = 2;
    EXPECT_FALSE(split_packet(wrong_magic));
    EXPECT_FALSE(split_packet(bad_key));
    // One byte short of the header length.
    EXPECT_FALSE(split_packet(std::span(packet).first(37)));

    // A 20-byte header: type 0001, length 0, the cookie at bytes 4 to 7 and a 12-byte transaction
    // id.
    const auto request = hex("0001 0000 2112a442 000102030405060708090a0b");
    EXPECT_TRUE(stun_is(request));
    EXPECT_FALSE(stun_is(std::span(request).first(19)));
    auto high = request;
    // 0x40 sets the second top bit, so the first byte is no longer below 64.
    high[0] = 0x40;
    EXPECT_FALSE(stun_is(high));
    auto cookie = request;
    // Changes the last cookie byte.
    cookie[7] ^= 1;
    EXPECT_FALSE(stun_is(cookie));
}

// Sealing adds a 16-byte tag and a 24-byte nonce to the body. The box opens only for the matching
// pair of keys and is refused when any byte is altered or the box is too short.
TEST(DiscoBox, SealsForOneReceiverAndRefusesEveryChangedByte) {
    const auto a = key(4), b = key(5), c = key(6);
    // ab and ba are the two sides of one key pair, so b can open what a seals; cb pairs a third
    // key with b.
    const auto ab = SharedSecret::make(EncryptionKey::from_secret_key(a), b.public_key());
    const auto ba = SharedSecret::make(EncryptionKey::from_secret_key(b), a.public_key());
    const auto cb = SharedSecret::make(EncryptionKey::from_secret_key(c), b.public_key());
    ASSERT_TRUE(ab && ba && cb);
    const std::vector<uint8_t> body = Message(Ping{tx(), a.public_key()}).as_bytes();
    auto sealed = body;
    ab->seal(sealed);
    ASSERT_EQ(sealed.size(), body.size() + kTagLength + kNonceLength);
    auto again = body;
    ab->seal(again);
    EXPECT_NE(sealed, again);  // a fresh nonce every time
    for (auto box : {sealed, again}) {
        ASSERT_TRUE(ba->open(box));
        EXPECT_EQ(box, body);
    }
    // Flipping bit 5 of any byte, whether in the tag, the ciphertext or the nonce, must make open
    // fail authentication.
    for (std::size_t at = 0; at < sealed.size(); ++at) {
        auto changed = sealed;
        changed[at] ^= 0x20;
        ASSERT_EQ(ba->open(changed), std::unexpected(OpenError::Aead)) << "byte " << at;
    }
    auto other = sealed;
    EXPECT_EQ(cb->open(other), std::unexpected(OpenError::Aead));  // sealed for b by a, not by c
    // Below 24 bytes no nonce fits and the error is InvalidNonce. Lengths 24 and 39 hold a nonce
    // but fewer than the 16 tag bytes before it, so authentication fails.
    for (std::size_t length : {0, 23, 24, 39}) {
        std::vector<uint8_t> box(sealed.begin(), sealed.begin() + static_cast<long>(length));
        EXPECT_EQ(ba->open(box), std::unexpected(length < 24 ? OpenError::InvalidNonce : OpenError::Aead)) << length;
    }
    EXPECT_EQ(to_string(OpenError::InvalidNonce), "InvalidNonce");
    EXPECT_EQ(SharedSecret::debug_string(), "SharedSecret(..)");
}

// Every listed point decodes as a public key, yet making a shared secret with it must fail. The
// list covers the identity, points of order 2, 4 and 8, and a normal key with the order-8 point
// added.
TEST(DiscoBox, RefusesPeerKeysOfSmallOrMixedOrder) {
    const auto own = EncryptionKey::from_secret_key(key(7));
    std::vector<std::vector<uint8_t>> small = {
        hex("0100000000000000000000000000000000000000000000000000000000000000"),  // the identity
        hex("ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"),  // order 2
        hex("0000000000000000000000000000000000000000000000000000000000000000"),  // order 4
        hex("c7176a703d4dd84fba3c0b760d10670f2a2053fa2c39ccc64ec7fd7792ac037a"),  // order 8
    };
    // A node key with a small-order part added.
    std::vector<uint8_t> mixed(32);
    // libsodium's point addition returns 0 on success.
    ASSERT_EQ(crypto_core_ed25519_add(mixed.data(), key(8).public_key().as_bytes().data(), small[3].data()), 0);
    small.push_back(mixed);
    for (const auto& bytes : small) {
        auto peer = PublicKey::from_bytes(bytes);
        ASSERT_TRUE(peer) << to_hex(bytes);  // a curve point, accepted as a key
        EXPECT_FALSE(SharedSecret::make(own, *peer)) << to_hex(bytes);
    }
}

// OpenSSL computes the X25519 step and the box's cipher and MAC on its own.
std::vector<uint8_t> openssl_x25519(std::span<const uint8_t> scalar, std::span<const uint8_t> peer_u) {
    // Builds raw X25519 keys from the 32-byte scalar and the peer's u-coordinate, then derives 32
    // bytes once. Return codes are checked, but every object is freed either way.
    EVP_PKEY* priv = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, scalar.data(), scalar.size());
    EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_u.data(), peer_u.size());
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv, nullptr);
    std::vector<uint8_t> out(32);
    std::size_t length = out.size();
    EXPECT_EQ(EVP_PKEY_derive_init(ctx), 1);
    EXPECT_EQ(EVP_PKEY_derive_set_peer(ctx, pub), 1);
    EXPECT_EQ(EVP_PKEY_derive(ctx, out.data(), &length), 1);
    EVP_PKEY_CTX_free(ctx);
    EVP_PKEY_free(pub);
    EVP_PKEY_free(priv);
    return out;
}

// Returns a keystream of `length` bytes, obtained by encrypting zeros.
std::vector<uint8_t> openssl_chacha20(std::span<const uint8_t, 32> key, std::span<const uint8_t, 8> nonce,
                                      std::size_t length) {
    std::array<uint8_t, 16> iv{};  // block counter 0, then four zero bytes and the nonce
    std::copy(nonce.begin(), nonce.end(), iv.begin() + 8);
    std::vector<uint8_t> zeros(length), out(length);
    int n = 0;
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EXPECT_EQ(EVP_EncryptInit_ex(ctx, EVP_chacha20(), nullptr, key.data(), iv.data()), 1);
    EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &n, zeros.data(), static_cast<int>(length)), 1);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Computes a one-shot Poly1305 tag of `message` under a 32-byte key.
std::vector<uint8_t> openssl_poly1305(std::span<const uint8_t> key, std::span<const uint8_t> message) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "POLY1305", nullptr);
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    std::vector<uint8_t> out(16);
    std::size_t length = 0;
    EXPECT_EQ(EVP_MAC_init(ctx, key.data(), key.size(), nullptr), 1);
    EXPECT_EQ(EVP_MAC_update(ctx, message.data(), message.size()), 1);
    EXPECT_EQ(EVP_MAC_final(ctx, out.data(), &length, out.size()), 1);
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return out;
}

// For three seed pairs, the X25519 result must match OpenSSL and be the same from both sides. The
// box sealed by this code is then rebuilt step by step.
TEST(DiscoBox, AgreesWithOpenSsl) {
    for (uint8_t seed : {9, 10, 11}) {
        const auto a = key(seed), b = key(static_cast<uint8_t>(seed + 100));
        const auto own_a = EncryptionKey::from_secret_key(a), own_b = EncryptionKey::from_secret_key(b);
        const auto ours = x25519(own_a, b.public_key());
        ASSERT_TRUE(ours);
        const auto b_u = own_b.public_key();
        EXPECT_EQ(std::vector<uint8_t>(ours->begin(), ours->end()), openssl_x25519(own_a.scalar(), b_u));
        EXPECT_EQ(*ours, *x25519(own_b, a.public_key()));

        // The box: XChaCha20 keystream from HChaCha20 of the shared key,
        // Poly1305 keyed by its first 32 bytes over the ciphertext alone.
        std::array<uint8_t, 32> shared{};
        static constexpr std::array<uint8_t, 16> kZeros{};
        // The box key is HChaCha20 of the X25519 output with a zero 16-byte input.
        crypto_core_hchacha20(shared.data(), kZeros.data(), ours->data(), nullptr);
        const std::vector<uint8_t> body(100, seed);
        auto box = body;
        SharedSecret::make(own_a, b.public_key())->seal(box);
        const auto nonce = std::span(box).last<kNonceLength>();
        std::array<uint8_t, 32> subkey{};
        // crypto_core_hchacha20 reads 16 input bytes, so the first 16 nonce bytes derive the
        // subkey and the last 8 serve as the ChaCha20 nonce below.
        crypto_core_hchacha20(subkey.data(), nonce.data(), shared.data(), nullptr);
        // Asks for 32 extra bytes: the first 32 keystream bytes are the Poly1305 key, and the body
        // is enciphered with the bytes from 32 on. For a 100-byte body that is 132 bytes of
        // stream.
        const auto stream = openssl_chacha20(subkey, nonce.last<8>(), 32 + body.size());
        std::vector<uint8_t> ciphertext(body.size());
        for (std::size_t i = 0; i < body.size(); ++i) ciphertext[i] = body[i] ^ stream[32 + i];
        const auto tag = openssl_poly1305(std::span(stream).first(32), ciphertext);
        // Box layout traced: tag at bytes 0 to 15, ciphertext at 16 to 115 and nonce at 116 to
        // 139, 140 bytes in all for a 100-byte body.
        EXPECT_EQ(std::vector<uint8_t>(box.begin(), box.begin() + 16), tag);
        EXPECT_EQ(std::vector<uint8_t>(box.begin() + 16, box.end() - kNonceLength), ciphertext);
    }
}

}  // namespace
}  // namespace pellix::disco
