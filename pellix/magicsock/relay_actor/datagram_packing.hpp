// Relay packet payloads: the datagrams of one send item packed back to back
// as records of a 2-byte little-endian length and the datagram, at most
// MAX_PAYLOAD bytes per payload; and the splitter that takes a received
// payload apart again. Pure code over bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "pellix-relay/bytes.hpp"
#include "pellix/base/key.hpp"

namespace pellix {

inline constexpr std::size_t kMaxRelayPayload = 65504;
// The longest datagram a record can carry within one payload.
inline constexpr std::size_t kMaxRelayDatagram = kMaxRelayPayload - 2;

// Packs one item's datagrams greedily in order: a datagram that does not fit
// ends the current payload. Datagrams over kMaxRelayDatagram cannot travel
// through a relay; the packer skips them (the caller is told by `skipped`).
class DatagramPacker {
public:
    DatagramPacker(NodeId dst, std::span<const std::vector<uint8_t>> datagrams) : dst_(dst), datagrams_(datagrams) {}

    // The next payload for `dst`, or none when every datagram is packed. Its
    // buffer is sized to the data it holds.
    std::optional<std::pair<NodeId, Bytes>> next_packet();
    std::size_t skipped() const { return skipped_; }

private:
    NodeId dst_;
    std::span<const std::vector<uint8_t>> datagrams_;
    std::size_t next_ = 0;
    std::size_t skipped_ = 0;
};

// The datagrams of a received payload, each a view into it; an error (and no
// more datagrams) at a record that is cut off.
class DatagramSplitter {
public:
    explicit DatagramSplitter(Bytes payload) : payload_(std::move(payload)) {}
    // A datagram, none at the end, or the error for a truncated record.
    std::expected<std::optional<Bytes>, std::monostate> next();

private:
    Bytes payload_;
    std::size_t at_ = 0;
};

}  // namespace pellix
