/*
 * In-memory stream pairs for tests. Each direction is a bounded channel of byte chunks plus state
 * shared under a mutex: how the sender ended and whether the reader stopped. `finish` and `reset`
 * drop the shared sender so the reader sees the end, and `reset` also leaves an error for the
 * reader to report. The receiver hands chunks on whole or splits a larger one across reads. `stop`
 * records a code for later writes to fail with and closes the receiving end. `memory_duplex` wires
 * two directions crosswise into two ends that share one id.
 */
#include "pellix-blobs/protocol/testing/memory_stream.hpp"

#include <atomic>
#include <mutex>

#include "platform/runtime/channel.hpp"

namespace pellix::blobs::testing {

namespace rt = selvras::rt;
using Kind = quic::StreamError::Kind;

// One direction. The queue's end (every sender gone) is the end of the
// stream unless `reader_error` says how it ended instead.
struct MemorySend::Shared {
    Shared(rt::Sender<std::vector<uint8_t>> tx, rt::Receiver<std::vector<uint8_t>> rx)
        : tx(std::move(tx)), rx(std::move(rx)) {}
    std::mutex mutex;
    // Optional so that `finish` and `reset` can drop it. A writer's own copy keeps the channel
    // open until its send is done.
    std::optional<rt::Sender<std::vector<uint8_t>>> tx;
    rt::Receiver<std::vector<uint8_t>> rx;
    // Set only by the first `break_with`; later breaks keep it.
    std::optional<quic::StreamError> reader_error;
    std::optional<uint64_t> stop_code;
};

MemorySend::MemorySend(int64_t id, std::shared_ptr<Shared> shared) : id_(id), shared_(std::move(shared)) {}

// A second `finish` returns `Closed`, which the destructor ignores.
MemorySend::~MemorySend() { (void)finish(); }

rt::awaitable<std::expected<void, quic::StreamError>> MemorySend::write_all(std::span<const uint8_t> bytes) {
    // The sender is copied under the lock and used outside it. `send` can wait on a full channel,
    // and holding the mutex across that wait would block `stop` and `finish`.
    std::optional<rt::Sender<std::vector<uint8_t>>> tx;
    {
        std::lock_guard lock(shared_->mutex);
        // `Stopped` is checked before `Closed`, so a stop shows its code even after finish.
        if (shared_->stop_code) co_return std::unexpected(quic::StreamError{Kind::Stopped, *shared_->stop_code, {}});
        if (closed_ || !shared_->tx) co_return std::unexpected(quic::StreamError{Kind::Closed, 0, {}});
        tx = *shared_->tx;
    }
    std::vector<uint8_t> chunk(bytes.begin(), bytes.end());
    auto sent = co_await tx->send(std::move(chunk));
    // A failed send means the reader closed its end, which is reported as `Stopped` with its code,
    // or 0 if none was stored.
    if (!sent) {
        std::lock_guard lock(shared_->mutex);
        co_return std::unexpected(quic::StreamError{Kind::Stopped, shared_->stop_code.value_or(0), {}});
    }
    co_return std::expected<void, quic::StreamError>();
}

std::expected<void, quic::StreamError> MemorySend::finish() {
    std::lock_guard lock(shared_->mutex);
    // Only the first `finish` succeeds.
    if (closed_) return std::unexpected(quic::StreamError{Kind::Closed, 0, {}});
    closed_ = true;
    shared_->tx.reset();
    return {};
}

void MemorySend::reset(uint64_t code) { break_with(quic::StreamError{Kind::Reset, code, {}}); }

void MemorySend::break_with(quic::StreamError error) {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->reader_error) shared_->reader_error = std::move(error);
    closed_ = true;
    shared_->tx.reset();
}

MemoryRecv::MemoryRecv(int64_t id, std::shared_ptr<MemorySend::Shared> shared) : id_(id), shared_(std::move(shared)) {}

// Ended means a clean end was read or `stop` ran; any other drop stops the peer with code 0.
MemoryRecv::~MemoryRecv() {
    if (!ended_) stop(0);
}

rt::awaitable<std::expected<std::optional<std::vector<uint8_t>>, quic::StreamError>> MemoryRecv::read(
    std::size_t max) {
    if (leftover_pos_ == leftover_.size()) {
        auto chunk = co_await shared_->rx.recv();
        // Once the channel ends, a stored reset error is returned on every later read; only a
        // clean end sets `ended_`.
        if (!chunk) {
            std::lock_guard lock(shared_->mutex);
            if (shared_->reader_error) co_return std::unexpected(*shared_->reader_error);
            ended_ = true;
            co_return std::optional<std::vector<uint8_t>>();
        }
        // With max 10 and a 25-byte chunk, the reads return 10, then 10, then 5 from `leftover_`,
        // and only then receive again.
        if (chunk->size() <= max) co_return std::move(chunk);  // handed on whole, not copied
        leftover_ = std::move(*chunk);
        leftover_pos_ = 0;
    }
    const std::size_t n = std::min(max, leftover_.size() - leftover_pos_);
    std::vector<uint8_t> out(leftover_.begin() + static_cast<std::ptrdiff_t>(leftover_pos_),
                             leftover_.begin() + static_cast<std::ptrdiff_t>(leftover_pos_ + n));
    leftover_pos_ += n;
    co_return std::optional<std::vector<uint8_t>>(std::move(out));
}

void MemoryRecv::stop(uint64_t code) {
    {
        std::lock_guard lock(shared_->mutex);
        // The first stop code wins.
        if (!shared_->stop_code) shared_->stop_code = code;
    }
    ended_ = true;
    // Closing the receiver makes pending and later sends fail, which `write_all` reports as
    // `Stopped`.
    shared_->rx.close();
}

namespace {

std::pair<std::unique_ptr<MemorySend>, std::unique_ptr<MemoryRecv>> direction(int64_t id, std::size_t capacity) {
    auto [tx, rx] = rt::channel<std::vector<uint8_t>>(capacity);
    auto shared = std::make_shared<MemorySend::Shared>(std::move(tx), std::move(rx));
    return {std::make_unique<MemorySend>(id, shared), std::make_unique<MemoryRecv>(id, shared)};
}

// Each duplex takes an id 4 above the previous one; both of its directions use the same id.
std::atomic<int64_t> next_id{0};

}  // namespace

std::pair<MemoryEnd, MemoryEnd> memory_duplex(std::size_t capacity) {
    const int64_t id = next_id.fetch_add(4);
    // The two directions cross: a's send feeds b's receive, and b's send feeds a's receive.
    auto [a_send, b_recv] = direction(id, capacity);
    auto [b_send, a_recv] = direction(id, capacity);
    return {MemoryEnd{std::move(a_send), std::move(a_recv)}, MemoryEnd{std::move(b_send), std::move(b_recv)}};
}

}  // namespace pellix::blobs::testing
