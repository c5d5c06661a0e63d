/*
 * The sender derives each byte from its offset in the stream, so the checker can recompute it from
 * its own running count and needs no copy of the data. The checker's verdict travels back as 16
 * bytes that send_pattern decodes into a PatternResult. The sender's close after reading that
 * answer is what ends the checker's wait for the connection.
 */
#include "pellix/testing/pattern_stream.hpp"

#include <fmt/format.h>

#include <array>
#include <vector>

namespace pellix::testing {

namespace rt = selvras::rt;

// The product wraps modulo 2^64 and bits 11 to 18 become the byte: offset 0 gives 0, offset 1
// gives 2654435761 >> 11 = 1296111, whose low byte is 239.
uint8_t pattern_byte(uint64_t offset) { return static_cast<uint8_t>((offset * 2654435761u) >> 11); }

rt::awaitable<std::expected<void, Error>> PatternChecker::accept(Connection conn) {
    auto streams = co_await conn.accept_bi();
    if (!streams) co_return std::unexpected(Error(streams.error().to_string()));
    auto& [send, recv] = *streams;
    uint64_t at = 0, good = 0;
    for (;;) {
        auto chunk = co_await recv.read(1 << 20);
        // A read error ends the loop just as the end of the stream does, so the answer still
        // reports the bytes read up to that point.
        if (!chunk || !*chunk) break;
        for (uint8_t b : **chunk) good += b == pattern_byte(at++) ? 1 : 0;
        seen.store(at);
    }
    std::array<uint8_t, 16> answer{};
    for (int i = 0; i < 8; ++i) {
        // Both counts are little-endian: at = 3000000 (0x2DC6C0) fills bytes 0 to 2 with 0xC0,
        // 0xC6, 0x2D and leaves bytes 3 to 7 zero.
        answer[std::size_t(i)] = uint8_t(at >> (8 * i));
        answer[std::size_t(8 + i)] = uint8_t(good >> (8 * i));
    }
    co_await send.write_all(answer);
    send.finish();
    co_await send.stopped_or_acked();
    co_await conn.closed();
    co_return std::expected<void, Error>();
}

rt::awaitable<PatternResult> send_pattern(Endpoint from, NodeAddr peer, std::string alpn, uint64_t bytes,
                                          std::atomic<uint64_t>* sent) {
    PatternResult out;
    auto conn = co_await from.connect(std::move(peer), std::move(alpn));
    if (!conn) {
        out.error = "connect: " + conn.error().to_string();
        co_return out;
    }
    auto streams = co_await conn->open_bi();
    if (!streams) {
        out.error = "open_bi: " + streams.error().to_string();
        co_return out;
    }
    auto& [send, recv] = *streams;
    std::vector<uint8_t> block(256 << 10);
    for (uint64_t offset = 0; offset < bytes;) {
        const auto n = std::size_t(std::min<uint64_t>(block.size(), bytes - offset));
        for (std::size_t i = 0; i < n; ++i) block[i] = pattern_byte(offset + i);
        if (!co_await send.write_all(std::span<const uint8_t>(block).first(n))) {
            out.error = fmt::format("the write failed at byte {}", offset);
            co_return out;
        }
        offset += n;
        if (sent) *sent = offset;
    }
    send.finish();
    std::array<uint8_t, 16> answer{};
    if (auto r = co_await recv.read_exact(answer); !r) {
        out.error = "no answer: " + r.error().to_string();
        co_return out;
    }
    // Walking from the top byte down and shifting left rebuilds the little-endian counts the
    // checker wrote.
    for (int i = 7; i >= 0; --i) {
        out.seen = (out.seen << 8) | answer[std::size_t(i)];
        out.good = (out.good << 8) | answer[std::size_t(8 + i)];
    }
    // The checker waits for this close after sending its answer.
    conn->close(0, "done");
    co_return out;
}

}  // namespace pellix::testing
