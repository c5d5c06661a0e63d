/*
 * Holds one QUIC connection built on ngtcp2 with a GnuTLS session, with every step taken under
 * `mutex`. Datagrams enter through `on_datagram` or `read_datagram`; ngtcp2 then calls the
 * callbacks here, which update streams, record handshake results and wake waiters. `flush_locked`
 * writes packets into a per-thread `SendBatch` that sends runs of them, keeps what the socket
 * refuses in `pending_sends` and arms the timer, whose generation number makes stale wake-ups
 * harmless. A connection goes from open to Closing (a close packet repeated) or Draining (silent)
 * for three PTOs, then to Finished in `finish_locked`, which releases ngtcp2 and TLS and
 * unregisters every connection id from the endpoint.
 */
#include "pellix/quic/conn_state.hpp"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <cstring>

#include "pellix/quic/conn_memory.hpp"
#include "pellix/quic/tls_session.hpp"
#include "platform/panic.hpp"

namespace pellix::quic {

namespace {

// Both connection ids a client picks at start are this long.
constexpr std::size_t kCidLength = 16;
// Bounds each packet written, each slot in a send batch, and the buffer the close packet is
// written into.
constexpr std::size_t kMaxPacket = 1500;
// Most packets in one send batch and in one flush.
constexpr std::size_t kMaxBurst = 64;
// How many datagrams arriving while Closing are answered with the stored close packet.
constexpr unsigned kMaxCloseResends = 16;
constexpr std::size_t kMinChunk = 64 * 1024;
// `consumed_locked` sends at once when returned credit reaches 32 KiB, instead of waiting for
// other traffic to carry it.
constexpr uint64_t kCreditFlushThreshold = 32 * 1024;

// Starts at 1 and is shared by all connections, so each id is distinct within the process.
std::atomic<uint64_t> next_stable_id{1};

// ngtcp2 and the conn_ref both carry the ConnState as user data: `this` is passed to
// `ngtcp2_conn_*_new` and stored in `conn_ref`.
ConnState* state_of(void* user_data) { return static_cast<ConnState*>(user_data); }

// Copies the raw socket address; `addrlen` must not exceed what the endpoint can hold.
boost::asio::ip::udp::endpoint endpoint_of(const ngtcp2_addr& addr) {
    boost::asio::ip::udp::endpoint out;
    std::memcpy(out.data(), addr.addr, addr.addrlen);
    out.resize(addr.addrlen);
    return out;
}

// The path only points into the two endpoints, nothing is copied, so it is valid only while both
// live; the casts exist because ngtcp2 takes non-const pointers.
ngtcp2_path path_of(const boost::asio::ip::udp::endpoint& local,
                    const boost::asio::ip::udp::endpoint& remote) {
    ngtcp2_path path{};
    path.local.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(local.data()));
    path.local.addrlen = static_cast<ngtcp2_socklen>(local.size());
    path.remote.addr = const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data()));
    path.remote.addrlen = static_cast<ngtcp2_socklen>(remote.size());
    return path;
}

ngtcp2_duration nanos(std::chrono::milliseconds ms) {
    return static_cast<ngtcp2_duration>(std::chrono::duration_cast<std::chrono::nanoseconds>(ms).count());
}

// Lets the ngtcp2 crypto glue, which sees only the TLS session's conn_ref, find the connection.
ngtcp2_conn* get_conn(ngtcp2_crypto_conn_ref* ref) { return state_of(ref->user_data)->conn; }

void rand_cb(uint8_t* dest, size_t length, const ngtcp2_rand_ctx*) { fill_random(dest, length); }

// A new id is random with a stateless reset token derived from the endpoint's secret; it is kept
// in `cids` and registered with the endpoint so datagrams carrying it reach this state. Without an
// endpoint no token can be made, and the callback fails.
int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void* user) {
    auto* s = state_of(user);
    auto ep = s->endpoint.lock();
    if (!ep) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    fill_random(cid->data, cidlen);
    cid->datalen = cidlen;
    if (ngtcp2_crypto_generate_stateless_reset_token(token, ep->reset_secret().data(),
                                                     ep->reset_secret().size(), cid) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    const CidKey key(cid->data, cid->datalen);
    s->cids.push_back(key);
    ep->add_cid(key, s->shared_from_this());
    return 0;
}

// The reverse of the above; the local list is trimmed even when the endpoint is gone.
int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* user) {
    auto* s = state_of(user);
    const CidKey key(cid->data, cid->datalen);
    std::erase(s->cids, key);
    if (auto ep = s->endpoint.lock()) {
        ep->remove_cid(key);
    }
    return 0;
}

// Records what the finished handshake settled: the ALPN, the peer's certificate chain, its type
// (left unchanged for other types) and whether the session was resumed, then releases the
// endpoint's handshake slot once and wakes handshake waiters.
int handshake_completed(ngtcp2_conn*, void* user) {
    auto* s = state_of(user);
    s->phase = ConnState::Phase::Established;
    s->handshake_data_ready = true;
    gnutls_datum_t proto{nullptr, 0};
    if (gnutls_alpn_get_selected_protocol(s->session, &proto) == 0) {
        s->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
    }
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(s->session, &count);
    s->peer_certs.clear();
    for (unsigned i = 0; i < count; ++i) {
        s->peer_certs.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    }
    const auto type = gnutls_certificate_type_get2(s->session, GNUTLS_CTYPE_PEERS);
    if (type == GNUTLS_CRT_RAWPK) {
        s->peer_cert_type = CertificateType::RawPublicKey;
    } else if (type == GNUTLS_CRT_X509) {
        s->peer_cert_type = CertificateType::X509;
    }
    s->resumed = gnutls_session_is_resumed(s->session) != 0;
    if (s->counted_as_handshake) {
        // Cleared before the endpoint is told, so `finish_locked`, which reads the same flag, does
        // not release the slot a second time.
        s->counted_as_handshake = false;
        if (auto ep = s->endpoint.lock()) {
            ep->handshake_finished();
        }
    }
    s->handshake_waiters.wake_all();
    return 0;
}

// A client passes through without effect; its handshake data is marked ready only in
// `handshake_completed`.
int recv_tx_key(ngtcp2_conn*, ngtcp2_crypto_level level, void* user) {
    auto* s = state_of(user);
    // A server installs its handshake keys once it has read the client's
    // first flight: the ALPN is chosen by then.
    if (s->server && level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE) {
        s->handshake_data_ready = true;
        gnutls_datum_t proto{nullptr, 0};
        if (gnutls_alpn_get_selected_protocol(s->session, &proto) == 0) {
            s->alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
        }
        s->handshake_waiters.wake_all();
    }
    return 0;
}

// Every stream, local or not, gets a state here; only the peer's are queued for acceptance,
// bidirectional and unidirectional apart.
int stream_open(ngtcp2_conn* conn, int64_t id, void* user) {
    auto* s = state_of(user);
    auto st = s->add_stream_locked(id);
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
        (ngtcp2_is_bidi_stream(id) ? s->incoming_bidi : s->incoming_uni).push_back(std::move(st));
        s->accept_waiters.wake_all();
    }
    return 0;
}

// Null for ids never added or already erased by `stream_close`.
StreamState* find_stream(ConnState& s, int64_t id) {
    auto it = s.streams.find(id);
    return it == s.streams.end() ? nullptr : it->second.get();
}

// Kept data is appended as one chunk per call; its flow-control credit is not given back here but
// later through `consumed_locked`, as the data is consumed.
int recv_stream_data(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t, const uint8_t* data,
                     size_t length, void* user, void*) {
    auto* s = state_of(user);
    auto* st = find_stream(*s, id);
    if (st == nullptr || st->read_stopped) {
        // Nobody will read it: give the credit back at once.
        ngtcp2_conn_extend_max_stream_offset(s->conn, id, length);
        ngtcp2_conn_extend_max_offset(s->conn, length);
        s->unflushed_credit += length;
        return 0;
    }
    // A zero-length frame may still carry FIN, so the FIN check stands apart.
    if (length > 0) {
        st->received.emplace_back(data, data + length);
        st->buffered += length;
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) {
        st->fin_received = true;
    }
    st->recv_waiters.wake_all();
    return 0;
}

// `acked` is the highest acknowledged end, and send chunks wholly below it are dropped. Example:
// chunks of 100 and 200 bytes at base 0, acked to 150: the first goes (0 + 100 <= 150) and the
// base becomes 100; the second (100 + 200 = 300) stays.
int acked_stream_data_offset(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t length, void* user,
                             void*) {
    auto* s = state_of(user);
    auto* st = find_stream(*s, id);
    if (st == nullptr) {
        return 0;
    }
    st->acked = std::max(st->acked, offset + length);
    while (!st->chunks.empty() && st->chunks_base + st->chunks.front().size() <= st->acked) {
        st->chunks_base += st->chunks.front().size();
        st->chunks.pop_front();
    }
    st->send_waiters.wake_all();
    return 0;
}

int stream_close(ngtcp2_conn* conn, uint32_t, int64_t id, uint64_t, void* user, void*) {
    auto* s = state_of(user);
    // The peer's streams count against the limit we gave it until we raise
    // it: each one closed makes room for one more, or a long-lived connection
    // stops taking streams after the first `max_concurrent_*_streams`.
    if (!ngtcp2_conn_is_local_stream(conn, id)) {
        if (ngtcp2_is_bidi_stream(id)) {
            ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        } else {
            ngtcp2_conn_extend_max_streams_uni(conn, 1);
        }
    }
    // The stream limit is raised above even for ids already gone from the map.
    auto it = s->streams.find(id);
    if (it == s->streams.end()) {
        return 0;
    }
    // Writers and readers are woken so they see `closed`; erasing drops only the map's reference,
    // and a state still held elsewhere stays alive.
    auto& st = *it->second;
    st.closed = true;
    // What was never read still holds connection credit: hand it back.
    if (st.read_stopped && st.buffered > 0) {
        ngtcp2_conn_extend_max_offset(s->conn, st.buffered);
        st.received.clear();
        st.buffered = 0;
        st.front_pos = 0;
    }
    st.chunks.clear();
    st.send_waiters.wake_all();
    st.recv_waiters.wake_all();
    s->streams.erase(it);
    return 0;
}

// Only records the code and wakes readers; the stream stays in the map until `stream_close`.
int stream_reset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* user, void*) {
    auto* s = state_of(user);
    if (auto* st = find_stream(*s, id)) {
        st->reset_code = code;
        st->recv_waiters.wake_all();
    }
    return 0;
}

// The write side is not shut inside the callback: the pair is queued and `read_locked` calls
// `ngtcp2_conn_shutdown_stream_write` after the packet has been read.
int stream_stop_sending(ngtcp2_conn*, int64_t id, uint64_t code, void* user, void*) {
    auto* s = state_of(user);
    if (auto* st = find_stream(*s, id)) {
        st->stopped_code = code;
        st->send_waiters.wake_all();
        s->stop_sending_received.emplace_back(id, code);
    }
    return 0;
}

// One handler for both directions: any raised limit wakes every waiting opener.
int extend_max_local_streams(ngtcp2_conn*, uint64_t, void* user) {
    state_of(user)->open_waiters.wake_all();
    return 0;
}

// Only a stream that flow control had blocked is put back on the send queue; others are left as
// they are.
int extend_max_stream_data(ngtcp2_conn*, int64_t id, uint64_t, void* user, void*) {
    auto* s = state_of(user);
    if (auto* st = find_stream(*s, id)) {
        if (st->blocked) {
            st->blocked = false;
            s->queue_stream_locked(*st);
        }
    }
    return 0;
}

// The server handles the client's Initial, the client sends its Initial and handles Retry;
// everything else is the ngtcp2 crypto helpers plus the handlers above.
ngtcp2_callbacks make_callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.handshake_completed = handshake_completed;
    cb.recv_tx_key = recv_tx_key;
    cb.recv_stream_data = recv_stream_data;
    cb.acked_stream_data_offset = acked_stream_data_offset;
    cb.stream_open = stream_open;
    cb.stream_close = stream_close;
    cb.stream_reset = stream_reset;
    cb.stream_stop_sending = stream_stop_sending;
    cb.extend_max_local_streams_bidi = extend_max_local_streams;
    cb.extend_max_local_streams_uni = extend_max_local_streams;
    cb.extend_max_stream_data = extend_max_stream_data;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_connection_id;
    cb.remove_connection_id = remove_connection_id;
    return cb;
}

// Fills both structures from the config on top of ngtcp2's defaults; receive windows, stream
// limits and timeouts all come from `TransportConfig`, with durations converted to nanoseconds.
void make_settings(const TransportConfig& t, ngtcp2_settings& settings, ngtcp2_transport_params& params) {
    ngtcp2_settings_default(&settings);
    // Taken from `now_ts`, the clock every later ngtcp2 call is given.
    settings.initial_ts = now_ts();
    settings.cc_algo = NGTCP2_CC_ALGO_CUBIC;
    settings.initial_rtt = nanos(t.initial_rtt);
    settings.max_window = t.max_receive_window;
    settings.max_stream_window = t.max_stream_receive_window;
    settings.handshake_timeout = nanos(t.handshake_timeout);
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = t.stream_receive_window;
    params.initial_max_stream_data_bidi_remote = t.stream_receive_window;
    params.initial_max_stream_data_uni = t.stream_receive_window;
    params.initial_max_data = t.receive_window;
    params.initial_max_streams_bidi = t.max_concurrent_bidi_streams;
    params.initial_max_streams_uni = t.max_concurrent_uni_streams;
    params.max_idle_timeout = nanos(t.max_idle_timeout);
    params.active_connection_id_limit = 7;
    // The socket under us keeps one address per peer whatever path the
    // datagrams take, and may overwrite the first byte of a datagram that
    // was not QUIC: no migration, no greasing of the fixed bit, and a fixed
    // packet size (no path-MTU probing, which a relayed path would defeat).
    params.disable_active_migration = 1;
    params.grease_quic_bit = 0;
    settings.no_pmtud = 1;
}

// An application close from the peer keeps its code; anything else counts as a transport close;
// the reason is copied only when present.
ConnectionError from_close_error(const ngtcp2_connection_close_error& cc) {
    ConnectionError e;
    e.kind = cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION
                 ? ConnectionError::Kind::ApplicationClosed
                 : ConnectionError::Kind::ConnectionClosed;
    e.code = cc.error_code;
    if (cc.reason != nullptr) {
        e.reason.assign(reinterpret_cast<const char*>(cc.reason), cc.reasonlen);
    }
    return e;
}

}  // namespace

// Nanoseconds on the steady clock; `arm_timer_locked` turns these values back into steady_clock
// time points, so every ngtcp2 timestamp must come from here.
ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
}

void fill_random(uint8_t* dest, std::size_t length) {
    // A failing random source panics instead of returning short output.
    SLV_ASSERT(gnutls_rnd(GNUTLS_RND_NONCE, dest, length) == 0, "the random source failed");
}

// Called by GnuTLS while ngtcp2 feeds it the peer's certificate message,
// with the connection's lock held.
int tls_verify_peer(gnutls_session_t session) {
    // The session's user pointer is taken to be the connection's conn_ref, which leads back to the
    // ConnState.
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* s = state_of(ref->user_data);
    unsigned count = 0;
    const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
    std::vector<std::vector<uint8_t>> chain;
    for (unsigned i = 0; i < count; ++i) {
        chain.emplace_back(certs[i].data, certs[i].data + certs[i].size);
    }
    // A server checks the client's chain; a client checks the server's chain against the name it
    // dialled.
    auto result = s->server ? s->tls->verifier().verify_client(chain)
                            : s->tls->verifier().verify_server(chain, s->server_name);
    if (!result) {
        // Kept so the crypto-error path in `read_locked` reports the verifier's text instead of
        // only the alert's name.
        s->verify_error = std::move(result.error().text);
        return GNUTLS_E_CERTIFICATE_ERROR;
    }
    return 0;
}

int tls_ticket_hook(gnutls_session_t session, unsigned int, unsigned int, unsigned int incoming,
                    const gnutls_datum_t*) {
    // Only tickets arriving from the peer are stored; outgoing handshake messages pass.
    if (!incoming) {
        return 0;
    }
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* s = state_of(ref->user_data);
    gnutls_datum_t data{nullptr, 0};
    if (gnutls_session_get_data2(session, &data) == 0) {
        // Session data goes into the cache under the server name, for a later connection to that
        // name to resume.
        s->tls->session_cache().put(s->server_name, std::vector<uint8_t>(data.data, data.data + data.size));
        gnutls_free(data.data);
    }
    return 0;
}

// The socket and the timer's executor are taken from the endpoint at construction; the endpoint
// itself is held weakly.
ConnState::ConnState(std::shared_ptr<QuicEndpoint> ep, bool is_server,
                     std::shared_ptr<const TransportConfig> transport_config,
                     std::shared_ptr<const TlsContext> tls_context, std::vector<std::string> alpn_list,
                     std::string name, boost::asio::ip::udp::endpoint local_addr,
                     boost::asio::ip::udp::endpoint remote_addr)
    : endpoint(ep),
      socket(ep->socket()),
      server(is_server),
      stable_id(next_stable_id.fetch_add(1)),
      transport(std::move(transport_config)),
      tls(std::move(tls_context)),
      alpns(std::move(alpn_list)),
      server_name(std::move(name)),
      local(local_addr),
      remote(remote_addr),
      timer(ep->executor()) {
    conn_ref.get_conn = get_conn;
    // Points the conn_ref at this state, which the GnuTLS hooks and `get_conn` rely on.
    conn_ref.user_data = this;
}


// Frees only what `finish_locked` has not already released and nulled.
ConnState::~ConnState() {
    if (conn != nullptr) {
        ngtcp2_conn_del(conn);
    }
    if (session != nullptr) {
        gnutls_deinit(session);
    }
}

// Creates the client connection and its TLS session, registers its source id with the endpoint and
// writes the first flight. The state must already be owned by a shared_ptr, for
// `shared_from_this`.
std::expected<void, std::string> ConnState::start_client() {
    ngtcp2_cid dcid;
    ngtcp2_cid scid;
    dcid.datalen = kCidLength;
    scid.datalen = kCidLength;
    fill_random(dcid.data, kCidLength);
    fill_random(scid.data, kCidLength);
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    make_settings(*transport, settings, params);
    auto callbacks = make_callbacks(false);
    auto path = path_of(local, remote);
    std::lock_guard lock(mutex);
    // Every connection allocates through `conn_memory`, and `this` becomes the user data the
    // callbacks receive.
    if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks,
                                        &settings, &params, conn_memory(), this);
        rv != 0) {
        // Reset so the destructor does not free a connection that was never made.
        conn = nullptr;
        return std::unexpected(std::string("cannot create the connection: ") + ngtcp2_strerror(rv));
    }
    if (int rv = make_client_session(&session, *tls, alpns, server_name, &conn_ref); rv != 0) {
        return std::unexpected(std::string("cannot set up TLS: ") + gnutls_strerror(rv));
    }
    ngtcp2_conn_set_tls_native_handle(conn, session);
    if (transport->keep_alive_interval.count() > 0) {
        ngtcp2_conn_set_keep_alive_timeout(conn, nanos(transport->keep_alive_interval));
    }
    auto ep = endpoint.lock();
    const CidKey key(scid.data, scid.datalen);
    cids.push_back(key);
    ep->add_cid(key, shared_from_this());
    // Writes the client's Initial while the lock is still held.
    flush_locked();
    return {};
}

// Creates the server side from the client's Initial header: `original_dcid` echoes the id the
// client chose, and the reset token is derived from our new id. Nothing is written here.
std::expected<void, std::string> ConnState::start_server(const ngtcp2_pkt_hd& initial,
                                                          const ngtcp2_cid& scid) {
    ngtcp2_settings settings;
    ngtcp2_transport_params params;
    make_settings(*transport, settings, params);
    params.original_dcid = initial.dcid;
    auto ep = endpoint.lock();
    params.stateless_reset_token_present = 1;
    ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, ep->reset_secret().data(),
                                                 ep->reset_secret().size(), &scid);
    auto callbacks = make_callbacks(true);
    auto path = path_of(local, remote);
    std::lock_guard lock(mutex);
    if (int rv = ngtcp2_conn_server_new(&conn, &initial.scid, &scid, &path, initial.version,
                                        &callbacks, &settings, &params, conn_memory(), this);
        rv != 0) {
        conn = nullptr;
        return std::unexpected(std::string("cannot create the connection: ") + ngtcp2_strerror(rv));
    }
    if (int rv = make_server_session(&session, *tls, alpns, &conn_ref); rv != 0) {
        return std::unexpected(std::string("cannot set up TLS: ") + gnutls_strerror(rv));
    }
    ngtcp2_conn_set_tls_native_handle(conn, session);
    if (transport->keep_alive_interval.count() > 0) {
        ngtcp2_conn_set_keep_alive_timeout(conn, nanos(transport->keep_alive_interval));
    }
    // Both our new id and the client's original destination id are registered, so packets using
    // either reach this connection.
    for (const auto* id : {&scid, &initial.dcid}) {
        const CidKey key(id->data, id->datalen);
        cids.push_back(key);
        ep->add_cid(key, shared_from_this());
    }
    return {};
}

// `keep` holds the state alive for the call even if a callback drops the endpoint's last reference
// to it.
void ConnState::on_datagram(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& local_addr,
                            const boost::asio::ip::udp::endpoint& from) {
    auto keep = shared_from_this();
    std::lock_guard lock(mutex);
    if (read_locked(datagram, local_addr, from)) {
        flush_locked();
    }
}

// Reads without answering; with `answer` the two halves of `on_datagram` come apart, so several
// datagrams can be read before one flush.
void ConnState::read_datagram(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& local_addr,
                              const boost::asio::ip::udp::endpoint& from) {
    auto keep = shared_from_this();
    std::lock_guard lock(mutex);
    read_locked(datagram, local_addr, from);
}

void ConnState::answer() {
    auto keep = shared_from_this();
    std::lock_guard lock(mutex);
    flush_locked();
}

// True only when the packet was read and the connection is still open, which tells the caller a
// flush may have something to send.
bool ConnState::read_locked(std::span<const uint8_t> datagram, const boost::asio::ip::udp::endpoint& local_addr,
                            const boost::asio::ip::udp::endpoint& from) {
    if (phase == Phase::Closing) {
        // While Closing each arriving datagram is answered with the stored close packet, at most
        // 16 times; nothing is read.
        if (close_resends < kMaxCloseResends && !close_packet.empty()) {
            ++close_resends;
            (void)socket->try_send({remote, close_packet, 0});
        }
        return false;
    }
    if (!open_locked()) {
        return false;
    }
    auto path = path_of(local_addr, from);
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, datagram.data(), datagram.size(), now_ts());
    if (rv != 0) {
        switch (rv) {
            // The peer closed: its error is taken and we wait out the drain without sending.
            case NGTCP2_ERR_DRAINING: {
                ngtcp2_connection_close_error cc;
                ngtcp2_conn_get_connection_close_error(conn, &cc);
                drain_locked(from_close_error(cc));
                return false;
            }
            // ngtcp2 asks for the connection to go at once: no close packet and no waiting period.
            case NGTCP2_ERR_DROP_CONN:
                finish_locked({ConnectionError::Kind::TransportError, 0, "connection dropped"});
                return false;
            case NGTCP2_ERR_CRYPTO: {
                ngtcp2_connection_close_error cc;
                const uint8_t alert = ngtcp2_conn_get_tls_alert(conn);
                ngtcp2_connection_close_error_set_transport_error_tls_alert(&cc, alert, nullptr, 0);
                // The QUIC code is 0x100 plus the TLS alert, e.g. alert 42 gives 0x12a; a
                // verifier's message, when one was recorded, replaces the alert's name.
                ConnectionError e{ConnectionError::Kind::TransportError, 0x100u + alert,
                                  verify_error ? *verify_error
                                               : std::string("TLS handshake failed: ") +
                                                     gnutls_alert_get_strname(
                                                         static_cast<gnutls_alert_description_t>(alert))};
                close_locked(cc, std::move(e));
                return false;
            }
            default: {
                ngtcp2_connection_close_error cc;
                // Any other read error closes the connection with ngtcp2's own code for it.
                ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
                close_locked(cc, {ConnectionError::Kind::TransportError, cc.error_code,
                                  std::string("protocol error: ") + ngtcp2_strerror(rv)});
                return false;
            }
        }
    }
    // Applies the stop-sending requests the callbacks queued during the read, and empties the
    // queue.
    for (auto [id, code] : std::exchange(stop_sending_received, {})) {
        ngtcp2_conn_shutdown_stream_write(conn, id, code);
    }
    if (phase == Phase::Handshaking) {
        handshake_waiters.wake_all();  // what the handshake shows may have changed
    }
    return true;
}

// A generation other than the current one belongs to a wait that has been replaced, and is
// ignored.
void ConnState::on_timer(uint64_t generation) {
    auto keep = shared_from_this();
    std::lock_guard lock(mutex);
    if (generation != timer_generation) {
        return;
    }
    timer_armed = false;
    const auto now = now_ts();
    if (phase == Phase::Closing || phase == Phase::Draining) {
        // In Closing or Draining only the deadline matters: at it the connection finishes with the
        // recorded error, and before it the timer is armed again.
        if (now >= close_deadline) {
            finish_locked(*error);
        } else {
            arm_timer_locked();
        }
        return;
    }
    if (!open_locked()) {
        return;
    }
    // ngtcp2's expiry covers loss detection, acks and timeouts; when it has passed ngtcp2 handles
    // it and a flush sends what that produced.
    if (now >= ngtcp2_conn_get_expiry(conn)) {
        const int rv = ngtcp2_conn_handle_expiry(conn, now);
        // Idle and handshake timeouts end the connection without a close packet.
        if (rv == NGTCP2_ERR_IDLE_CLOSE || rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
            finish_locked({ConnectionError::Kind::TimedOut, 0, "timed out"});
            return;
        }
        if (rv != 0) {
            ngtcp2_connection_close_error cc;
            ngtcp2_connection_close_error_set_transport_error_liberr(&cc, rv, nullptr, 0);
            close_locked(cc, {ConnectionError::Kind::TransportError, cc.error_code,
                              std::string("protocol error: ") + ngtcp2_strerror(rv)});
            return;
        }
    }
    flush_locked();
}

// Closes with an application error; does nothing once the connection is no longer open.
void ConnState::close_app(uint64_t code, std::string_view reason) {
    auto keep = shared_from_this();
    std::lock_guard lock(mutex);
    if (!open_locked()) {
        return;
    }
    ngtcp2_connection_close_error cc;
    ngtcp2_connection_close_error_set_application_error(&cc, code, reinterpret_cast<const uint8_t*>(reason.data()),
                                                        reason.size());
    close_locked(cc, {ConnectionError::Kind::LocallyClosed, code, std::string(reason)});
}

// `queued` keeps a stream on the queue at most once; a blocked stream is left off until
// `extend_max_stream_data` queues it.
void ConnState::queue_stream_locked(StreamState& st) {
    if (!st.queued && !st.blocked) {
        st.queued = true;
        send_queue.push_back(st.id);
    }
}

// Both flags are true for a bidirectional stream; for a unidirectional one the first is true only
// when it is ours and the second only when it is the peer's.
std::shared_ptr<StreamState> ConnState::add_stream_locked(int64_t id) {
    const bool local_stream = ngtcp2_conn_is_local_stream(conn, id) != 0;
    const bool bidi = ngtcp2_is_bidi_stream(id) != 0;
    // The stream shares the connection's mutex.
    auto st = std::make_shared<StreamState>(id, mutex, bidi || local_stream, bidi || !local_stream);
    streams.emplace(id, st);
    return st;
}

// Gives back flow-control credit for `bytes` the reader consumed, at stream and connection level.
// A flush is forced once 32 KiB are owed or the stream's buffer is empty, so small reads do not
// each send a packet: eight 4 KiB reads with data still buffered make one flush.
void ConnState::consumed_locked(StreamState& st, uint64_t bytes) {
    if (conn == nullptr || bytes == 0) {
        return;
    }
    ngtcp2_conn_extend_max_stream_offset(conn, st.id, bytes);
    ngtcp2_conn_extend_max_offset(conn, bytes);
    unflushed_credit += bytes;
    if (unflushed_credit >= kCreditFlushThreshold || st.buffered == 0) {
        flush_locked();
    }
}

namespace {

// Addresses match only when their lengths and raw bytes are equal.
bool same_address(const ngtcp2_addr& a, const ngtcp2_addr& b) {
    return a.addrlen == b.addrlen && std::memcmp(a.addr, b.addr, a.addrlen) == 0;
}

// Packets are written straight into a batch and leave it in one send: a
// run of equal-sized packets (the last may be shorter) on one path. One
// batch per thread: a flush finishes before its thread does anything else,
// and leaves the batch empty. What the socket refuses to take moves to the
// connection's `pending_sends`.
class SendBatch {
public:
    // Room for 64 packets of 1500 bytes, 96,000 bytes, allocated once per thread.
    SendBatch() : data_(new uint8_t[kMaxBurst * kMaxPacket]) { ngtcp2_path_storage_zero(&path_); }

    // Where the next packet goes.
    uint8_t* next() { return data_.get() + used_; }

    // Takes the packet just written at next() (`length` bytes, on `path`),
    // sending first what it cannot join.
    void add(std::size_t length, const ngtcp2_path& path, ConnState& conn) {
        // A packet joins the run only when it is no longer than the run's segment and on the same
        // local and remote address; otherwise the run leaves first. Example: after a run of
        // 1200-byte packets, a 1250-byte one sends the run.
        if (count_ > 0 && (length > segment_ || !same_address(path.local, path_.path.local) ||
                           !same_address(path.remote, path_.path.remote))) {
            // The packet's address is taken before `send` resets the counters; its bytes stay
            // where they were written.
            uint8_t* packet = next();
            send(conn);
            // When the run could not all leave, the new packet is copied behind it in
            // `pending_sends`, keeping order, and the batch stays empty.
            if (!conn.pending_sends.empty()) {
                // The socket is full: this packet waits behind the others.
                conn.pending_sends.push_back(
                    {endpoint_of(path.remote), length, std::vector<uint8_t>(packet, packet + length)});
                return;
            }
            // The packet moves to the front; memmove because the two ranges may overlap.
            std::memmove(data_.get(), packet, length);
        }
        // The first packet of a run fixes its segment size and path.
        if (count_ == 0) {
            segment_ = length;
            ngtcp2_path_copy(&path_.path, &path);
        }
        used_ += length;
        ++count_;
        // Example: packets of 1200, 1200 and 800 bytes make one run of 3200 bytes sent at the
        // 800-byte one; a run also leaves at 64 packets.
        if (length < segment_ || count_ == kMaxBurst) {
            send(conn);  // a shorter packet ends a run
        }
    }

    void send(ConnState& conn) {
        if (count_ > 0) {
            const Transmit run{endpoint_of(path_.path.remote), std::span<const uint8_t>(data_.get(), used_),
                               count_ > 1 ? segment_ : 0};
            // Only a would-block keeps the unsent rest; other send errors drop the run, as a lossy
            // network would.
            if (auto sent = conn.socket->try_send(run); !sent && sent.error().is_would_block()) {
                conn.keep_unsent_locked(run, sent.error().sent);
            }
        }
        // Reset whatever happened, so the batch is empty after every send.
        used_ = 0;
        count_ = 0;
        segment_ = 0;
    }

private:
    std::unique_ptr<uint8_t[]> data_;
    std::size_t used_ = 0;
    std::size_t count_ = 0;
    std::size_t segment_ = 0;
    ngtcp2_path_storage path_;
};

// One batch per thread, so flushes on different threads never share the buffer.
SendBatch& thread_batch() {
    thread_local SendBatch batch;
    return batch;
}

}  // namespace

// `sent` counts bytes the socket took; the rest is kept from there. Example: a run of 3 × 1200
// bytes with 2400 sent keeps the last 1200; `min` keeps the cut inside the run.
void ConnState::keep_unsent_locked(const Transmit& run, std::size_t sent) {
    const auto rest = run.contents.subspan(std::min(sent, run.contents.size()));
    pending_sends.push_back({run.destination, run.segment_size, std::vector<uint8_t>(rest.begin(), rest.end())});
}

// Sends the kept runs in order; false when the socket is still full, after trimming what it took
// of the first run.
bool ConnState::send_pending_locked() {
    while (!pending_sends.empty()) {
        auto& run = pending_sends.front();
        auto sent = socket->try_send({run.to, run.data, run.segment_size});
        if (!sent && sent.error().is_would_block()) {
            run.data.erase(run.data.begin(),
                           run.data.begin() + static_cast<std::ptrdiff_t>(std::min(sent.error().sent, run.data.size())));
            return false;
        }
        pending_sends.pop_front();  // sent, or lost as the network may lose it
    }
    return true;
}

// The waker is made once; it posts a flush onto the connection's executor and holds the state only
// weakly, so a finished connection is not kept alive by it.
void ConnState::wait_writable_locked() {
    if (!writable_waker) {
        std::weak_ptr<ConnState> weak = weak_from_this();
        auto executor = timer.get_executor();
        writable_waker = selvras::rt::Waker([weak, executor] {
            boost::asio::post(executor, [weak] {
                if (auto self = weak.lock()) {
                    std::lock_guard lock(self->mutex);
                    self->flush_locked();
                }
            });
        });
    }
    // A socket already writable again gets a posted flush, instead of a retry inside this one.
    if (socket->poll_writable(writable_waker)) {
        writable_waker.wake();  // it may take more now: try again, after what is queued
    }
}

// Sends kept runs first; only when all have left are new packets written, until ngtcp2 has
// nothing, the burst is reached or the socket fills.
void ConnState::flush_locked() {
    if (!open_locked()) {
        return;
    }
    if (!send_pending_locked()) {
        wait_writable_locked();
        return;
    }
    // Reset here; `consumed_locked` counts owed credit from zero again.
    unflushed_credit = 0;
    const auto ts = now_ts();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    auto& batch = thread_batch();
    const std::size_t payload = std::min<std::size_t>(ngtcp2_conn_get_max_tx_udp_payload_size(conn), kMaxPacket);
    // Burst is the send quantum over the payload size, between 1 and 64. Example: a 24,000-byte
    // quantum at 1200 bytes gives 20 packets.
    const std::size_t burst =
        std::clamp<std::size_t>(ngtcp2_conn_get_send_quantum(conn) / std::max<std::size_t>(payload, 1), 1, kMaxBurst);
    std::size_t packets = 0;
    for (;;) {
        StreamState* st = nullptr;
        // Streams no longer in the map, or with nothing to send, leave the queue with `queued`
        // cleared; the chosen stream stays at the front and is picked again until it is done or
        // blocked.
        while (!send_queue.empty()) {
            auto it = streams.find(send_queue.front());
            if (it != streams.end()) {
                auto& cand = *it->second;
                const bool has_data = cand.sent < cand.written;
                const bool has_fin = cand.fin_requested && !cand.fin_sent;
                if (!cand.blocked && !cand.send_reset && (has_data || has_fin)) {
                    st = &cand;
                    break;
                }
                cand.queued = false;
            }
            send_queue.pop_front();
        }
        // At most 16 chunks per write; later chunks wait for the next pass.
        ngtcp2_vec vec[16];
        std::size_t nvec = 0;
        // With MORE set ngtcp2 may answer WRITE_MORE, asking for more stream data to fill the same
        // packet.
        uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
        int64_t sid = -1;
        if (st != nullptr) {
            sid = st->id;
            uint64_t offset = st->chunks_base;
            for (auto& chunk : st->chunks) {
                if (nvec == 16) {
                    break;
                }
                const uint64_t end = offset + chunk.size();
                if (end > st->sent) {
                    // Skips what an earlier write already took from a chunk. Example: a 500-byte
                    // chunk at offset 1000 with 1200 sent gives a 300-byte vector from its byte
                    // 200.
                    const uint64_t skip = st->sent > offset ? st->sent - offset : 0;
                    vec[nvec].base = chunk.data() + skip;
                    vec[nvec].len = static_cast<size_t>(chunk.size() - skip);
                    ++nvec;
                }
                offset = end;
            }
            uint64_t pending = 0;
            for (std::size_t i = 0; i < nvec; ++i) {
                pending += vec[i].len;
            }
            // FIN goes only with the write that can carry the last written byte, so with more than
            // 16 chunks pending it waits.
            if (st->fin_requested && st->sent + pending == st->written) {
                flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            }
        }
        // Stays -1 when ngtcp2 takes no stream data.
        ngtcp2_ssize consumed = -1;
        const auto nwrite = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, batch.next(), payload, &consumed, flags,
                                                      sid, vec, nvec, ts);
        if (st != nullptr && consumed >= 0) {
            st->sent += static_cast<uint64_t>(consumed);
            // FIN counts as sent only when the whole written data was taken with it.
            if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && st->sent == st->written) {
                st->fin_sent = true;
            }
        }
        if (nwrite < 0) {
            if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                // The packet is not finished yet: the loop picks a stream again to fill it.
                continue;
            }
            // Flow control stops the stream: it leaves the queue until `extend_max_stream_data`
            // puts it back.
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED && st != nullptr) {
                st->blocked = true;
                st->queued = false;
                send_queue.pop_front();
                continue;
            }
            // A stream whose write side is shut or which ngtcp2 no longer knows is dropped from
            // the queue.
            if ((nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) &&
                st != nullptr) {
                st->queued = false;
                send_queue.pop_front();
                continue;
            }
            // Any other error: the packets already batched leave first, then the connection
            // closes.
            batch.send(*this);
            ngtcp2_connection_close_error cc;
            ngtcp2_connection_close_error_set_transport_error_liberr(&cc, static_cast<int>(nwrite), nullptr, 0);
            close_locked(cc, {ConnectionError::Kind::TransportError, cc.error_code,
                              std::string("protocol error: ") + ngtcp2_strerror(static_cast<int>(nwrite))});
            return;
        }
        // Zero means ngtcp2 has nothing more to send now.
        if (nwrite == 0) {
            break;
        }
        batch.add(static_cast<std::size_t>(nwrite), ps.path, *this);
        // The loop stops when the socket refused part of a run or the burst is reached; the rest
        // waits for a later flush.
        if (!pending_sends.empty() || ++packets >= burst) {
            break;
        }
    }
    batch.send(*this);
    // Tells ngtcp2 when this burst went out, for its pacing.
    ngtcp2_conn_update_pkt_tx_time(conn, ts);
    if (!pending_sends.empty()) {
        wait_writable_locked();
    }
    arm_timer_locked();
}

// While Closing or Draining the timer aims at the close deadline; while open at ngtcp2's expiry;
// UINT64_MAX means nothing to wait for.
void ConnState::arm_timer_locked() {
    ngtcp2_tstamp at;
    if (phase == Phase::Closing || phase == Phase::Draining) {
        at = close_deadline;
    } else if (open_locked()) {
        at = ngtcp2_conn_get_expiry(conn);
    } else {
        return;
    }
    if (at == UINT64_MAX) {
        return;
    }
    // An earlier armed wait is kept, since `on_timer` arms again from there.
    if (timer_armed && timer_at <= at) {
        return;  // the armed wake-up comes first; it re-arms for later
    }
    timer_armed = true;
    timer_at = at;
    // The new generation makes any wake-up of an older wait ignored in `on_timer`.
    const auto generation = ++timer_generation;
    // Valid because `now_ts` counts from the steady clock's epoch.
    timer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
    std::weak_ptr<ConnState> weak = weak_from_this();
    // The wait holds the state only weakly; a cancelled wait returns with an error and does
    // nothing.
    timer.async_wait([weak, generation](const boost::system::error_code& ec) {
        if (ec) {
            return;
        }
        if (auto self = weak.lock()) {
            self->on_timer(generation);
        }
    });
}

// With no recorded error the connection counts as closed locally.
ConnectionError ConnState::current_error_locked() const {
    return error ? *error : ConnectionError{ConnectionError::Kind::LocallyClosed, 0, "closed"};
}

// Records the error, writes the close packet once and keeps it for resends, then stays Closing for
// three PTOs; when no close packet can be written the connection finishes at once.
void ConnState::close_locked(const ngtcp2_connection_close_error& ccerr, ConnectionError e) {
    if (!open_locked()) {
        return;
    }
    error = std::move(e);
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    std::vector<uint8_t> packet(kMaxPacket);
    const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, packet.data(), packet.size(),
                                                      &ccerr, now_ts());
    if (n <= 0) {
        finish_locked(*error);
        return;
    }
    packet.resize(static_cast<std::size_t>(n));
    close_packet = std::move(packet);
    (void)socket->try_send({remote, close_packet, 0});
    phase = Phase::Closing;
    // Example: a PTO of 100 ms keeps the connection Closing for 300 ms.
    close_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
    wake_all_locked();
    // Cleared so the wait is armed for the close deadline even when an earlier one was pending.
    timer_armed = false;
    arm_timer_locked();
}

// Like `close_locked` but silent: nothing is sent, the error is the peer's, and the connection
// waits three PTOs.
void ConnState::drain_locked(ConnectionError e) {
    if (!open_locked()) {
        return;
    }
    error = std::move(e);
    phase = Phase::Draining;
    close_deadline = now_ts() + 3 * ngtcp2_conn_get_pto(conn);
    wake_all_locked();
    timer_armed = false;
    arm_timer_locked();
}

// Runs once: a second call returns at once, and an error recorded earlier wins over the one given
// here.
void ConnState::finish_locked(ConnectionError e) {
    if (phase == Phase::Finished) {
        return;
    }
    if (!error) {
        error = std::move(e);
    }
    phase = Phase::Finished;
    timer.cancel();
    timer_armed = false;
    if (conn != nullptr) {
        ngtcp2_conn_del(conn);
        conn = nullptr;
    }
    if (session != nullptr) {
        gnutls_deinit(session);
        session = nullptr;
    }
    // True only if the handshake had not completed; the endpoint is told so it can give back the
    // handshake slot.
    const bool was_handshaking = std::exchange(counted_as_handshake, false);
    for (auto& [id, st] : streams) {
        st->closed = true;
    }
    wake_all_locked();
    for (auto& [id, st] : streams) {
        st->chunks.clear();
    }
    // Every id is unregistered, so later datagrams for them no longer reach this state; without an
    // endpoint only the local list is cleared.
    if (auto ep = endpoint.lock()) {
        for (const auto& key : cids) {
            ep->remove_cid(key);
        }
        ep->connection_finished(*this, was_handshaking);
    }
    cids.clear();
}

// Wakes every waiter of the connection and of each stream still in the map, so each sees the new
// phase or error.
void ConnState::wake_all_locked() {
    handshake_waiters.wake_all();
    open_waiters.wake_all();
    accept_waiters.wake_all();
    closed_waiters.wake_all();
    for (auto& [id, st] : streams) {
        st->send_waiters.wake_all();
        st->recv_waiters.wake_all();
    }
}

// Dropping the reference closes with application code 0 and no reason; on a connection already
// closing or finished nothing happens.
ConnRef::~ConnRef() { state->close_app(0, ""); }

}  // namespace pellix::quic
