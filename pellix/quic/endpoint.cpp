/*
 * Routes the datagrams of one socket to QUIC connections keyed by destination connection id, and
 * starts server connections from Initial packets. on_datagrams cuts batches into datagrams and
 * calls route, which looks the id up under the endpoint mutex and reads into the connection after
 * releasing it. Unknown ids become new connections when admission limits allow, or are refused, or
 * get version negotiation. connections_ and handshakes_ are reserved before a connection exists
 * and handed back through connection_finished and handshake_finished; admitted attempts wait in
 * incoming_ until accept takes them.
 */
#include "pellix/quic/endpoint.hpp"

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "pellix/quic/conn_state.hpp"

namespace pellix::quic {

namespace rt = selvras::rt;

namespace {
// Length of the ids this endpoint issues; it is also passed to ngtcp2 so that short-header
// packets, which carry no id length, can be decoded.
constexpr std::size_t kCidLength = 16;
// Smallest datagram that may start a connection or draw a version negotiation reply.
constexpr std::size_t kMinInitialSize = 1200;
}  // namespace

std::shared_ptr<QuicEndpoint> QuicEndpoint::create(boost::asio::any_io_executor executor,
                                                   std::shared_ptr<DatagramSocket> socket, ServerConfig server,
                                                   EndpointLimits limits) {
    // new rather than make_shared because the constructor is private; the endpoint must be held by
    // a shared_ptr since connections and waits call shared_from_this.
    return std::shared_ptr<QuicEndpoint>(
        new QuicEndpoint(std::move(executor), std::move(socket), std::move(server), limits));
}

QuicEndpoint::QuicEndpoint(boost::asio::any_io_executor executor, std::shared_ptr<DatagramSocket> socket,
                           ServerConfig server, EndpointLimits limits)
    : executor_(std::move(executor)), socket_(std::move(socket)), limits_(limits), server_(std::move(server)) {
    fill_random(reset_secret_.data(), reset_secret_.size());
    CidHash hash;
    fill_random(hash.key.data(), hash.key.size());
    // The map is rebuilt so that it hashes with the random key; 16 is the initial bucket count.
    by_cid_ = decltype(by_cid_)(16, hash);
}

QuicEndpoint::~QuicEndpoint() = default;

void QuicEndpoint::set_server_config(ServerConfig config) {
    std::lock_guard lock(mutex_);
    server_ = std::move(config);
}

std::expected<Connecting, std::string> QuicEndpoint::connect(const ClientConfig& config,
                                                             const boost::asio::ip::udp::endpoint& remote,
                                                             const std::string& server_name) {
    {
        std::lock_guard lock(mutex_);
        if (!accepting_) {
            return std::unexpected(std::string("endpoint stopping"));
        }
        if (connections_ >= limits_.max_connections) {
            return std::unexpected(std::string("too many connections"));
        }
        // Slots are reserved under the lock before the connection exists, so concurrent connects
        // cannot overshoot max_connections.
        ++connections_;
        ++handshakes_;
    }
    auto state = std::make_shared<ConnState>(shared_from_this(), false, config.transport, config.tls,
                                             config.alpns, server_name, socket_->local_addr(), remote);
    auto ref = std::make_shared<ConnRef>(state);
    if (auto started = state->start_client(); !started) {
        std::lock_guard lock(state->mutex);
        state->finish_locked({ConnectionError::Kind::TransportError, 0, started.error()});
        return std::unexpected(started.error());
    }
    return Connecting(std::move(ref));
}

rt::awaitable<std::optional<Incoming>> QuicEndpoint::accept() {
    for (;;) {
        // Loops because a wake-up does not promise an attempt: another acceptor may have taken it
        // first.
        if (auto incoming = try_accept()) {
            co_return incoming;
        }
        if (!is_accepting()) {
            co_return std::nullopt;
        }
        co_await wait_incoming();
    }
}

rt::awaitable<void> QuicEndpoint::wait_incoming() {
    // self keeps the endpoint alive while the coroutine is suspended.
    auto self = shared_from_this();
    auto ready = [&] { return !incoming_.empty() || !accepting_; };
    co_await rt::detail::park(incoming_waiters_, std::make_shared<rt::detail::WaitNode>(), ready);
}

std::optional<Incoming> QuicEndpoint::try_accept() {
    std::lock_guard lock(mutex_);
    if (incoming_.empty()) {
        return std::nullopt;
    }
    auto out = std::move(incoming_.front());
    incoming_.pop_front();
    return out;
}

bool QuicEndpoint::is_accepting() const {
    std::lock_guard lock(mutex_);
    return accepting_;
}

// Ids longer than 20 bytes are cut to 20; unused bytes stay zero, so the defaulted equality over
// the whole array and the length matches comparing the ids. Example: a 25-byte input gives length
// 20.
CidKey::CidKey(const uint8_t* data, std::size_t size) : length(static_cast<uint8_t>(std::min(size, bytes.size()))) {
    std::memcpy(bytes.data(), data, length);
}

std::size_t CidHash::operator()(const CidKey& cid) const {
    uint8_t out[crypto_shorthash_BYTES];
    // libsodium's keyed short hash; the first sizeof h bytes of its output become the hash value.
    crypto_shorthash(out, cid.bytes.data(), cid.length, key.data());
    std::size_t h;
    std::memcpy(&h, out, sizeof h);
    return h;
}

void QuicEndpoint::on_datagram(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& remote) {
    // A lone datagram is a batch of one with segment_size 0, so it takes the same path, including
    // the answer after reading.
    const ReceivedDatagrams one{datagram, 0, remote};
    on_datagrams(std::span<const ReceivedDatagrams>(&one, 1));
}

void QuicEndpoint::on_datagrams(std::span<const ReceivedDatagrams> batch) {
    const auto local = socket_->local_addr();
    // Connections that read something; usually one.
    std::vector<std::shared_ptr<ConnState>> touched;
    auto note = [&](std::shared_ptr<ConnState> conn) {
        if (conn && std::find(touched.begin(), touched.end(), conn) == touched.end()) {
            touched.push_back(std::move(conn));
        }
    };
    for (const auto& received : batch) {
        // Example: 3000 bytes with segment_size 1200 gives datagrams of 1200, 1200 and 600 bytes
        // at offsets 0, 1200 and 2400.
        const std::size_t segment = received.segment_size == 0 ? received.data.size() : received.segment_size;
        if (received.data.empty()) {
            continue;  // ngtcp2 asserts on an empty packet; a zero-length datagram is noise
        }
        // Segments of one message come from one sender, nearly always for
        // one connection: look it up once while the id stays the same.
        CidKey last_dcid;
        std::shared_ptr<ConnState> last_conn;
        for (std::size_t at = 0; at < received.data.size(); at += segment) {
            const auto datagram = received.data.subspan(at, std::min(segment, received.data.size() - at));
            ngtcp2_version_cid vc;
            const int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLength);
            // Fast path: the same id as the previous segment's connection skips route's map lookup
            // and the endpoint lock; that connection is already in touched.
            if (rv == 0 && last_conn && CidKey(vc.dcid, vc.dcidlen) == last_dcid) {
                last_conn->read_datagram(datagram, local, received.remote);
                continue;
            }
            auto conn = route(datagram, received.remote);
            // Only a decoded id with a known connection is remembered; route returns null for new,
            // refused and negotiated datagrams, so those never set the fast path.
            if (conn && rv == 0) {
                last_dcid = CidKey(vc.dcid, vc.dcidlen);
                last_conn = conn;
            }
            note(std::move(conn));
        }
    }
    // Answers come after every datagram of the batch is read, once per connection, since note
    // drops duplicates.
    for (auto& conn : touched) {
        conn->answer();
    }
}

std::shared_ptr<ConnState> QuicEndpoint::route(std::span<const uint8_t> datagram,
                                               const boost::asio::ip::udp::endpoint& remote) {
    if (datagram.empty()) {
        return nullptr;  // ngtcp2 asserts on an empty packet; a zero-length datagram is noise
    }
    ngtcp2_version_cid vc;
    const int rv = ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLength);
    // Decoding reports an unsupported version this way; the sender is told the supported versions
    // and the datagram is dropped.
    if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
        negotiate_version(datagram, remote);
        return nullptr;
    }
    if (rv != 0) {
        return nullptr;
    }
    std::shared_ptr<ConnState> conn;
    // The server configuration is copied under the lock and only for unknown ids, so a concurrent
    // set_server_config cannot change it while the connection is being made.
    ServerConfig server;
    {
        std::lock_guard lock(mutex_);
        if (auto it = by_cid_.find(CidKey(vc.dcid, vc.dcidlen)); it != by_cid_.end()) {
            conn = it->second;
        } else {
            server = server_;
        }
    }
    if (conn) {
        // Called after the endpoint mutex is released, since a connection's lock may be held while
        // the endpoint's is taken but never the reverse.
        conn->read_datagram(datagram, socket_->local_addr(), remote);
        return conn;
    }
    ngtcp2_pkt_hd hd;
    // ngtcp2_accept succeeds only for a packet that may open a connection; anything else with an
    // unknown id is dropped without a reply.
    if (datagram.size() < kMinInitialSize || ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) {
        return nullptr;  // not the start of a connection: dropped
    }
    bool admitted = false;
    {
        std::lock_guard lock(mutex_);
        // Queued, unaccepted attempts count against max_handshakes as well. Example: with the
        // default 256, a queue of 256 waiting attempts makes the endpoint full even if handshakes_
        // is lower.
        const bool full = connections_ >= limits_.max_connections || handshakes_ >= limits_.max_handshakes ||
                          incoming_.size() >= limits_.max_handshakes;
        // A server configuration with no TLS context refuses every new connection.
        if (accepting_ && !full && server.tls) {
            ++connections_;
            ++handshakes_;
            admitted = true;
        }
    }
    if (!admitted) {
        refuse(datagram, remote);
        return nullptr;
    }
    ngtcp2_cid scid;
    scid.datalen = kCidLength;
    // The server's own source id is 16 random bytes.
    fill_random(scid.data, kCidLength);
    auto state = std::make_shared<ConnState>(shared_from_this(), true, server.transport, server.tls, server.alpns,
                                             std::string(), socket_->local_addr(), remote);
    auto ref = std::make_shared<ConnRef>(state);
    if (auto started = state->start_server(hd, scid); !started) {
        std::lock_guard lock(state->mutex);
        state->finish_locked({ConnectionError::Kind::TransportError, 0, started.error()});
        return nullptr;
    }
    // The Initial that created the connection is fed in here; route still returns null, so
    // on_datagrams neither notes nor answers this connection.
    state->on_datagram(datagram, socket_->local_addr(), remote);
    {
        std::lock_guard lock(mutex_);
        if (accepting_) {
            incoming_.push_back(Incoming(Connecting(std::move(ref))));
            incoming_waiters_.wake_all();
            return nullptr;
        }
    }
    // The endpoint stopped meanwhile: `ref` goes here and closes the attempt.
    return nullptr;
}

void QuicEndpoint::refuse(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& remote) {
    ngtcp2_pkt_hd hd;
    // Parsed again because only the raw datagram is passed in; the reply is addressed to the
    // client's source id and uses its destination id as source.
    if (ngtcp2_accept(&hd, datagram.data(), datagram.size()) != 0) {
        return;
    }
    uint8_t buf[1200];
    const auto n = ngtcp2_crypto_write_connection_close(buf, sizeof buf, hd.version, &hd.scid, &hd.dcid,
                                                        NGTCP2_CONNECTION_REFUSED, nullptr, 0);
    // A failed send is ignored; the refusal is sent once only.
    if (n > 0) {
        (void)socket_->try_send({remote, std::span<const uint8_t>(buf, static_cast<std::size_t>(n)), 0});
    }
}

void QuicEndpoint::negotiate_version(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& remote) {
    ngtcp2_version_cid vc;
    // The result is not checked: route calls this only after decoding has reported an unsupported
    // version.
    ngtcp2_pkt_decode_version_cid(&vc, datagram.data(), datagram.size(), kCidLength);
    // A datagram shorter than 1200 bytes gets no reply at all.
    if (datagram.size() < kMinInitialSize) {
        return;
    }
    const uint32_t versions[] = {NGTCP2_PROTO_VER_V1};
    uint8_t buf[256];
    uint8_t unused = 0;
    // Random bits for the unused part of the first byte.
    fill_random(&unused, 1);
    // The ids are swapped so the reply goes to the client's source id; version 1 is the only
    // version offered.
    const auto n = ngtcp2_pkt_write_version_negotiation(buf, sizeof buf, unused, vc.scid, vc.scidlen, vc.dcid,
                                                        vc.dcidlen, versions, 1);
    if (n > 0) {
        (void)socket_->try_send({remote, std::span<const uint8_t>(buf, static_cast<std::size_t>(n)), 0});
    }
}

void QuicEndpoint::close_all(uint64_t code, std::string_view reason) {
    std::deque<Incoming> dropped;
    std::vector<std::shared_ptr<ConnState>> conns;
    {
        std::lock_guard lock(mutex_);
        accepting_ = false;
        // Attempts are moved out under the lock and dropped after it, since dropping one closes
        // that attempt's connection, and the endpoint lock must not be held while a connection's
        // lock is taken.
        dropped.swap(incoming_);
        incoming_waiters_.wake_all();
        for (auto& [cid, conn] : by_cid_) {
            conns.push_back(conn);
        }
    }
    dropped.clear();
    // One connection can sit in by_cid_ under several ids, so the list is sorted and made unique
    // and each connection is closed once.
    std::sort(conns.begin(), conns.end());
    conns.erase(std::unique(conns.begin(), conns.end()), conns.end());
    for (auto& conn : conns) {
        conn->close_app(code, reason);
    }
}

rt::awaitable<void> QuicEndpoint::wait_idle() {
    auto self = shared_from_this();
    auto ready = [&] { return connections_ == 0; };
    co_await rt::detail::park(idle_waiters_, std::make_shared<rt::detail::WaitNode>(), ready);
}

std::size_t QuicEndpoint::connection_count() const {
    std::lock_guard lock(mutex_);
    return connections_;
}

void QuicEndpoint::add_cid(const CidKey& cid, const std::shared_ptr<ConnState>& conn) {
    std::lock_guard lock(mutex_);
    by_cid_[cid] = conn;
}

void QuicEndpoint::remove_cid(const CidKey& cid) {
    // Declared before the lock guard, so it is destroyed after the lock is released: if it held
    // the last reference, the connection is destroyed outside the endpoint mutex.
    std::shared_ptr<ConnState> dropped;  // released after the lock
    std::lock_guard lock(mutex_);
    if (auto it = by_cid_.find(cid); it != by_cid_.end()) {
        dropped = std::move(it->second);
        by_cid_.erase(it);
    }
}

void QuicEndpoint::connection_finished(ConnState&, bool was_handshaking) {
    std::lock_guard lock(mutex_);
    // Decrements stop at zero, so an extra call cannot wrap the unsigned counters.
    if (was_handshaking && handshakes_ > 0) {
        --handshakes_;
    }
    if (connections_ > 0) {
        --connections_;
    }
    // This wake is what lets wait_idle return once the last connection finishes.
    if (connections_ == 0) {
        idle_waiters_.wake_all();
    }
}

void QuicEndpoint::handshake_finished() {
    std::lock_guard lock(mutex_);
    // Frees a handshake slot, so route may admit another attempt while this connection still
    // counts in connections_.
    if (handshakes_ > 0) {
        --handshakes_;
    }
}

}  // namespace pellix::quic
