/*
 * Serves an echo over QUIC streams and times a round trip with it: `echo_streams` copies each
 * incoming chunk back on the same stream pair, `EchoHandler` feeds it the router's connections,
 * and `until_echo` runs a writer task beside its own read until the first byte returns.
 */
#include "pellix/testing/echo.hpp"

#include <array>
#include <atomic>
#include <memory>

#include "platform/runtime/runtime.hpp"

namespace pellix::testing {

namespace rt = selvras::rt;
using namespace std::chrono_literals;

// Streams are served one at a time; the next `accept_bi` waits until the current stream's reading
// side has ended or failed.
rt::awaitable<void> echo_streams(quic::Connection conn) {
    for (;;) {
        auto streams = co_await conn.accept_bi();
        if (!streams) co_return;
        auto& [send, recv] = *streams;
        for (;;) {
            auto chunk = co_await recv.read(4096);
            // A read error or a result with no data ends this stream, and its sending side is then
            // finished.
            if (!chunk || !*chunk) break;
            if (!co_await send.write_all(**chunk)) break;
        }
        send.finish();
    }
}

rt::awaitable<std::expected<void, Error>> EchoHandler::accept(Connection conn) {
    co_await echo_streams(std::move(conn));
    co_return std::expected<void, Error>();
}

rt::awaitable<std::optional<std::chrono::steady_clock::duration>> until_echo(quic::SendStream& send,
                                                                             quic::RecvStream& recv,
                                                                             std::chrono::steady_clock::time_point since,
                                                                             std::chrono::milliseconds limit) {
    // Shared pointers keep the counter and stop flag alive for the spawned writer; `send` is
    // captured by reference, so the writer is joined before returning.
    auto written = std::make_shared<std::atomic<uint64_t>>(0);
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto writer = rt::spawn([&send, written, stop]() -> rt::awaitable<void> {
        const std::array<uint8_t, 1> byte{0x2a};
        while (!stop->load()) {
            if (!co_await send.write_all(byte)) co_return;
            written->fetch_add(1);
            co_await rt::sleep(10ms);
        }
    });
    std::array<uint8_t, 1> got{};
    auto first = co_await rt::timeout(limit, recv.read_exact(got));
    const bool echoed = first && *first;
    // Measured before the writer is stopped and joined, so the join's wait is not counted.
    const auto elapsed = std::chrono::steady_clock::now() - since;
    stop->store(true);
    co_await writer.join();
    if (!echoed) co_return std::nullopt;
    // One echoed byte is already read, so if 5 were written, 4 more are drained.
    for (uint64_t left = written->load() - 1; left > 0; --left) {
        if (!co_await recv.read_exact(got)) break;
    }
    co_return elapsed;
}

}  // namespace pellix::testing
