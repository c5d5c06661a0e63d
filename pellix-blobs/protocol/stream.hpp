// The two halves of one request stream, as the getter and the provider use
// them: a QUIC stream of a pellix connection, or in tests an in-memory pipe
// (testing/memory_stream.hpp). Failures are the QUIC transport's stream and
// connection errors, so both kinds fail alike.
//
// Each half is owned by one task at a time. Dropping a `SendHalf` finishes
// it; dropping a `RecvHalf` that has not reached its end asks the peer to
// stop sending (code 0).
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "pellix/endpoint/endpoint.hpp"
#include "pellix/quic/connection.hpp"
#include "platform/runtime/awaitable.hpp"

namespace pellix::blobs {

class SendHalf {
public:
    virtual ~SendHalf() = default;
    virtual int64_t id() const = 0;
    virtual selvras::rt::awaitable<std::expected<void, quic::StreamError>> write_all(std::span<const uint8_t> bytes) = 0;
    // No more data; the peer sees the end after what was written.
    virtual std::expected<void, quic::StreamError> finish() = 0;
};

class RecvHalf {
public:
    virtual ~RecvHalf() = default;
    virtual int64_t id() const = 0;
    // Up to `max` bytes; none at the end of the stream.
    virtual selvras::rt::awaitable<std::expected<std::optional<std::vector<uint8_t>>, quic::StreamError>> read(
        std::size_t max) = 0;
    // Asks the peer to stop sending; what is buffered is dropped.
    virtual void stop(uint64_t code) = 0;
};

struct StreamPair {
    std::unique_ptr<SendHalf> send;
    std::unique_ptr<RecvHalf> recv;
};

StreamPair quic_stream_pair(quic::SendStream send, quic::RecvStream recv);

// What a fetch needs of a connection: one new bidirectional stream. Made
// from a pellix connection (which it keeps until the stream is open), or
// in tests from any opener.
class FetchConnection {
public:
    using Opener = std::move_only_function<
        selvras::rt::awaitable<std::expected<StreamPair, quic::ConnectionError>>()>;

    FetchConnection(pellix::Connection connection);  // NOLINT: a connection is what a fetch is given
    explicit FetchConnection(Opener open) : open_(std::move(open)) {}

    // Called once.
    selvras::rt::awaitable<std::expected<StreamPair, quic::ConnectionError>> open_bi();

private:
    Opener open_;
};

}  // namespace pellix::blobs
