// Test and benchmark support: the receiving half of a stream that ends after
// a given number of bytes, as a connection that dies mid-transfer looks to
// its reader. Dropping it drops the inner half, which asks the peer to stop.
#pragma once

#include <algorithm>
#include <memory>

#include "pellix-blobs/protocol/stream.hpp"

namespace pellix::blobs::testing {

class CutRecv final : public RecvHalf {
public:
    CutRecv(std::unique_ptr<RecvHalf> inner, std::size_t left) : inner_(std::move(inner)), left_(left) {}
    int64_t id() const override { return inner_->id(); }
    selvras::rt::awaitable<std::expected<std::optional<std::vector<uint8_t>>, quic::StreamError>> read(
        std::size_t max) override {
        if (left_ == 0) co_return std::optional<std::vector<uint8_t>>();
        auto chunk = co_await inner_->read(std::min(max, left_));
        if (chunk && *chunk) left_ -= (*chunk)->size();
        co_return chunk;
    }
    void stop(uint64_t code) override { inner_->stop(code); }

private:
    std::unique_ptr<RecvHalf> inner_;
    std::size_t left_;
};

}  // namespace pellix::blobs::testing
