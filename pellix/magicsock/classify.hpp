// Sorting one received buffer: a buffer holds one datagram, or several of
// `stride` bytes back to back when the system coalesced them (the last may
// be shorter). STUN and disco datagrams go to their handlers and are then
// neutralised in place: their first byte becomes 0, which clears the QUIC
// fixed bit, so QUIC discards them when it reads the buffer. What is left
// is QUIC. Pure code over the caller's bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "pellix/disco/disco.hpp"

namespace pellix {

struct QuicDatagrams {
    std::size_t count = 0;
    std::size_t bytes = 0;
};

// `on_stun(datagram)`, `on_disco(sender, sealed_box)`; both see the bytes
// before they are neutralised.
template <class OnStun, class OnDisco>
QuicDatagrams classify_datagrams(std::span<uint8_t> data, std::size_t stride, OnStun&& on_stun, OnDisco&& on_disco) {
    QuicDatagrams quic;
    if (stride == 0) {
        stride = data.size();
    }
    for (std::size_t at = 0; at < data.size(); at += stride) {
        const auto datagram = data.subspan(at, std::min(stride, data.size() - at));
        if (disco::stun_is(datagram)) {
            on_stun(std::span<const uint8_t>(datagram));
            datagram[0] = 0;
        } else if (auto packet = disco::split_packet(datagram)) {
            on_disco(packet->sender, packet->sealed_box);
            datagram[0] = 0;
        } else {
            ++quic.count;
            quic.bytes += datagram.size();
        }
    }
    return quic;
}

}  // namespace pellix
