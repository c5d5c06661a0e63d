// Relay protocol frames: the typed messages between a relay client and a
// relay server, their stream encoding and their WebSocket encoding.
//
// Stream encoding (the upgraded HTTP connection): type (1 byte), body length
// (4 bytes, big-endian, at most MAX_FRAME_SIZE), body. WebSocket encoding:
// one binary message per frame, the type byte followed by the body.
//
// Bodies by type (byte):
//   ClientInfo (2)     magic "RELAY🔑" (9) | client key (32) | signature (64) | message (rest)
//   SendPacket (4)     destination key (32) | packet (rest, at most MAX_PACKET_SIZE)
//   RecvPacket (5)     source key (32) | content (rest, at most MAX_PACKET_SIZE)
//   KeepAlive (6)      empty
//   NotePreferred (7)  0 or 1
//   PeerGone (8)       node key (32)
//   Ping (12), Pong (13)  8 opaque bytes
//   Health (14)        problem text (rest, any length)
//   Restarting (15)    reconnect_in ms (u32 BE) | try_for ms (u32 BE)
// Every other type byte is Unknown and is never written.
//
// The `ClientInfo` message is the compact encoding of the client's record
// (its protocol version as a varint: the single byte 03); the signature is
// the node key's Ed25519 signature over exactly those message bytes.
//
// Decoded payloads are slices of the received bytes, not copies. Pure code
// over bytes: any thread; node keys are checked through the given KeyCache.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "pellix-relay/bytes.hpp"
#include "pellix-relay/key_cache.hpp"
#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"

namespace pellix::relay {

inline constexpr std::size_t MAX_FRAME_SIZE = 1 << 20;
inline constexpr std::size_t MAX_PACKET_SIZE = 1 << 16;
inline constexpr uint64_t PROTOCOL_VERSION = 3;
inline constexpr std::array<uint8_t, 9> CLIENT_INFO_MAGIC{0x52, 0x45, 0x4C, 0x41, 0x59, 0xF0, 0x9F, 0x94, 0x91};
inline constexpr std::size_t FRAME_HEADER_LENGTH = 5;

enum class FrameType : uint8_t {
    ClientInfo = 2,
    SendPacket = 4,
    RecvPacket = 5,
    KeepAlive = 6,
    NotePreferred = 7,
    PeerGone = 8,
    Ping = 12,
    Pong = 13,
    Health = 14,
    Restarting = 15,
    Unknown = 255,
};

FrameType frame_type_from_byte(uint8_t byte);
std::string_view debug_name(FrameType type);

using PingData = std::array<uint8_t, 8>;

namespace frames {
struct ClientInfo {
    NodeId client_public_key;
    Bytes message;
    Signature signature;
};
struct SendPacket {
    NodeId dst_key;
    Bytes packet;
};
struct RecvPacket {
    NodeId src_key;
    Bytes content;
};
struct KeepAlive {};
struct NotePreferred {
    bool preferred;
};
struct PeerGone {
    NodeId node;
};
struct Ping {
    PingData data;
};
struct Pong {
    PingData data;
};
struct Health {
    Bytes problem;
};
struct Restarting {
    uint32_t reconnect_in;  // milliseconds
    uint32_t try_for;       // milliseconds
};
}  // namespace frames

using Frame = std::variant<frames::ClientInfo, frames::SendPacket, frames::RecvPacket, frames::KeepAlive,
                           frames::NotePreferred, frames::PeerGone, frames::Ping, frames::Pong, frames::Health,
                           frames::Restarting>;

FrameType type_of(const Frame& frame);
std::size_t body_length(const Frame& frame);

// Appends the stream encoding; "Frame of length {} is too large." (nothing
// appended) for a body over MAX_FRAME_SIZE.
std::expected<void, Error> write_to(const Frame& frame, std::vector<uint8_t>& out);
// The payload of one WebSocket binary message; no size limit.
std::vector<uint8_t> encode_for_ws_msg(const Frame& frame);
std::expected<Frame, Error> decode_from_ws_msg(const Bytes& payload, const KeyCache& cache);
// Decodes the body of a frame of `type`.
std::expected<Frame, Error> frame_from_bytes(FrameType type, const Bytes& body, const KeyCache& cache);

// The client's record inside the ClientInfo frame.
struct ClientInfo {
    uint64_t version = PROTOCOL_VERSION;
    std::vector<uint8_t> to_bytes() const;
};

// The ClientInfo frame signed with `key`.
frames::ClientInfo signed_client_info(const SecretKey& key);

// The receive buffer of a stream connection: bytes land in a shared chunk so
// that decoded frames can keep slices of it. Owned by one reader.
class RecvBuffer {
public:
    explicit RecvBuffer(std::size_t chunk_size = 64 * 1024) : chunk_size_(chunk_size) {}

    std::size_t size() const { return end_ - begin_; }
    std::span<const uint8_t> data() const;
    // Room to read into, at least `want` bytes; keeps the unread bytes.
    std::span<uint8_t> prepare(std::size_t want);
    void commit(std::size_t count) { end_ += count; }
    // Takes the next `count` unread bytes as a shared slice.
    Bytes take(std::size_t count);
    void consume(std::size_t count) { begin_ += count; }
    std::size_t capacity_left() const;

private:
    using Chunk = std::shared_ptr<std::vector<uint8_t>>;
    // A chunk of at least `size` bytes: a spare no slice holds any more, or
    // a new one. Reusing chunks spares a fresh, zeroed allocation (and its
    // page faults) for every chunk's worth of frames.
    Chunk chunk_of(std::size_t size);

    std::size_t chunk_size_;
    Chunk chunk_;
    std::array<Chunk, 8> spares_;  // earlier chunks, some perhaps still sliced
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The stream framing decoder. Its only state is the connection's KeyCache.
class RelayCodec {
public:
    explicit RelayCodec(KeyCache cache) : cache_(std::move(cache)) {}
    // One frame (its bytes consumed), nullopt for "need more bytes", or an
    // error (the frame's bytes consumed all the same, when it had arrived).
    // A header announcing more than MAX_FRAME_SIZE fails at once.
    std::expected<std::optional<Frame>, Error> decode(RecvBuffer& buffer) const;
    const KeyCache& cache() const { return cache_; }

private:
    KeyCache cache_;
};

}  // namespace pellix::relay
