/*
 * Turns relay frames read from a byte stream into received messages, turns outgoing messages into
 * frames, and opens a connection with the client handshake. The reader pulls bytes into a receive
 * buffer and lets the codec cut frames from it. The writer appends encoded frames to a byte vector
 * and writes that vector in one call, either on flush or once it reaches the back-pressure
 * boundary. Both halves share one stream through the shared pointer that split_stream creates.
 */
#include "pellix-relay/client/conn.hpp"

#include <fmt/format.h>

#include "pellix-relay/text.hpp"
#include "pellix/base/compact.hpp"
#include "pellix/base/log.hpp"

namespace pellix::relay {

namespace rt = selvras::rt;

namespace {
// Log target used by the handshake's debug events.
constexpr std::string_view kTarget = "pellix_relay::client::conn";

}  // namespace

// Picks the unit by divisibility. For example, 1'500'000'000 ns is not a whole second but is at
// least one, so it prints "1.5s". 250'000'000 ns is a whole number of milliseconds, so it prints
// "250ms". 2'500 ns prints "2500ns". Zero is divisible by a second and prints "0s".
std::string short_duration(std::chrono::nanoseconds d) {
    const auto ns = d.count();
    if (ns % 1'000'000'000 == 0) return fmt::format("{}s", ns / 1'000'000'000);
    if (ns >= 1'000'000'000) return fmt::format("{}s", static_cast<double>(ns) / 1e9);
    if (ns % 1'000'000 == 0) return fmt::format("{}ms", ns / 1'000'000);
    if (ns >= 1'000'000) return fmt::format("{}ms", static_cast<double>(ns) / 1e6);
    return fmt::format("{}ns", ns);
}

std::string debug_string(const ReceivedMessage& message) {
    return std::visit(
        Overloaded{
            [](const messages::ReceivedPacket& m) {
                return fmt::format("ReceivedPacket {{ remote_node_id: {}, .. }}", m.remote_node_id.short_hex());
            },
            [](const messages::NodeGone& m) { return fmt::format("NodeGone({})", m.node.short_hex()); },
            [](const messages::Ping& m) { return fmt::format("Ping({})", to_hex(m.data)); },
            [](const messages::Pong& m) { return fmt::format("Pong({})", to_hex(m.data)); },
            [](const messages::KeepAlive&) { return std::string("KeepAlive"); },
            [](const messages::Health& m) {
                // "None" shows only for an empty optional, and from_frame never builds one: it
                // always fills problem, even with an empty text.
                return fmt::format("Health {{ problem: {} }}", m.problem ? *m.problem : std::string("None"));
            },
            [](const messages::ServerRestarting& m) {
                return fmt::format("ServerRestarting {{ reconnect_in: {}, try_for: {} }}", short_duration(m.reconnect_in),
                                   short_duration(m.try_for));
            },
        },
        message);
}

// Takes the frame by value so that packet contents can be moved into the message instead of
// copied.
std::expected<ReceivedMessage, Error> from_frame(Frame frame) {
    using R = std::expected<ReceivedMessage, Error>;
    return std::visit(
        Overloaded{
            [](frames::RecvPacket& f) -> R { return messages::ReceivedPacket{f.src_key, std::move(f.content)}; },
            [](frames::PeerGone& f) -> R { return messages::NodeGone{f.node}; },
            [](frames::Ping& f) -> R { return messages::Ping{f.data}; },
            [](frames::Pong& f) -> R { return messages::Pong{f.data}; },
            [](frames::KeepAlive&) -> R { return messages::KeepAlive{}; },
            [](frames::Health& f) -> R {
                // The problem bytes are copied into a string and must be valid UTF-8. Otherwise
                // the whole frame becomes an error instead of a message.
                std::string text(reinterpret_cast<const char*>(f.problem.data()), f.problem.size());
                if (!is_utf8(text)) {
                    return std::unexpected(Error("invalid utf-8 sequence in health problem"));
                }
                return messages::Health{std::move(text)};
            },
            [](frames::Restarting& f) -> R {
                // The frame's fields are counts of milliseconds.
                return messages::ServerRestarting{std::chrono::milliseconds(f.reconnect_in),
                                                  std::chrono::milliseconds(f.try_for)};
            },
            [](auto& f) -> R {
                // Any other alternative is wrapped back into a Frame only to get its type name for
                // the error text.
                return std::unexpected(Error(fmt::format("unexpected packet: {}", debug_name(type_of(Frame(f))))));
            },
        },
        frame);
}

RelayConnReader::RelayConnReader(std::shared_ptr<ByteStream> stream, KeyCache cache)
    : stream_(std::move(stream)), codec_(std::move(cache)) {}

rt::awaitable<std::optional<std::expected<Frame, Error>>> RelayConnReader::next_frame() {
    // Once done_ is set by an error or the end of the stream, every later call returns nullopt
    // without touching the stream.
    while (!done_) {
        // Decoding comes before reading, so frames already buffered by an earlier read are
        // returned without waiting. The codec yields an error, an empty optional when bytes are
        // missing, or a frame.
        auto decoded = codec_.decode(buffer_);
        if (!decoded) {
            done_ = true;
            co_return std::unexpected(decoded.error());
        }
        if (*decoded) {
            co_return std::move(**decoded);
        }
        // Reads at most 16 KiB per round into space prepared at the buffer's end, and commits only
        // the bytes that actually arrived.
        auto room = buffer_.prepare(16 * 1024);
        auto n = co_await stream_->read_some(room);
        if (!n) {
            done_ = true;
            co_return std::unexpected(n.error());
        }
        // A zero-byte read is the end of the stream. It is a clean end only when no partial frame
        // is left in the buffer.
        if (*n == 0) {
            done_ = true;
            if (buffer_.size() > 0) {
                co_return std::unexpected(Error("bytes remaining on stream"));
            }
            co_return std::nullopt;
        }
        buffer_.commit(*n);
    }
    co_return std::nullopt;
}

rt::awaitable<std::optional<std::expected<ReceivedMessage, Error>>> RelayConnReader::next() {
    // Nullopt and errors from next_frame pass straight through. A decoded frame is then mapped by
    // from_frame, which can still fail.
    auto frame = co_await next_frame();
    if (!frame) {
        co_return std::nullopt;
    }
    if (!*frame) {
        co_return std::unexpected(frame->error());
    }
    co_return from_frame(std::move(**frame));
}

rt::awaitable<std::expected<void, Error>> RelayConnWriter::send_frame(const Frame& frame) {
    // The flush happens before the frame is queued, not after. So the buffer may pass the boundary
    // by one frame, and that frame leaves only on a later send or an explicit flush.
    if (buffer_.size() >= kBackpressureBoundary) {
        auto flushed = co_await flush();
        if (!flushed) {
            co_return flushed;
        }
    }
    co_return write_to(frame, buffer_);
}

rt::awaitable<std::expected<void, Error>> RelayConnWriter::send(SendMessage message) {
    // The size check runs before any conversion, so a rejected packet leaves the buffer untouched.
    if (auto* packet = std::get_if<messages::SendPacket>(&message); packet != nullptr && packet->packet.size() > MAX_PACKET_SIZE) {
        co_return std::unexpected(Error("Packet exceeds MAX_PACKET_SIZE"));
    }
    Frame frame = std::visit(Overloaded{
                                 [](messages::SendPacket& m) -> Frame { return frames::SendPacket{m.dst, std::move(m.packet)}; },
                                 [](messages::Ping& m) -> Frame { return frames::Ping{m.data}; },
                                 [](messages::Pong& m) -> Frame { return frames::Pong{m.data}; },
                             },
                             message);
    co_return co_await send_frame(frame);
}

rt::awaitable<std::expected<void, Error>> RelayConnWriter::flush() {
    if (buffer_.empty()) {
        co_return std::expected<void, Error>();
    }
    // The queued bytes are swapped out before the write is awaited. Sends made during the write
    // therefore append to a fresh buffer rather than the one being written.
    std::vector<uint8_t> sending;
    sending.swap(buffer_);
    auto written = co_await stream_->write_all(sending);
    sending.clear();
    // The emptied vector's capacity is handed back only when nothing was queued meanwhile.
    // Otherwise the new frames stay and this vector is dropped.
    if (buffer_.empty()) {
        buffer_.swap(sending);  // keep the capacity for the next frames
    }
    co_return written;
}

rt::awaitable<std::expected<void, Error>> RelayConnWriter::close() {
    // Queued frames are written before the send side is shut down.
    auto flushed = co_await flush();
    if (!flushed) {
        co_return flushed;
    }
    co_return co_await stream_->shutdown();
}

std::pair<RelayConnReader, RelayConnWriter> split_stream(std::unique_ptr<ByteStream> stream, KeyCache cache) {
    // The shared pointer keeps the stream alive until both halves are gone. Only the reader gets
    // the key cache, for its codec.
    std::shared_ptr<ByteStream> shared = std::move(stream);
    return {RelayConnReader(shared, std::move(cache)), RelayConnWriter(shared)};
}

rt::awaitable<std::expected<void, Error>> server_handshake(RelayConnWriter& writer, const SecretKey& key) {
    log::event(log::Level::debug, kTarget, "server_handshake: started");
    log::event(log::Level::debug, kTarget, "server_handshake: sending client_key: ClientInfo {{ version: {} }}",
               PROTOCOL_VERSION);
    // A send or flush error is returned as is, and no reply from the server is awaited.
    Frame info = signed_client_info(key);
    auto sent = co_await writer.send_frame(info);
    if (!sent) {
        co_return sent;
    }
    // send_frame only queues, so this flush is what puts the ClientInfo frame on the wire.
    auto flushed = co_await writer.flush();
    if (!flushed) {
        co_return flushed;
    }
    log::event(log::Level::debug, kTarget, "server_handshake: done");
    co_return std::expected<void, Error>();
}

}  // namespace pellix::relay
