// Test support: a bidirectional stream in memory, for running the getter and
// the provider against each other (or against a script) without sockets.
//
// Each direction is a bounded queue of written chunks, so a writer waits
// while its reader lags, as QUIC flow control would make it. A reader sees
// the writer's data in order, then its end, its reset or a lost connection;
// a writer whose reader stopped (or went away before the end) gets
// `Stopped` with the reader's code. Halves may live on different threads.
#pragma once

#include <memory>
#include <utility>

#include "pellix-blobs/protocol/stream.hpp"

namespace pellix::blobs::testing {

class MemorySend final : public SendHalf {
public:
    struct Shared;
    MemorySend(int64_t id, std::shared_ptr<Shared> shared);
    ~MemorySend() override;

    int64_t id() const override { return id_; }
    selvras::rt::awaitable<std::expected<void, quic::StreamError>> write_all(std::span<const uint8_t> bytes) override;
    std::expected<void, quic::StreamError> finish() override;
    // The reader, after what was written, sees a reset with `code`.
    void reset(uint64_t code);
    // The reader, after what was written, sees `error` (a lost connection).
    void break_with(quic::StreamError error);

private:
    int64_t id_;
    std::shared_ptr<Shared> shared_;
    bool closed_ = false;
};

class MemoryRecv final : public RecvHalf {
public:
    MemoryRecv(int64_t id, std::shared_ptr<MemorySend::Shared> shared);
    ~MemoryRecv() override;

    int64_t id() const override { return id_; }
    selvras::rt::awaitable<std::expected<std::optional<std::vector<uint8_t>>, quic::StreamError>> read(
        std::size_t max) override;
    void stop(uint64_t code) override;

private:
    int64_t id_;
    std::shared_ptr<MemorySend::Shared> shared_;
    std::vector<uint8_t> leftover_;
    std::size_t leftover_pos_ = 0;
    bool ended_ = false;
};

struct MemoryEnd {
    std::unique_ptr<MemorySend> send;
    std::unique_ptr<MemoryRecv> recv;
    StreamPair into_pair() && { return {std::move(send), std::move(recv)}; }
};

// Two ends of one stream: what one end sends, the other receives.
// `capacity` counts written chunks per direction.
std::pair<MemoryEnd, MemoryEnd> memory_duplex(std::size_t capacity = 16);

}  // namespace pellix::blobs::testing
