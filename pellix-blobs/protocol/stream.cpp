/*
 * Adapts QUIC send and receive streams to `SendHalf` and `RecvHalf` by forwarding each call
 * unchanged. It also makes a `FetchConnection` from a pellix connection: the opener lambda owns
 * the connection and opens one bidirectional stream. `open_bi` moves the opener into its own frame
 * before awaiting it.
 */
#include "pellix-blobs/protocol/stream.hpp"

#include "platform/panic.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

namespace {

class QuicSend final : public SendHalf {
public:
    explicit QuicSend(quic::SendStream s) : s_(std::move(s)) {}
    int64_t id() const override { return s_.id(); }
    rt::awaitable<std::expected<void, quic::StreamError>> write_all(std::span<const uint8_t> bytes) override {
        return s_.write_all(bytes);
    }
    std::expected<void, quic::StreamError> finish() override { return s_.finish(); }

private:
    quic::SendStream s_;
};

class QuicRecv final : public RecvHalf {
public:
    explicit QuicRecv(quic::RecvStream s) : s_(std::move(s)) {}
    int64_t id() const override { return s_.id(); }
    rt::awaitable<std::expected<std::optional<std::vector<uint8_t>>, quic::StreamError>> read(
        std::size_t max) override {
        return s_.read(max);
    }
    void stop(uint64_t code) override { s_.stop(code); }

private:
    quic::RecvStream s_;
};

}  // namespace

StreamPair quic_stream_pair(quic::SendStream send, quic::RecvStream recv) {
    return {std::make_unique<QuicSend>(std::move(send)), std::make_unique<QuicRecv>(std::move(recv))};
}

FetchConnection::FetchConnection(pellix::Connection connection)
    : open_([conn = std::move(connection)]() -> rt::awaitable<std::expected<StreamPair, quic::ConnectionError>> {
          auto streams = co_await conn.open_bi();
          if (!streams) co_return std::unexpected(streams.error());
          co_return quic_stream_pair(std::move(streams->first), std::move(streams->second));
      }) {}

rt::awaitable<std::expected<StreamPair, quic::ConnectionError>> FetchConnection::open_bi() {
    // A second call fails this assertion.
    SLV_ASSERT(static_cast<bool>(open_), "a fetch connection opens one stream");
    // The lambda is a coroutine that reads its capture while suspended. Holding the opener in this
    // frame keeps the capture alive until it finishes.
    auto open = std::move(open_);
    co_return co_await open();
}

}  // namespace pellix::blobs
