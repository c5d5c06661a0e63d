// Receiving: UDP batches sorted into STUN, disco and QUIC with the QUIC
// datagrams' source replaced by the sending node's mapped address; datagrams
// from relays taken from the relay queue; the rotation between the sources.
#include <cstring>

#include "pellix/base/log.hpp"
#include "pellix/magicsock/classify.hpp"
#include "pellix/magicsock/core.hpp"

namespace pellix {

namespace net = selvras::net;
namespace rt = selvras::rt;
using log::Level;

namespace {
constexpr std::string_view kTarget = "pellix::magicsock";

// Copies the raw socket address bytes from the record into an asio endpoint and shrinks it to
// from_length, so one path serves both IPv4 and IPv6 sources; from_length must fit the endpoint's
// storage.
SocketAddr source_of(const net::UdpReceiver::Message& record) {
    boost::asio::ip::udp::endpoint from;
    std::memcpy(from.data(), &record.from, record.from_length);
    from.resize(record.from_length);
    return SocketAddr::from_endpoint(from);
}
}  // namespace

// relay is one allocation of kRecords slots of relay_bytes each, back to back; poll_recv_relay
// writes its k-th delivered datagram at offset k * relay_buffer_bytes.
RecvBuffers::RecvBuffers(std::size_t relay_bytes)
    : v4(kRecords, 65536), v6(kRecords, 65536), relay_buffer_bytes(relay_bytes), relay(new uint8_t[kRecords * relay_bytes]) {}

// Each record may hold several coalesced datagrams. STUN and disco datagrams are handed off inside
// classify_datagrams. A record with any QUIC datagrams is appended to out once, with its stride
// and with the sender's mapped address in place of the real source.
void MagicSock::Core::receive_udp_datagrams(bool v4, std::span<const net::UdpReceiver::Message> records,
                                            std::vector<quic::ReceivedDatagrams>& out) {
    std::size_t total = 0;
    for (const auto& record : records) {
        // A segment_size of 0 means the record is a single datagram. Example: 3000 bytes with
        // segment_size 1200 give stride 1200 and datagrams of 1200, 1200 and 600 bytes, and the
        // record counts once in recv_gro_datagrams.
        const std::size_t stride = record.segment_size == 0 ? record.data.size() : record.segment_size;
        if (record.data.size() > stride) {
            m.recv_gro_datagrams.fetch_add(1, std::memory_order_relaxed);
        }
        if (record.data.empty()) {
            continue;
        }
        const SocketAddr from = source_of(record);
        const auto quic = classify_datagrams(
            record.data, stride,
            [&](std::span<const uint8_t> stun) {
                // Answers to the report's probes, and requests (the hairpin
                // check's own request comes back through the NAT as one).
                log::event(Level::trace, kTarget, "UDP recv: stun packet src={} len={}", from.to_string(), stun.size());
                net_reporter.forward_stun_packet(stun, from);
            },
            [&](const NodeId& sender, std::span<const uint8_t> box) {
                log::event(Level::trace, kTarget, "UDP recv: disco packet src={}", from.to_string());
                handle_disco(sender, box, DiscoPacketSource::udp(from));
            });
        if (quic.count == 0) {
            continue;  // only STUN and disco: nothing for QUIC
        }
        (v4 ? m.recv_data_ipv4 : m.recv_data_ipv6).fetch_add(quic.bytes, std::memory_order_relaxed);
        boost::asio::ip::udp::endpoint mapped;
        // A source known to the node map takes that node's mapped address; failing that, an
        // address mapped for the source is used. Otherwise the QUIC datagrams are dropped, though
        // the record's STUN and disco ones were already handled.
        if (auto node = node_map.receive_udp(from)) {
            mapped = node->second.socket_addr();
        } else if (auto relay = ip_mapped_addrs.mapped_for_ip(from)) {
            mapped = relay->socket_addr();
        } else {
            log::event(Level::warn, kTarget, "UDP recv quic packets: no node state found, skipping src={} count={}",
                       from.to_string(), quic.count);
            continue;
        }
        // total counts only datagrams actually passed to out, so the dropped ones above stay out
        // of recv_datagrams.
        total += quic.count;
        out.push_back({record.data, stride, mapped});
    }
    if (total > 0) {
        m.recv_datagrams.fetch_add(total, std::memory_order_relaxed);
    }
}

// Drains the relay queue into out, at most kRecords datagrams per call. Each QUIC payload is
// copied into its own slot of buffers.relay because the queued datagram is destroyed at the end of
// its iteration, while the span in out must stay valid until the caller consumes it.
PollRecv MagicSock::Core::poll_recv_relay(const rt::Waker& waker, RecvBuffers& buffers,
                                          std::vector<quic::ReceivedDatagrams>& out) {
    std::size_t k = 0;
    while (k < RecvBuffers::kRecords && !closed.load(std::memory_order_relaxed)) {
        auto next = relay_datagram_recv_queue->poll_recv(waker);
        if (!next) {
            log::event(Level::error, kTarget, "relay_recv_channel closed: {}", next.error().message());
            // A failed poll means the queue itself is gone, which is reported to QUIC as
            // NotConnected.
            return {PollRecv::Kind::Error, {quic::IoError::Kind::NotConnected, "connection closed", {}, 0}};
        }
        // An empty item means nothing is queued now, which ends this batch.
        if (!*next) {
            break;
        }
        auto& datagram = **next;
        if (datagram.buf.empty()) {
            log::event(Level::warn, kTarget, "received empty relay packet");
            continue;
        }
        // Disco messages are handled whatever their size and without a node map lookup; on a
        // sender mismatch only a warning is logged, and the sealed box's sender is used.
        if (auto packet = disco::split_packet(datagram.buf)) {
            if (packet->sender != datagram.src) {
                log::event(Level::warn, kTarget, "Received relay disco message from connection for {}, but with message from {}",
                           datagram.src.short_hex(), packet->sender.short_hex());
            }
            handle_disco(packet->sender, packet->sealed_box, DiscoPacketSource::relay(datagram.url, datagram.src));
            continue;
        }
        // A relay server names the sender, but only a sealed box proves a
        // node: QUIC from a node we have not met is dropped.
        auto mapped = node_map.receive_relay(datagram.url, datagram.src);
        if (!mapped) {
            continue;
        }
        // A longer payload would overrun its slot and the next one.
        if (datagram.buf.size() > buffers.relay_buffer_bytes) {
            m.recv_relay_too_long.fetch_add(1, std::memory_order_relaxed);
            log::event(Level::warn, kTarget, "relay datagram of {} bytes is longer than a receive buffer, dropped",
                       datagram.buf.size());
            continue;
        }
        uint8_t* slot = buffers.relay.get() + k * buffers.relay_buffer_bytes;
        std::memcpy(slot, datagram.buf.data(), datagram.buf.size());
        m.recv_data_relay.fetch_add(datagram.buf.size(), std::memory_order_relaxed);
        out.push_back({std::span<const uint8_t>(slot, datagram.buf.size()), datagram.buf.size(), mapped->socket_addr()});
        ++k;
    }
    if (k > 0) {
        m.recv_datagrams.fetch_add(k, std::memory_order_relaxed);
        return {PollRecv::Kind::Ready, {}};
    }
    return {};
}

// Polls the IPv4 socket, the IPv6 socket and the relay queue, starting at a different one on each
// call so a busy source cannot keep the others waiting. Returns on the first source that has data
// or fails.
PollRecv MagicSock::Core::poll_recv(const rt::Waker& waker, RecvBuffers& buffers,
                                    std::vector<quic::ReceivedDatagrams>& out) {
    if (closed.load(std::memory_order_relaxed)) {
        return {};
    }
    enum Source { V4, V6, Relay };
    static constexpr Source kOrders[3][3] = {{V4, V6, Relay}, {V6, Relay, V4}, {Relay, V4, V6}};
    // Example: a counter value of 4 gives 4 % 3 = 1, so this call tries V6, then Relay, then V4.
    const auto& order = kOrders[poll_recv_counter.fetch_add(1, std::memory_order_relaxed) % 3];
    for (Source source : order) {
        if (source == Relay) {
            auto relay = poll_recv_relay(waker, buffers, out);
            // A Ready or Error from the relay ends the call; only Pending moves on to the next
            // source.
            if (relay.kind != PollRecv::Kind::Pending) {
                return relay;
            }
            continue;
        }
        const auto& socket = source == V4 ? sockets.v4 : sockets.v6;
        if (!socket || socket->is_closed()) {
            continue;  // a socket a failed rebind left closed has nothing to read
        }
        auto& receiver = source == V4 ? buffers.v4 : buffers.v6;
        auto got = socket->poll_recv(receiver, waker);
        if (!got) {
            return {PollRecv::Kind::Error, {quic::IoError::Kind::Other, {}, got.error(), 0}};
        }
        if (!got->empty()) {
            receive_udp_datagrams(source == V4, *got, out);
            return {PollRecv::Kind::Ready, {}};
        }
    }
    return {};
}

}  // namespace pellix
