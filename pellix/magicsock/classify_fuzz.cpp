// Fuzz target: the receive path's sorting of one received buffer. The input
// is a 2-byte little-endian stride and the buffer. Every datagram must come
// out exactly once, as STUN, disco (first byte then zeroed) or QUIC, and the
// QUIC bytes must add up.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pellix/magicsock/classify.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const std::size_t stride = data[0] | (std::size_t{data[1]} << 8);
    std::vector<uint8_t> buffer(data + 2, data + size);
    std::size_t stun = 0, disco = 0, other_bytes = 0;
    const auto quic = pellix::classify_datagrams(
        buffer, stride,
        [&](std::span<const uint8_t> d) {
            if (!pellix::disco::stun_is(d)) std::abort();
            ++stun;
            other_bytes += d.size();
        },
        [&](const pellix::NodeId&, std::span<const uint8_t> box) {
            ++disco;
            other_bytes += box.size() + pellix::disco::kHeaderLength;
        });
    const std::size_t step = stride == 0 ? buffer.size() : stride;
    const std::size_t datagrams = buffer.empty() ? 0 : (buffer.size() + step - 1) / step;
    if (quic.count + stun + disco != datagrams || quic.bytes + other_bytes != buffer.size()) {
        std::abort();
    }
    for (std::size_t at = 0; at < buffer.size(); at += step) {
        const auto d = std::span<const uint8_t>(buffer).subspan(at, std::min(step, buffer.size() - at));
        if (d[0] != 0 && (pellix::disco::stun_is(d) || pellix::disco::split_packet(d))) {
            std::abort();  // recognised but left readable by QUIC
        }
    }
    return 0;
}
