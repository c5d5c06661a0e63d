/*
 * Encodes and decodes relay frames. For encoding, type_of maps the variant alternative to its type
 * byte, body_length sizes the body and write_body appends its fields; write_to prefixes a 5-byte
 * header, while encode_for_ws_msg prefixes only the type byte. For decoding, RelayCodec::decode
 * waits in a RecvBuffer until a whole frame has arrived, then passes a shared slice of its body to
 * frame_from_bytes, which checks lengths and node keys through the KeyCache. RecvBuffer keeps
 * bytes in reference-counted chunks and reuses a chunk once no slice refers to it.
 */
#include "pellix-relay/protos/relay.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include "pellix-relay/text.hpp"
#include "pellix/base/compact.hpp"

namespace pellix::relay {

// Only the ten known type bytes keep their value; any other byte, such as 3 or 9, becomes Unknown,
// which frame_from_bytes rejects.
FrameType frame_type_from_byte(uint8_t byte) {
    switch (byte) {
        case 2: case 4: case 5: case 6: case 7: case 8: case 12: case 13: case 14: case 15:
            return static_cast<FrameType>(byte);
        default: return FrameType::Unknown;
    }
}

std::string_view debug_name(FrameType type) {
    switch (type) {
        case FrameType::ClientInfo: return "ClientInfo";
        case FrameType::SendPacket: return "SendPacket";
        case FrameType::RecvPacket: return "RecvPacket";
        case FrameType::KeepAlive: return "KeepAlive";
        case FrameType::NotePreferred: return "NotePreferred";
        case FrameType::PeerGone: return "PeerGone";
        case FrameType::Ping: return "Ping";
        case FrameType::Pong: return "Pong";
        case FrameType::Health: return "Health";
        case FrameType::Restarting: return "Restarting";
        case FrameType::Unknown: return "Unknown";
    }
    return "Unknown";
}

// The variant's alternative index picks the type, so kTypes must follow Frame's alternative order:
// index 6 (frames::Ping) gives FrameType::Ping, byte 12.
FrameType type_of(const Frame& frame) {
    static constexpr FrameType kTypes[] = {FrameType::ClientInfo,    FrameType::SendPacket, FrameType::RecvPacket,
                                           FrameType::KeepAlive,     FrameType::NotePreferred, FrameType::PeerGone,
                                           FrameType::Ping,          FrameType::Pong,       FrameType::Health,
                                           FrameType::Restarting};
    return kTypes[frame.index()];
}

namespace {

// Appends `v` most significant byte first: 1000 (0x3E8) becomes 00 00 03 E8.
void put32(std::vector<uint8_t>& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

// The inverse of put32; the span must hold at least 4 bytes.
uint32_t be32(std::span<const uint8_t> b) {
    return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
}

void append(std::vector<uint8_t>& out, std::span<const uint8_t> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

// Writes the fields in the order and at the offsets frame_from_bytes reads them, and exactly as
// many bytes as body_length counts, since write_to has already put that count in the header.
void write_body(const Frame& frame, std::vector<uint8_t>& out) {
    std::visit(Overloaded{
                   [&](const frames::ClientInfo& f) {
                       append(out, CLIENT_INFO_MAGIC);
                       append(out, f.client_public_key.as_bytes());
                       append(out, f.signature);
                       append(out, f.message);
                   },
                   [&](const frames::SendPacket& f) {
                       append(out, f.dst_key.as_bytes());
                       append(out, f.packet);
                   },
                   [&](const frames::RecvPacket& f) {
                       append(out, f.src_key.as_bytes());
                       append(out, f.content);
                   },
                   [&](const frames::KeepAlive&) {},
                   [&](const frames::NotePreferred& f) { out.push_back(f.preferred ? 1 : 0); },
                   [&](const frames::PeerGone& f) { append(out, f.node.as_bytes()); },
                   [&](const frames::Ping& f) { append(out, f.data); },
                   [&](const frames::Pong& f) { append(out, f.data); },
                   [&](const frames::Health& f) { append(out, f.problem); },
                   [&](const frames::Restarting& f) {
                       put32(out, f.reconnect_in);
                       put32(out, f.try_for);
                   },
               },
               frame);
}

Error invalid(std::string text) { return Error(std::move(text)); }

}  // namespace

// ClientInfo's 105 is the magic (9), key (32) and signature (64); Restarting's 8 is its two 32-bit
// fields.
std::size_t body_length(const Frame& frame) {
    return std::visit(Overloaded{
                          [](const frames::ClientInfo& f) { return 105 + f.message.size(); },
                          [](const frames::SendPacket& f) { return 32 + f.packet.size(); },
                          [](const frames::RecvPacket& f) { return 32 + f.content.size(); },
                          [](const frames::KeepAlive&) -> std::size_t { return 0; },
                          [](const frames::NotePreferred&) -> std::size_t { return 1; },
                          [](const frames::PeerGone&) -> std::size_t { return 32; },
                          [](const frames::Ping&) -> std::size_t { return 8; },
                          [](const frames::Pong&) -> std::size_t { return 8; },
                          [](const frames::Health& f) { return f.problem.size(); },
                          [](const frames::Restarting&) -> std::size_t { return 8; },
                      },
                      frame);
}

std::expected<void, Error> write_to(const Frame& frame, std::vector<uint8_t>& out) {
    const std::size_t length = body_length(frame);
    // The check comes before anything is appended, so `out` is unchanged on failure; a length that
    // passes also fits the 32-bit header field.
    if (length > MAX_FRAME_SIZE) {
        return std::unexpected(Error(fmt::format("Frame of length {} is too large.", length)));
    }
    out.reserve(out.size() + FRAME_HEADER_LENGTH + length);
    out.push_back(static_cast<uint8_t>(type_of(frame)));
    put32(out, static_cast<uint32_t>(length));
    write_body(frame, out);
    return {};
}

std::vector<uint8_t> encode_for_ws_msg(const Frame& frame) {
    std::vector<uint8_t> out;
    out.reserve(1 + body_length(frame));
    out.push_back(static_cast<uint8_t>(type_of(frame)));
    write_body(frame, out);
    return out;
}

// An empty message has no type byte and fails; a one-byte message decodes an empty body.
std::expected<Frame, Error> decode_from_ws_msg(const Bytes& payload, const KeyCache& cache) {
    if (payload.empty()) {
        return std::unexpected(invalid("error parsing relay frame: too few bytes (0)"));
    }
    return frame_from_bytes(frame_type_from_byte(payload.data()[0]), payload.slice_from(1), cache);
}

std::expected<Frame, Error> frame_from_bytes(FrameType type, const Bytes& body, const KeyCache& cache) {
    const std::size_t n = body.size();
    auto bytes = body.span();
    // Shared by SendPacket and RecvPacket. The body needs the 32-byte key, followed by at most
    // MAX_PACKET_SIZE bytes: n = 32 gives an empty packet, and n = 32 + 65537 fails. The n < 32
    // test comes first, so n - 32 cannot wrap around.
    auto packet = [&](const char* name) -> std::expected<std::pair<NodeId, Bytes>, Error> {
        if (n < 32) {
            return std::unexpected(invalid(fmt::format("invalid {} packet frame length: {}", name, n)));
        }
        if (n - 32 > MAX_PACKET_SIZE) {
            return std::unexpected(
                invalid(fmt::format("data packet longer ({}) than max of {}", n - 32, MAX_PACKET_SIZE)));
        }
        // A key that is no curve point rejects the whole frame with the cache's error.
        auto key = cache.key_from_slice(bytes.first(32));
        if (!key) {
            return std::unexpected(key.error());
        }
        return std::pair{*key, body.slice_from(32)};
    };
    switch (type) {
        case FrameType::ClientInfo: {
            // 105 bytes is the fixed part, so the message may be empty.
            if (n < 105) {
                return std::unexpected(invalid(fmt::format("invalid client info frame length: {}", n)));
            }
            if (!std::equal(CLIENT_INFO_MAGIC.begin(), CLIENT_INFO_MAGIC.end(), bytes.begin())) {
                return std::unexpected(invalid("invalid client info frame magic"));
            }
            // The offsets follow the layout: the key at 9, right after the magic; the signature at
            // 41 = 9 + 32; the message from 105 = 41 + 64.
            auto key = cache.key_from_slice(bytes.subspan(9, 32));
            if (!key) {
                return std::unexpected(key.error());
            }
            Signature sig{};
            std::copy_n(bytes.begin() + 41, 64, sig.begin());
            return frames::ClientInfo{*key, body.slice_from(105), sig};
        }
        case FrameType::SendPacket: {
            auto p = packet("send");
            if (!p) return std::unexpected(p.error());
            return frames::SendPacket{p->first, std::move(p->second)};
        }
        case FrameType::RecvPacket: {
            auto p = packet("recv");
            if (!p) return std::unexpected(p.error());
            return frames::RecvPacket{p->first, std::move(p->second)};
        }
        case FrameType::KeepAlive:
            if (n != 0) return std::unexpected(invalid("invalid keep alive frame length"));
            return frames::KeepAlive{};
        case FrameType::NotePreferred:
            if (n != 1) return std::unexpected(invalid("invalid note preferred frame length"));
            // Any byte other than 0 or 1, for example 2, is rejected.
            if (bytes[0] > 1) return std::unexpected(invalid("invalid note preferred frame content"));
            return frames::NotePreferred{bytes[0] == 1};
        case FrameType::PeerGone: {
            if (n != 32) return std::unexpected(invalid("invalid peer gone frame length"));
            auto key = cache.key_from_slice(bytes);
            if (!key) return std::unexpected(key.error());
            return frames::PeerGone{*key};
        }
        case FrameType::Ping:
        case FrameType::Pong: {
            if (n != 8) {
                return std::unexpected(
                    invalid(type == FrameType::Ping ? "invalid ping frame length" : "invalid pong frame length"));
            }
            PingData data{};
            std::copy_n(bytes.begin(), 8, data.begin());
            if (type == FrameType::Ping) return frames::Ping{data};
            return frames::Pong{data};
        }
        // Health takes the body as it is, of any length, including empty.
        case FrameType::Health: return frames::Health{body};
        case FrameType::Restarting:
            if (n != 8) return std::unexpected(invalid(fmt::format("invalid restarting frame length: {}", n)));
            // reconnect_in is read from the first 4 bytes and try_for from the next 4.
            return frames::Restarting{be32(bytes.first(4)), be32(bytes.subspan(4, 4))};
        // Unknown falls through to the error below, which names the type "Unknown" rather than
        // showing the byte received.
        case FrameType::Unknown: break;
    }
    return std::unexpected(invalid(fmt::format("invalid frame type: {}", debug_name(type))));
}

std::vector<uint8_t> ClientInfo::to_bytes() const {
    CompactWriter w;
    w.varint(version);
    return w.take();
}

// The signature covers exactly the message bytes placed in the frame, which carry the default
// version.
frames::ClientInfo signed_client_info(const SecretKey& key) {
    auto message = ClientInfo{}.to_bytes();
    auto signature = key.sign(message);
    return frames::ClientInfo{key.public_key(), Bytes(std::move(message)), signature};
}

std::span<const uint8_t> RecvBuffer::data() const {
    if (!chunk_) return {};
    return std::span<const uint8_t>(chunk_->data() + begin_, end_ - begin_);
}

std::size_t RecvBuffer::capacity_left() const { return chunk_ ? chunk_->size() - end_ : 0; }

// In the first case, enough room after end_ is returned as it is. In the second, a chunk held by
// no slice, with enough room once compacted, has its unread bytes moved to the front. Otherwise a
// new chunk of max(chunk_size_, unread + want) takes a copy of the unread bytes and the old chunk
// is parked. For example, with a 64 KiB chunk, begin_ 60000, end_ 65000 and want 2000, only 536
// bytes remain after end_; since 65536 − 5000 ≥ 2000, an unshared chunk is compacted and end_
// becomes 5000. The returned span may exceed `want`.
std::span<uint8_t> RecvBuffer::prepare(std::size_t want) {
    if (chunk_ && chunk_->size() - end_ >= want) {
        return std::span<uint8_t>(chunk_->data() + end_, chunk_->size() - end_);
    }
    const std::size_t unread = size();
    if (chunk_ && chunk_.use_count() == 1 && chunk_->size() - unread >= want) {
        // Nobody holds a slice of this chunk: move the unread bytes down.
        std::atomic_thread_fence(std::memory_order_acquire);
        // memmove, not memcpy, because source and destination overlap when unread exceeds begin_.
        std::memmove(chunk_->data(), chunk_->data() + begin_, unread);
    } else {
        // Slices of the old chunk may still be read elsewhere: another one.
        auto next = chunk_of(std::max(chunk_size_, unread + want));
        // On the first call chunk_ is null and unread is 0, so nothing is copied or parked.
        if (unread > 0) {
            std::memcpy(next->data(), chunk_->data() + begin_, unread);
        }
        if (chunk_) {
            // The first empty spare slot takes the old chunk; when all 8 slots are full, slot 0 is
            // overwritten and this buffer drops its hold on that chunk.
            auto slot = std::find(spares_.begin(), spares_.end(), nullptr);
            *(slot != spares_.end() ? slot : spares_.begin()) = std::move(chunk_);
        }
        chunk_ = std::move(next);
    }
    begin_ = 0;
    end_ = unread;
    return std::span<uint8_t>(chunk_->data() + end_, chunk_->size() - end_);
}

// Takes the first spare that is unshared and big enough, emptying its slot for a later park;
// otherwise it allocates a zero-filled vector.
RecvBuffer::Chunk RecvBuffer::chunk_of(std::size_t size) {
    for (auto& spare : spares_) {
        if (spare && spare.use_count() == 1 && spare->size() >= size) {
            // The last slice may have been dropped on another thread: see
            // its reads before writing over them.
            std::atomic_thread_fence(std::memory_order_acquire);
            return std::exchange(spare, nullptr);
        }
    }
    return std::make_shared<std::vector<uint8_t>>(size);
}

Bytes RecvBuffer::take(std::size_t count) {
    SLV_ASSERT(count <= size(), "taking more than is buffered");
    // The slice shares chunk_ and raises its use count, so prepare neither compacts this chunk nor
    // reuses it while the slice lives.
    Bytes out(chunk_, begin_, count);
    begin_ += count;
    return out;
}

// Take a header 04 00 00 00 28 (SendPacket with a 40-byte body) with 20 bytes buffered. Then
// missing = 5 + 40 − 20 = 25. If less than 25 bytes of room remain, prepare(25) makes room for the
// rest of the frame before nullopt is returned.
std::expected<std::optional<Frame>, Error> RelayCodec::decode(RecvBuffer& buffer) const {
    if (buffer.size() < FRAME_HEADER_LENGTH) {
        return std::nullopt;
    }
    auto head = buffer.data();
    const FrameType type = frame_type_from_byte(head[0]);
    const std::size_t length = be32(head.subspan(1, 4));
    // The length is checked before waiting for the body, so an oversized frame fails without being
    // buffered.
    if (length > MAX_FRAME_SIZE) {
        return std::unexpected(Error(fmt::format("Frame of length {} is too large.", length)));
    }
    if (buffer.size() < FRAME_HEADER_LENGTH + length) {
        const std::size_t missing = FRAME_HEADER_LENGTH + length - buffer.size();
        if (buffer.capacity_left() < missing) {
            buffer.prepare(missing);
        }
        return std::nullopt;
    }
    // Header and body leave the buffer before parsing, so a frame that fails to parse, including
    // one of Unknown type, is still consumed.
    buffer.consume(FRAME_HEADER_LENGTH);
    Bytes body = buffer.take(length);
    auto frame = frame_from_bytes(type, body, cache_);
    if (!frame) {
        return std::unexpected(frame.error());
    }
    return std::optional<Frame>(std::move(*frame));
}

}  // namespace pellix::relay
