/*
 * Tests the relay frame codec and its key cache: golden stream bytes for each frame type, the
 * WebSocket form, body limits with their exact error messages, the incremental stream decoder over
 * a RecvBuffer, and least-recently-used eviction. Frames are serialised with write_to and pushed
 * into a RecvBuffer through prepare and then commit. They are decoded by RelayCodec or
 * decode_from_ws_msg and re-encoded, so each comparison is on bytes. Keys come from fixed seeds,
 * so the hex expectations match on every run.
 */
#include "pellix-relay/protos/relay.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <string>

namespace pellix::relay {
namespace {

std::vector<uint8_t> unhex(std::string_view hex) {
    std::vector<uint8_t> out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

std::vector<uint8_t> stream(const Frame& frame) {
    std::vector<uint8_t> out;
    EXPECT_TRUE(write_to(frame, out));
    return out;
}

// A seed of 32 equal bytes: the same fill always yields the same key, which keeps kA, kB and kC
// distinct and the spliced hex in the goldens stable.
SecretKey test_key(uint8_t fill) {
    std::array<uint8_t, 32> seed{};
    seed.fill(fill);
    return SecretKey::from_bytes(seed);
}

const NodeId kA = test_key(1).public_key();
const NodeId kB = test_key(2).public_key();
const NodeId kC = test_key(3).public_key();

// Spliced into the goldens where a 32-byte key sits in the body, so display_hex must match to_hex
// of the key bytes.
std::string key_hex(const NodeId& k) { return k.display_hex(); }

// Stream and WebSocket bytes of every frame type, and back.
TEST(RelayFrames, GoldenFramesOfEveryType) {
    // Stream bytes are a type byte, a four-byte big-endian body length, then the body. For
    // SendPacket, 0400000022 is type 4 and length 0x22 = 34: the 32-byte key plus the two payload
    // bytes. Restarting carries 500 and 10000 as 000001f4 and 00002710.
    struct Case {
        Frame frame;
        std::string stream_hex;
    };
    const Case cases[] = {
        {frames::SendPacket{kA, Bytes(std::vector<uint8_t>{0xAA, 0xBB})}, "0400000022" + key_hex(kA) + "aabb"},
        {frames::RecvPacket{kB, Bytes()}, "0500000020" + key_hex(kB)},
        {frames::KeepAlive{}, "0600000000"},
        {frames::NotePreferred{true}, "070000000101"},
        {frames::PeerGone{kC}, "0800000020" + key_hex(kC)},
        {frames::Ping{{1, 2, 3, 4, 5, 6, 7, 8}}, "0c000000080102030405060708"},
        {frames::Pong{{8, 7, 6, 5, 4, 3, 2, 1}}, "0d000000080807060504030201"},
        {frames::Health{Bytes::copy_of(unhex("6f6f7073"))}, "0e000000046f6f7073"},
        {frames::Health{Bytes()}, "0e00000000"},
        {frames::Restarting{500, 10000}, "0f00000008000001f400002710"},
    };
    KeyCache cache(8);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(debug_name(type_of(c.frame))));
        const auto bytes = stream(c.frame);
        EXPECT_EQ(to_hex(bytes), c.stream_hex);
        const auto ws = encode_for_ws_msg(c.frame);
        // The WebSocket message drops the four length bytes, since the message boundary already
        // gives the length: it holds the type byte, then the stream body from offset 5.
        EXPECT_EQ(ws[0], bytes[0]);
        EXPECT_EQ(std::vector<uint8_t>(ws.begin() + 1, ws.end()), std::vector<uint8_t>(bytes.begin() + 5, bytes.end()));

        RecvBuffer buffer;
        auto room = buffer.prepare(bytes.size());
        std::copy(bytes.begin(), bytes.end(), room.begin());
        buffer.commit(bytes.size());
        // decode yields an error, an empty optional when more bytes are needed, or a frame; the
        // assertion message tells the two failures apart. An empty buffer afterwards shows that
        // exactly one frame was consumed.
        auto decoded = RelayCodec(cache).decode(buffer);
        ASSERT_TRUE(decoded && *decoded) << (decoded ? "need more" : decoded.error().message());
        EXPECT_EQ(stream(**decoded), bytes);
        EXPECT_EQ(buffer.size(), 0u);
        auto from_ws = decode_from_ws_msg(Bytes(ws), cache);
        ASSERT_TRUE(from_ws);
        EXPECT_EQ(stream(*from_ws), bytes);
    }
}

// The frame is 111 bytes: a 5-byte header announcing 0x6a = 106 body bytes, 9 bytes before the
// public key at offset 14, the 64-byte signature at offset 46, and one message byte 0x03 at the
// end. OpenSSL confirms the signature covers just that last byte, and that 0x04 in its place
// fails.
TEST(RelayFrames, ClientInfoIsSignedOverTheMessageAndOpenSslAccepts) {
    const SecretKey key = test_key(9);
    const auto info = signed_client_info(key);
    const auto bytes = stream(info);
    ASSERT_EQ(bytes.size(), 111u);
    EXPECT_EQ(to_hex(std::span(bytes).first(14)), "020000006a52454c4159f09f9491");
    EXPECT_EQ(bytes.back(), 0x03);
    const std::span<const uint8_t> pub(bytes.data() + 14, 32);
    const std::span<const uint8_t> sig(bytes.data() + 46, 64);
    EXPECT_TRUE(std::equal(pub.begin(), pub.end(), key.public_key().as_bytes().begin()));

    EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub.data(), pub.size());
    ASSERT_NE(pkey, nullptr);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ASSERT_EQ(EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey), 1);
    const uint8_t message[1] = {0x03};
    EXPECT_EQ(EVP_DigestVerify(ctx, sig.data(), sig.size(), message, 1), 1);
    const uint8_t other[1] = {0x04};
    EXPECT_NE(EVP_DigestVerify(ctx, sig.data(), sig.size(), other, 1), 1);
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_free(pkey);

    auto ws = encode_for_ws_msg(info);
    EXPECT_EQ(ws.size(), 107u);
    auto back = decode_from_ws_msg(Bytes(ws), KeyCache());
    ASSERT_TRUE(back);
    EXPECT_EQ(std::get<frames::ClientInfo>(*back).client_public_key, key.public_key());
}

// Decoding of bodies at and around their limits.
TEST(RelayFrames, BodyLimitsAndErrors) {
    const auto key = std::vector<uint8_t>(kA.as_bytes().begin(), kA.as_bytes().end());
    // The key of kA followed by `extra` bytes of 0x5A, so body(65536) carries a payload of exactly
    // the 65536-byte maximum.
    auto body = [&](std::size_t extra) {
        auto b = key;
        b.resize(32 + extra, 0x5A);
        return b;
    };
    // A client-info body of `length` bytes: the magic, the key, then zeros.
    auto client_info = [&](std::size_t length) {
        std::vector<uint8_t> b(length, 0);
        std::copy(key.begin(), key.end(), std::copy(CLIENT_INFO_MAGIC.begin(), CLIENT_INFO_MAGIC.end(), b.begin()));
        return b;
    };
    std::vector<uint8_t> not_a_point(32, 0);
    not_a_point[0] = 2;  // y = 2 is not on the curve
    struct Case {
        FrameType type;
        std::vector<uint8_t> body;
        std::string error;  // empty: decodes
    };
    // Each limit is tried from both sides. A send packet needs at least the 32 key bytes, so 31
    // fails; a client-info body of 105 bytes is accepted and 104 is not; a 3000-byte health body
    // passes. An empty error means the decode must succeed.
    const Case cases[] = {
        {FrameType::SendPacket, body(0), ""},
        {FrameType::SendPacket, body(65536), ""},
        {FrameType::SendPacket, body(65537), "data packet longer (65537) than max of 65536"},
        {FrameType::SendPacket, std::vector<uint8_t>(31), "invalid send packet frame length: 31"},
        {FrameType::RecvPacket, body(65537), "data packet longer (65537) than max of 65536"},
        {FrameType::RecvPacket, std::vector<uint8_t>(3), "invalid recv packet frame length: 3"},
        {FrameType::RecvPacket, not_a_point, "Cannot decompress Edwards point"},
        {FrameType::ClientInfo, client_info(105), ""},
        {FrameType::ClientInfo, client_info(104), "invalid client info frame length: 104"},
        {FrameType::ClientInfo, std::vector<uint8_t>(106, 0), "invalid client info frame magic"},
        {FrameType::KeepAlive, {0}, "invalid keep alive frame length"},
        {FrameType::NotePreferred, {2}, "invalid note preferred frame content"},
        {FrameType::NotePreferred, {}, "invalid note preferred frame length"},
        {FrameType::PeerGone, std::vector<uint8_t>(31), "invalid peer gone frame length"},
        {FrameType::Ping, std::vector<uint8_t>(9), "invalid ping frame length"},
        {FrameType::Pong, std::vector<uint8_t>(7), "invalid pong frame length"},
        {FrameType::Restarting, std::vector<uint8_t>(7), "invalid restarting frame length: 7"},
        {FrameType::Health, std::vector<uint8_t>(3000, 'x'), ""},
        {FrameType::Unknown, {}, "invalid frame type: Unknown"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} of {} bytes", debug_name(c.type), c.body.size()));
        auto got = frame_from_bytes(c.type, Bytes(c.body), KeyCache());
        EXPECT_EQ(got ? "" : got.error().message(), c.error);
    }
    // An empty WebSocket message has no type byte; a lone type byte 6 is a full KeepAlive with an
    // empty body.
    auto empty_ws = decode_from_ws_msg(Bytes(), KeyCache());
    ASSERT_FALSE(empty_ws);
    EXPECT_EQ(empty_ws.error().message(), "error parsing relay frame: too few bytes (0)");
    auto keep_alive = decode_from_ws_msg(Bytes(std::vector<uint8_t>{6}), KeyCache());
    ASSERT_TRUE(keep_alive);
    EXPECT_EQ(type_of(*keep_alive), FrameType::KeepAlive);
    // Values between and beyond the types the goldens use (2, 4 to 8, 12 to 15) all map to
    // Unknown.
    for (uint8_t b : {0, 1, 3, 9, 10, 11, 16, 255}) {
        EXPECT_EQ(frame_type_from_byte(b), FrameType::Unknown);
    }

    // The 0xEE already in `out` checks that a failed write appends nothing. MAX_FRAME_SIZE - 31
    // payload bytes plus the 32-byte key make a body one byte over the limit. The message puts
    // that at 1048577, so MAX_FRAME_SIZE is 1048576.
    std::vector<uint8_t> out{0xEE};
    auto too_big = write_to(frames::SendPacket{kA, Bytes(std::vector<uint8_t>(MAX_FRAME_SIZE - 31))}, out);
    ASSERT_FALSE(too_big);
    EXPECT_EQ(too_big.error().message(), "Frame of length 1048577 is too large.");
    EXPECT_EQ(out, std::vector<uint8_t>{0xEE});
}

// The stream decoder: partial input consumes nothing, an oversized header
// fails at once, an unknown type fails once its frame has arrived.
TEST(RelayFrames, StreamDecoder) {
    RelayCodec codec{KeyCache()};
    auto feed = [](RecvBuffer& buffer, std::span<const uint8_t> bytes) {
        auto room = buffer.prepare(bytes.size());
        std::copy(bytes.begin(), bytes.end(), room.begin());
        buffer.commit(bytes.size());
    };
    {
        RecvBuffer buffer;
        // Four of the five header bytes: the decoder asks for more and leaves all four in place;
        // the fifth byte completes a zero-length KeepAlive.
        feed(buffer, unhex("06000000"));
        EXPECT_EQ(codec.decode(buffer).value(), std::nullopt);
        EXPECT_EQ(buffer.size(), 4u);
        feed(buffer, unhex("00"));
        EXPECT_TRUE(codec.decode(buffer).value().has_value());
    }
    {
        RecvBuffer buffer(16);
        // The length 0x100000 equals MAX_FRAME_SIZE, so it is accepted while incomplete, and the
        // buffer, created with 16 bytes, grows to at least MAX_FRAME_SIZE of room.
        feed(buffer, unhex("0e00100000"));  // Health announcing exactly MAX_FRAME_SIZE
        EXPECT_EQ(codec.decode(buffer).value(), std::nullopt);
        EXPECT_EQ(buffer.size(), 5u);
        EXPECT_GE(buffer.capacity_left(), MAX_FRAME_SIZE);
    }
    {
        RecvBuffer buffer;
        // Length 0x100001 fails on the header alone, before any body arrives.
        feed(buffer, unhex("0e00100001"));
        auto got = codec.decode(buffer);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "Frame of length 1048577 is too large.");
    }
    {
        RecvBuffer buffer;
        // Type 3 announcing two body bytes, with only one present, waits. Once the second byte
        // arrives the unknown frame is consumed and reported. The KeepAlive right behind it still
        // decodes, so an unknown type does not break the stream.
        feed(buffer, unhex("030000000201"));
        EXPECT_EQ(codec.decode(buffer).value(), std::nullopt);
        feed(buffer, unhex("02" "0600000000"));
        auto got = codec.decode(buffer);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "invalid frame type: Unknown");
        EXPECT_TRUE(codec.decode(buffer).value().has_value());  // the KeepAlive after it
    }
    {
        // A payload slice stays valid after the buffer has moved on, while
        // the chunks nobody holds any more are written over again.
        RecvBuffer buffer(64);
        // Each frame is 5 + 32 + 20 = 57 bytes in a 64-byte buffer, so the buffer moves to fresh
        // chunks nearly every frame. `previous` is checked after the next decode, and every third
        // payload at the end, to show that a held slice is never written over.
        auto payload = [](int i) { return Bytes(std::vector<uint8_t>(20, static_cast<uint8_t>(i))); };
        std::vector<std::pair<int, Bytes>> kept;
        Bytes previous;  // held for one more frame, so its chunk is let go later
        for (int i = 0; i < 40; ++i) {
            feed(buffer, stream(frames::RecvPacket{kA, payload(i)}));
            auto frame = codec.decode(buffer).value();
            ASSERT_TRUE(frame);
            ASSERT_EQ(previous, i == 0 ? Bytes() : payload(i - 1));
            previous = std::get<frames::RecvPacket>(*frame).content;
            if (i % 3 == 0) {
                kept.emplace_back(i, previous);
            }
        }
        for (const auto& [i, content] : kept) {
            EXPECT_EQ(content, payload(i)) << "frame " << i;
        }
    }
}

TEST(KeyCache, LeastRecentlyUsedAndNeverInvalid) {
    // With room for two, the order A, B, A, C refreshes A on its second use, so C evicts B. A key
    // that fails to decompress, or one only 31 bytes long, is rejected and not stored. A capacity
    // of zero gives an absent cache that still decodes keys.
    KeyCache cache(2);
    for (const NodeId* k : {&kA, &kB, &kA, &kC}) {
        ASSERT_TRUE(cache.key_from_slice(k->as_bytes()));
    }
    EXPECT_TRUE(cache.contains(kA));
    EXPECT_FALSE(cache.contains(kB));
    EXPECT_TRUE(cache.contains(kC));
    std::vector<uint8_t> bad(32, 0);
    bad[0] = 2;
    EXPECT_EQ(cache.key_from_slice(bad).error().message(), "Cannot decompress Edwards point");
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_FALSE(cache.key_from_slice(std::vector<uint8_t>(31)));
    KeyCache absent(0);
    EXPECT_TRUE(absent.is_absent());
    EXPECT_TRUE(absent.key_from_slice(kA.as_bytes()));
}

}  // namespace
}  // namespace pellix::relay
