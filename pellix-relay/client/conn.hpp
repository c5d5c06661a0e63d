// An established relay connection: relay frames over the upgraded byte
// stream, seen by the relay actor as a stream of `ReceivedMessage`s and a
// sink of `SendMessage`s, and the handshake that opens it.
//
// `split_stream` gives a reader half and a writer half that share the
// stream; one task may read while another writes (or one task may do both,
// interleaved). Queued frames collect in the writer's buffer and go out in
// one write when the buffer passes its back-pressure boundary or on flush.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "pellix-relay/client/stream.hpp"
#include "pellix-relay/protos/relay.hpp"

namespace pellix::relay {

namespace messages {
struct ReceivedPacket {
    NodeId remote_node_id;
    Bytes data;
};
struct NodeGone {
    NodeId node;
};
struct Ping {
    PingData data;
};
struct Pong {
    PingData data;
};
struct KeepAlive {};
struct Health {
    std::optional<std::string> problem;
};
struct ServerRestarting {
    std::chrono::milliseconds reconnect_in;
    std::chrono::milliseconds try_for;
};
struct SendPacket {
    NodeId dst;
    Bytes packet;
};
}  // namespace messages

using ReceivedMessage = std::variant<messages::ReceivedPacket, messages::NodeGone, messages::Ping, messages::Pong,
                                     messages::KeepAlive, messages::Health, messages::ServerRestarting>;
using SendMessage = std::variant<messages::SendPacket, messages::Ping, messages::Pong>;

// "ReceivedPacket { remote_node_id: <hex>, .. }", "Ping(<hex>)" and so on.
std::string debug_string(const ReceivedMessage& message);

// The message a frame from the server stands for; "unexpected packet: {}"
// for the frames only clients send, a UTF-8 error for a Health text that is not.
std::expected<ReceivedMessage, Error> from_frame(Frame frame);

class RelayConnReader {
public:
    RelayConnReader(std::shared_ptr<ByteStream> stream, KeyCache cache);
    // The next message; nullopt at the end of the stream. After an error
    // (a decode error, "bytes remaining on stream") the reader yields no more.
    selvras::rt::awaitable<std::optional<std::expected<ReceivedMessage, Error>>> next();
    // The next frame itself, for servers; the same ending rules.
    selvras::rt::awaitable<std::optional<std::expected<Frame, Error>>> next_frame();
    boost::asio::ip::tcp::endpoint local_endpoint() const { return stream_->local_endpoint(); }

private:
    std::shared_ptr<ByteStream> stream_;
    RelayCodec codec_;
    RecvBuffer buffer_;
    bool done_ = false;
};

class RelayConnWriter {
public:
    static constexpr std::size_t kBackpressureBoundary = 128 * 1024;

    explicit RelayConnWriter(std::shared_ptr<ByteStream> stream) : stream_(std::move(stream)) {}

    // Queues one message, flushing first when the buffer has reached its
    // boundary. "Packet exceeds MAX_PACKET_SIZE" (nothing queued, the
    // connection stays usable) for a payload over 65536 bytes.
    selvras::rt::awaitable<std::expected<void, Error>> send(SendMessage message);
    // The same for any frame (the handshake, servers).
    selvras::rt::awaitable<std::expected<void, Error>> send_frame(const Frame& frame);
    // Writes what is queued.
    selvras::rt::awaitable<std::expected<void, Error>> flush();
    // Flushes, then ends the sending side.
    selvras::rt::awaitable<std::expected<void, Error>> close();

private:
    std::shared_ptr<ByteStream> stream_;
    std::vector<uint8_t> buffer_;
};

// The two halves of a connection over `stream`.
std::pair<RelayConnReader, RelayConnWriter> split_stream(std::unique_ptr<ByteStream> stream, KeyCache cache);

// Sends the signed ClientInfo frame and flushes; the server answers nothing.
selvras::rt::awaitable<std::expected<void, Error>> server_handshake(RelayConnWriter& writer, const SecretKey& key);

}  // namespace pellix::relay
