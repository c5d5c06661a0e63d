/*
 * Packs datagrams into relay payloads of length-prefixed records and splits received payloads back
 * into datagrams. The packer walks its span with a cursor, so each call yields one payload. The
 * splitter walks its payload with an offset.
 */
#include "pellix/magicsock/relay_actor/datagram_packing.hpp"

#include <cstring>

namespace pellix {

std::optional<std::pair<NodeId, Bytes>> DatagramPacker::next_packet() {
    // Size the payload to what fits first, so no 64 KiB buffer is reserved
    // for a packet of one small datagram.
    std::size_t total = 0;
    std::size_t end = next_;
    // Stops at the first record that would go past kMaxRelayPayload. Two 40000-byte datagrams need
    // 80004 bytes, so the first call packs one and the second call packs the other.
    while (end < datagrams_.size()) {
        const std::size_t len = datagrams_[end].size();
        if (len > kMaxRelayDatagram) {
            // An oversized datagram is skipped here only when it comes first in this payload.
            // Later in a payload it ends that payload and is then skipped at the start of the next
            // call.
            if (total == 0 && end == next_) {
                ++skipped_;
                ++next_;
                ++end;
                continue;
            }
            break;
        }
        if (total + 2 + len > kMaxRelayPayload) {
            break;
        }
        total += 2 + len;
        ++end;
    }
    if (end == next_) {
        return std::nullopt;
    }
    std::vector<uint8_t> payload;
    payload.reserve(total);
    for (std::size_t i = next_; i < end; ++i) {
        const auto& d = datagrams_[i];
        payload.push_back(static_cast<uint8_t>(d.size()));
        payload.push_back(static_cast<uint8_t>(d.size() >> 8));
        payload.insert(payload.end(), d.begin(), d.end());
    }
    next_ = end;
    return std::pair{dst_, Bytes(std::move(payload))};
}

std::expected<std::optional<Bytes>, std::monostate> DatagramSplitter::next() {
    const std::size_t left = payload_.size() - at_;
    if (left == 0) {
        return std::nullopt;
    }
    // A lone trailing byte cannot hold a length, so the rest is discarded and later calls report
    // the end.
    if (left < 2) {
        at_ = payload_.size();
        return std::unexpected(std::monostate{});
    }
    const uint8_t* p = payload_.data() + at_;
    // The length is little-endian: the bytes 0x10 0x00 give 16.
    const std::size_t len = static_cast<std::size_t>(p[0] | p[1] << 8);
    if (left - 2 < len) {
        at_ = payload_.size();
        return std::unexpected(std::monostate{});
    }
    Bytes datagram = payload_.slice(at_ + 2, len);
    at_ += 2 + len;
    return datagram;
}

}  // namespace pellix
