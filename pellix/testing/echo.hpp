// Test support: an echo of every byte of every bidirectional stream, and a
// probe that writes a byte every 10 ms until one comes back, for tests and
// benchmarks that time how long a connection takes to carry data again
// (after a link change, say).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"

namespace pellix::testing {

// Echoes each chunk as it arrives, stream after stream, until the
// connection ends.
selvras::rt::awaitable<void> echo_streams(quic::Connection conn);

// `echo_streams` as a protocol handler for the router.
class EchoHandler final : public ProtocolHandler {
public:
    std::string debug_string() const override { return "EchoHandler"; }
    selvras::rt::awaitable<std::expected<void, Error>> accept(Connection conn) override;
    selvras::rt::awaitable<void> shutdown() override { co_return; }
};

// Writes a byte every 10 ms on `send` until the first byte comes back on
// `recv` (the peer echoes); the time from `since` to that byte, or none when
// nothing came within `limit`. The bytes still under way are read before it
// returns, so the next probe on the same stream starts clean.
selvras::rt::awaitable<std::optional<std::chrono::steady_clock::duration>> until_echo(
    quic::SendStream& send, quic::RecvStream& recv, std::chrono::steady_clock::time_point since,
    std::chrono::milliseconds limit);

}  // namespace pellix::testing
