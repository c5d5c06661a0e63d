// Test support: a stream of a fixed byte pattern that the receiving side
// checks as it reads, for tests and benchmarks that must show every byte
// arrived intact without keeping it. One bidirectional stream per
// connection: the sender writes `bytes` of the pattern and finishes; the
// checker compares each byte and answers with the number it read and the
// number that matched (two little-endian u64), then waits for the close.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"

namespace pellix::testing {

uint8_t pattern_byte(uint64_t offset);

// A protocol handler for the router; `seen` counts the bytes read so far.
class PatternChecker final : public ProtocolHandler {
public:
    std::string debug_string() const override { return "PatternChecker"; }
    selvras::rt::awaitable<std::expected<void, Error>> accept(Connection conn) override;
    selvras::rt::awaitable<void> shutdown() override { co_return; }
    std::atomic<uint64_t> seen{0};
};

struct PatternResult {
    uint64_t seen = 0;  // bytes the checker read
    uint64_t good = 0;  // of which matched the pattern
    std::string error;  // empty when the answer came
};

// Sends `bytes` of the pattern to `peer` over a new connection of `alpn`,
// reads the checker's answer and closes; `sent`, when given, counts the
// bytes written so far and must outlive the task.
selvras::rt::awaitable<PatternResult> send_pattern(Endpoint from, NodeAddr peer, std::string alpn, uint64_t bytes,
                                                   std::atomic<uint64_t>* sent = nullptr);

}  // namespace pellix::testing
