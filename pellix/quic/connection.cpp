/*
 * Implements the error texts, stream handles, weak handle, connection handle and handshake handle
 * for QUIC connections driven by ngtcp2. Every operation locks the shared ConnState mutex and
 * checks fields of ConnState or StreamState. It then returns, or it leaves the lock and parks on
 * one of the state's waiter lists (send, recv, open, accept, closed, handshake) with a readiness
 * predicate, and loops to check again once woken. Writes append bytes to per-stream chunk vectors,
 * then call queue_stream_locked and flush_locked. Reads drain the received deque and report the
 * bytes taken through consumed_locked. Coroutines copy the handle's shared_ptrs into locals first,
 * so the state stays alive while they wait even if the handle is moved or dropped.
 */
#include "pellix/quic/connection.hpp"

#include <fmt/format.h>

#include "pellix/quic/conn_state.hpp"

#include <gnutls/gnutls.h>

namespace pellix::quic {

namespace rt = selvras::rt;
using rt::detail::park;
using rt::detail::WaitNode;

namespace {

// Smallest capacity reserved for a new send chunk, so later small writes can grow it in place; a
// 100-byte write reserves 65536 bytes, and the writes after it fill that buffer until it is full
// or partly sent.
constexpr std::size_t kMinChunk = 64 * 1024;

// Caller holds s.mutex. The order of checks sets which error wins: a lost connection first, then
// the peer's stop code, then any local end of the send side; nullopt means writing may go on.
std::optional<StreamError> send_error_locked(const ConnState& s, const StreamState& st) {
    if (!s.open_locked()) {
        return StreamError{StreamError::Kind::ConnectionLost, 0, s.current_error_locked()};
    }
    if (st.stopped_code) {
        return StreamError{StreamError::Kind::Stopped, *st.stopped_code, {}};
    }
    if (st.fin_requested || st.send_reset || st.closed || !st.can_send) {
        return StreamError{StreamError::Kind::Closed, 0, {}};
    }
    return std::nullopt;
}

// st.written is the stream offset just past the last buffered byte. last_start is the offset of
// the last chunk's first byte: with written 1000 and a 400-byte last chunk it is 600, so with sent
// 500 the chunk grows, and with sent 700 a new chunk is made.
void append_locked(StreamState& st, std::span<const uint8_t> data) {
    if (!st.chunks.empty()) {
        auto& last = st.chunks.back();
        const uint64_t last_start = st.written - last.size();
        // ngtcp2 may hold pointers into a chunk it was given: grow only a
        // chunk that nothing was sent from, and only within its capacity.
        if (last_start >= st.sent && last.size() + data.size() <= last.capacity()) {
            // The capacity check keeps insert from reallocating, so the chunk's storage does not
            // move.
            last.insert(last.end(), data.begin(), data.end());
            st.written += data.size();
            return;
        }
    }
    std::vector<uint8_t> chunk;
    // Reserving before assign gives the new chunk at least kMinChunk of room for later appends to
    // use.
    chunk.reserve(std::max(data.size(), kMinChunk));
    chunk.assign(data.begin(), data.end());
    st.chunks.push_back(std::move(chunk));
    st.written += data.size();
}

}  // namespace

// Maps the code by offset from 0x100; for example code 0x128 gives alert 0x28 (40). Application
// closes and locally found errors outside these two kinds return nullopt even when the code falls
// in that range.
std::optional<uint8_t> ConnectionError::tls_alert() const {
    if ((kind == Kind::ConnectionClosed || kind == Kind::TransportError) && code >= 0x100 && code <= 0x1ff) {
        return static_cast<uint8_t>(code - 0x100);
    }
    return std::nullopt;
}

// Application codes print in decimal and transport codes in hex; a ConnectionClosed code in the
// alert range is shown as a failed handshake instead.
std::string ConnectionError::to_string() const {
    switch (kind) {
        case Kind::ApplicationClosed:
            return reason.empty() ? fmt::format("closed by peer: {}", code)
                                  : fmt::format("closed by peer: {} ({})", code, reason);
        case Kind::ConnectionClosed:
            if (auto alert = tls_alert()) {
                return fmt::format("aborted by peer: the cryptographic handshake failed: alert {}", *alert);
            }
            return reason.empty() ? fmt::format("aborted by peer: transport error {:#x}", code)
                                  : fmt::format("aborted by peer: transport error {:#x} ({})", code, reason);
        // Only the reason text is returned, which is empty when no reason was recorded.
        case Kind::TransportError: return reason;
        case Kind::LocallyClosed: return "closed";
        case Kind::TimedOut: return "timed out";
        case Kind::Refused: return reason.empty() ? "refused" : "refused: " + reason;
    }
    // Reached only for a kind value outside the listed enumerators.
    return "closed";
}

std::string StreamError::to_string() const {
    switch (kind) {
        // Nests the connection's own text, so the user sees why the connection ended.
        case Kind::ConnectionLost: return "connection lost: " + connection.to_string();
        case Kind::Stopped: return fmt::format("stopped by peer: error {}", code);
        case Kind::Reset: return fmt::format("reset by peer: error {}", code);
        case Kind::Closed: return "closed stream";
        case Kind::TooLong: return "stream too long";
        case Kind::FinishedEarly: return "the stream finished early";
    }
    return "stream error";
}

// ---- SendStream

SendStream::SendStream(std::shared_ptr<ConnRef> conn, std::shared_ptr<StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}
SendStream::SendStream(SendStream&&) noexcept = default;
// Moving *this into a local first makes the old stream go through the destructor when the block
// ends, so it is finished like a dropped handle. The moved-from other is left with null pointers
// and its destructor does nothing.
SendStream& SendStream::operator=(SendStream&& other) noexcept {
    if (this != &other) {
        SendStream dropped(std::move(*this));
        conn_ = std::move(other.conn_);
        stream_ = std::move(other.stream_);
    }
    return *this;
}

// A moved-from handle has a null stream_ and returns at once. Otherwise a stream that can still
// send gets its end requested and flushed; one that already failed, finished or was reset is left
// as it is.
SendStream::~SendStream() {
    if (!stream_) {
        return;
    }
    auto& s = *conn_->state;
    std::lock_guard lock(s.mutex);
    if (!send_error_locked(s, *stream_)) {
        stream_->fin_requested = true;
        s.queue_stream_locked(*stream_);
        s.flush_locked();
    }
}

int64_t SendStream::id() const { return stream_->id; }

// Returns how many bytes were buffered, bounded by the room left in the send window over
// unacknowledged bytes, which include bytes not yet sent. Example: a window of 262144 with written
// minus acked at 200000 leaves 62144, so a 100000-byte write buffers 62144 and returns that.
rt::awaitable<std::expected<std::size_t, StreamError>> SendStream::write(std::span<const uint8_t> data) {
    auto conn = conn_;
    auto st = stream_;
    auto& s = *conn->state;
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (auto e = send_error_locked(s, *st)) {
                co_return std::unexpected(*e);
            }
            const uint64_t window = s.transport->send_window;
            const uint64_t in_flight = st->written - st->acked;
            // The error check runs first, so an empty write on a failed stream still reports the
            // failure instead of 0.
            if (data.empty()) {
                co_return std::size_t{0};
            }
            if (in_flight < window) {
                const auto n = static_cast<std::size_t>(std::min<uint64_t>(data.size(), window - in_flight));
                append_locked(*st, data.first(n));
                s.queue_stream_locked(*st);
                s.flush_locked();
                co_return n;
            }
        }
        // Mirrors the two exits of the locked block: an error to report, or room in the window
        // once acks lower the in-flight count.
        auto ready = [&] {
            return send_error_locked(s, *st).has_value() || st->written - st->acked < s.transport->send_window;
        };
        co_await park(st->send_waiters, std::make_shared<WaitNode>(), ready);
    }
}

// Loops because write may take only a prefix. On an error the bytes already taken stay buffered,
// and the count is not reported.
rt::awaitable<std::expected<void, StreamError>> SendStream::write_all(std::span<const uint8_t> data) {
    while (!data.empty()) {
        auto n = co_await write(data);
        if (!n) {
            co_return std::unexpected(n.error());
        }
        data = data.subspan(*n);
    }
    co_return std::expected<void, StreamError>();
}

// Only marks the end and queues the stream; the FIN goes out through flush_locked. A second call
// fails with Closed because fin_requested is now set.
std::expected<void, StreamError> SendStream::finish() {
    auto& s = *conn_->state;
    std::lock_guard lock(s.mutex);
    if (auto e = send_error_locked(s, *stream_)) {
        return std::unexpected(*e);
    }
    stream_->fin_requested = true;
    s.queue_stream_locked(*stream_);
    s.flush_locked();
    return {};
}

void SendStream::reset(uint64_t code) {
    auto& s = *conn_->state;
    std::lock_guard lock(s.mutex);
    // Returns early on any send error, except the case where the end was requested but not yet
    // sent on an open connection. That lets reset after finish still drop unsent data.
    if (send_error_locked(s, *stream_) && !(stream_->fin_requested && !stream_->fin_sent && s.open_locked())) {
        return;
    }
    stream_->send_reset = true;
    // Asks ngtcp2 to shut the write side with the given application code.
    ngtcp2_conn_shutdown_stream_write(s.conn, stream_->id, code);
    s.flush_locked();
}

// Success needs the FIN sent and every written byte acked, or the stream closed. A peer stop is
// checked first, so it wins over success, and a lost connection is reported only when neither
// applies.
rt::awaitable<std::expected<void, StreamError>> SendStream::stopped_or_acked() {
    auto conn = conn_;
    auto st = stream_;
    auto& s = *conn->state;
    auto done = [&]() -> std::optional<std::expected<void, StreamError>> {
        if (st->stopped_code) {
            return std::unexpected(StreamError{StreamError::Kind::Stopped, *st->stopped_code, {}});
        }
        if ((st->fin_sent && st->acked >= st->written) || st->closed) {
            return std::expected<void, StreamError>();
        }
        if (!s.open_locked()) {
            return std::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0, s.current_error_locked()});
        }
        return std::nullopt;
    };
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (auto r = done()) {
                co_return *r;
            }
        }
        auto ready = [&] { return done().has_value(); };
        // Shares send_waiters with write, so the same wakeups on acks and errors drive both.
        co_await park(st->send_waiters, std::make_shared<WaitNode>(), ready);
    }
}

// ---- RecvStream

RecvStream::RecvStream(std::shared_ptr<ConnRef> conn, std::shared_ptr<StreamState> stream)
    : conn_(std::move(conn)), stream_(std::move(stream)) {}
RecvStream::RecvStream(RecvStream&&) noexcept = default;
// As for SendStream: the old stream goes to the destructor and may be stopped there.
RecvStream& RecvStream::operator=(RecvStream&& other) noexcept {
    if (this != &other) {
        RecvStream dropped(std::move(*this));
        conn_ = std::move(other.conn_);
        stream_ = std::move(other.stream_);
    }
    return *this;
}

// Stops with code 0 only when the reader has not seen the end and the peer did not reset. stop
// ignores a stream that is already stopped.
RecvStream::~RecvStream() {
    if (stream_ && !stream_->end_returned && !stream_->reset_code) {
        stop(0);
    }
}

int64_t RecvStream::id() const { return stream_->id; }

// Yields nullopt at the end of the stream. Buffered data is handed out before a reset or FIN is
// reported, so bytes that arrived before them are not lost.
rt::awaitable<std::expected<std::optional<std::vector<uint8_t>>, StreamError>> RecvStream::read(
    std::size_t max) {
    using Result = std::expected<std::optional<std::vector<uint8_t>>, StreamError>;
    auto conn = conn_;
    auto st = stream_;
    auto& s = *conn->state;
    auto attempt = [&]() -> std::optional<Result> {
        if (st->read_stopped || !st->can_recv) {
            return std::unexpected(StreamError{StreamError::Kind::Closed, 0, {}});
        }
        if (st->buffered > 0 && max > 0) {
            std::vector<uint8_t> out;
            out.reserve(std::min<uint64_t>(max, st->buffered));
            // front_pos is the read offset inside the front chunk. Example: chunks of 10 and 20
            // bytes, front_pos 4, max 15: take 6 and pop the first chunk, then take 9, leaving
            // front_pos at 9.
            while (out.size() < max && !st->received.empty()) {
                auto& front = st->received.front();
                const std::size_t take = std::min(max - out.size(), front.size() - st->front_pos);
                out.insert(out.end(), front.begin() + static_cast<std::ptrdiff_t>(st->front_pos),
                           front.begin() + static_cast<std::ptrdiff_t>(st->front_pos + take));
                st->front_pos += take;
                if (st->front_pos == front.size()) {
                    st->received.pop_front();
                    st->front_pos = 0;
                }
            }
            st->buffered -= out.size();
            // Reporting the bytes taken lets the flow-control window open again, so the peer can
            // send more.
            s.consumed_locked(*st, out.size());
            return Result(std::move(out));
        }
        if (st->reset_code) {
            return std::unexpected(StreamError{StreamError::Kind::Reset, *st->reset_code, {}});
        }
        if (st->fin_received) {
            // Marks the end as seen, so the destructor does not send a stop request.
            st->end_returned = true;
            return Result(std::nullopt);
        }
        if (!s.open_locked()) {
            return std::unexpected(StreamError{StreamError::Kind::ConnectionLost, 0, s.current_error_locked()});
        }
        return std::nullopt;
    };
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (auto r = attempt()) {
                co_return std::move(*r);
            }
        }
        auto ready = [&] {
            return st->buffered > 0 || st->fin_received || st->reset_code || st->read_stopped ||
                   !s.open_locked();
        };
        co_await park(st->recv_waiters, std::make_shared<WaitNode>(), ready);
    }
}

// Each read asks only for the bytes still missing, so nothing past out is taken from the stream.
// On FinishedEarly the bytes already copied remain in out.
rt::awaitable<std::expected<void, StreamError>> RecvStream::read_exact(std::span<uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        auto chunk = co_await read(out.size() - filled);
        if (!chunk) {
            co_return std::unexpected(chunk.error());
        }
        if (!*chunk) {
            co_return std::unexpected(StreamError{StreamError::Kind::FinishedEarly, 0, {}});
        }
        std::copy((*chunk)->begin(), (*chunk)->end(), out.begin() + static_cast<std::ptrdiff_t>(filled));
        filled += (*chunk)->size();
    }
    co_return std::expected<void, StreamError>();
}

// Reads in 64 KiB pieces and checks the limit before appending, so out never exceeds limit.
// Example: with limit 100000, a first piece of 65536 and a second of 65536 makes 131072, so the
// stream is stopped and TooLong is returned.
rt::awaitable<std::expected<std::vector<uint8_t>, StreamError>> RecvStream::read_to_end(std::size_t limit) {
    std::vector<uint8_t> out;
    for (;;) {
        auto chunk = co_await read(64 * 1024);
        if (!chunk) {
            co_return std::unexpected(chunk.error());
        }
        if (!*chunk) {
            co_return out;
        }
        if (out.size() + (*chunk)->size() > limit) {
            stop(0);
            co_return std::unexpected(StreamError{StreamError::Kind::TooLong, 0, {}});
        }
        out.insert(out.end(), (*chunk)->begin(), (*chunk)->end());
    }
}

// Returns at once on a second call because of read_stopped. Buffered bytes are discarded and woken
// readers then get Closed.
void RecvStream::stop(uint64_t code) {
    auto& s = *conn_->state;
    std::lock_guard lock(s.mutex);
    auto& st = *stream_;
    if (st.read_stopped) {
        return;
    }
    st.read_stopped = true;
    const uint64_t discarded = st.buffered;
    st.received.clear();
    st.front_pos = 0;
    st.buffered = 0;
    // Talks to ngtcp2 only while the connection is open. STOP_SENDING is skipped when the peer
    // already finished or reset, and the discarded bytes still count as consumed so flow control
    // stays balanced.
    if (s.conn != nullptr && s.open_locked()) {
        if (!st.fin_received && !st.reset_code && !st.closed) {
            ngtcp2_conn_shutdown_stream_read(s.conn, st.id, code);
        }
        s.consumed_locked(st, discarded);
        s.flush_locked();
    }
    // Runs even when the connection is gone, so a parked read wakes and returns Closed.
    st.recv_waiters.wake_all();
}

// ---- WeakConnection

bool WeakConnection::network_path_changed() const {
    // False when the state was destroyed or the connection is no longer open; otherwise the change
    // is only counted.
    auto s = state_.lock();
    if (!s) {
        return false;
    }
    std::lock_guard lock(s->mutex);
    if (!s->open_locked()) {
        return false;
    }
    // ngtcp2 0.12 offers no call that restarts the estimator and the
    // congestion controller on an unchanged path; the change is counted.
    ++s->path_changes;
    return true;
}

// True only while the state exists and the connection is open.
bool WeakConnection::alive() const {
    auto s = state_.lock();
    if (!s) {
        return false;
    }
    std::lock_guard lock(s->mutex);
    return s->open_locked();
}

// ---- Connection

uint64_t Connection::stable_id() const { return ref_->state->stable_id; }
bool Connection::is_server() const { return ref_->state->server; }

boost::asio::ip::udp::endpoint Connection::remote_address() const {
    std::lock_guard lock(ref_->state->mutex);
    return ref_->state->remote;
}

std::string Connection::alpn() const {
    std::lock_guard lock(ref_->state->mutex);
    return ref_->state->alpn;
}

std::vector<std::vector<uint8_t>> Connection::peer_certificates() const {
    std::lock_guard lock(ref_->state->mutex);
    return ref_->state->peer_certs;
}

std::optional<CertificateType> Connection::peer_certificate_type() const {
    std::lock_guard lock(ref_->state->mutex);
    return ref_->state->peer_cert_type;
}

bool Connection::session_resumed() const {
    std::lock_guard lock(ref_->state->mutex);
    return ref_->state->resumed;
}

// Zero before an ngtcp2 connection exists; otherwise ngtcp2's smoothed RTT, kept in nanoseconds.
std::chrono::nanoseconds Connection::rtt() const {
    auto& s = *ref_->state;
    std::lock_guard lock(s.mutex);
    if (s.conn == nullptr) {
        return std::chrono::nanoseconds(0);
    }
    ngtcp2_conn_stat stat;
    ngtcp2_conn_get_conn_stat(s.conn, &stat);
    return std::chrono::nanoseconds(stat.smoothed_rtt);
}

// NGTCP2_ERR_STREAM_ID_BLOCKED means the peer's limit on bidirectional streams is reached: wait on
// open_waiters until a stream is allowed or the connection ends. Any other failure becomes a
// TransportError with code 0. Both halves share one StreamState.
rt::awaitable<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::open_bi() const {
    auto ref = ref_;
    auto& s = *ref->state;
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (!s.open_locked()) {
                co_return std::unexpected(s.current_error_locked());
            }
            int64_t id = -1;
            const int rv = ngtcp2_conn_open_bidi_stream(s.conn, &id, nullptr);
            if (rv == 0) {
                auto st = s.add_stream_locked(id);
                co_return std::make_pair(SendStream(ref, st), RecvStream(ref, st));
            }
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
                co_return std::unexpected(ConnectionError{ConnectionError::Kind::TransportError, 0,
                                                          std::string("cannot open a stream: ") + ngtcp2_strerror(rv)});
            }
        }
        auto ready = [&] { return !s.open_locked() || ngtcp2_conn_get_streams_bidi_left(s.conn) > 0; };
        co_await park(s.open_waiters, std::make_shared<WaitNode>(), ready);
    }
}

// Same loop as open_bi, but uses the unidirectional stream limit and returns only the send half.
rt::awaitable<std::expected<SendStream, ConnectionError>> Connection::open_uni() const {
    auto ref = ref_;
    auto& s = *ref->state;
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (!s.open_locked()) {
                co_return std::unexpected(s.current_error_locked());
            }
            int64_t id = -1;
            const int rv = ngtcp2_conn_open_uni_stream(s.conn, &id, nullptr);
            if (rv == 0) {
                co_return SendStream(ref, s.add_stream_locked(id));
            }
            if (rv != NGTCP2_ERR_STREAM_ID_BLOCKED) {
                co_return std::unexpected(ConnectionError{ConnectionError::Kind::TransportError, 0,
                                                          std::string("cannot open a stream: ") + ngtcp2_strerror(rv)});
            }
        }
        auto ready = [&] { return !s.open_locked() || ngtcp2_conn_get_streams_uni_left(s.conn) > 0; };
        co_await park(s.open_waiters, std::make_shared<WaitNode>(), ready);
    }
}

// The queue is checked before the open state, so streams the peer opened are still handed out
// after the connection has ended.
rt::awaitable<std::expected<std::pair<SendStream, RecvStream>, ConnectionError>> Connection::accept_bi() const {
    auto ref = ref_;
    auto& s = *ref->state;
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (!s.incoming_bidi.empty()) {
                auto st = std::move(s.incoming_bidi.front());
                s.incoming_bidi.pop_front();
                co_return std::make_pair(SendStream(ref, st), RecvStream(ref, st));
            }
            if (!s.open_locked()) {
                co_return std::unexpected(s.current_error_locked());
            }
        }
        auto ready = [&] { return !s.incoming_bidi.empty() || !s.open_locked(); };
        co_await park(s.accept_waiters, std::make_shared<WaitNode>(), ready);
    }
}

// Same order as accept_bi; both accept loops park on the shared accept_waiters list.
rt::awaitable<std::expected<RecvStream, ConnectionError>> Connection::accept_uni() const {
    auto ref = ref_;
    auto& s = *ref->state;
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (!s.incoming_uni.empty()) {
                auto st = std::move(s.incoming_uni.front());
                s.incoming_uni.pop_front();
                co_return RecvStream(ref, st);
            }
            if (!s.open_locked()) {
                co_return std::unexpected(s.current_error_locked());
            }
        }
        auto ready = [&] { return !s.incoming_uni.empty() || !s.open_locked(); };
        co_await park(s.accept_waiters, std::make_shared<WaitNode>(), ready);
    }
}

void Connection::close(uint64_t code, std::string_view reason) const { ref_->state->close_app(code, reason); }

// Returns at once if the error is already set; otherwise it parks, then locks again to copy the
// error once it appears.
rt::awaitable<ConnectionError> Connection::closed() const {
    auto ref = ref_;
    auto& s = *ref->state;
    {
        std::lock_guard lock(s.mutex);
        if (s.error) {
            co_return *s.error;
        }
    }
    auto ready = [&] { return s.error.has_value(); };
    co_await park(s.closed_waiters, std::make_shared<WaitNode>(), ready);
    std::lock_guard lock(s.mutex);
    co_return *s.error;
}

std::optional<ConnectionError> Connection::close_reason() const {
    std::lock_guard lock(ref_->state->mutex);
    return ref_->state->error;
}

// Holds the state only through a weak_ptr, so the handle does not keep the connection open.
WeakConnection Connection::weak() const {
    WeakConnection w;
    w.state_ = ref_->state;
    return w;
}

// ---- Connecting

rt::awaitable<std::expected<std::string, ConnectionError>> Connecting::alpn() {
    auto ref = ref_;
    auto& s = *ref->state;
    // A server knows the ALPN once it has read the client's first flight; it
    // may only show once the handshake messages after it are written, so an
    // empty one is taken as "none" only when the handshake is over.
    auto known = [&] {
        // Reads the selected protocol from the TLS session and caches it in s.alpn; it writes to
        // the state, and the locked block calls it under the mutex.
        if (s.session != nullptr && s.alpn.empty()) {
            gnutls_datum_t proto{nullptr, 0};
            if (gnutls_alpn_get_selected_protocol(s.session, &proto) == 0) {
                s.alpn.assign(reinterpret_cast<const char*>(proto.data), proto.size);
            }
        }
        // A client always waits for Established; a server may answer earlier, once handshake data
        // is ready and an ALPN was selected.
        if (s.phase == ConnState::Phase::Established) {
            return true;
        }
        return s.server && s.handshake_data_ready && !s.alpn.empty();
    };
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (known()) {
                co_return s.alpn;
            }
            if (!s.open_locked()) {
                co_return std::unexpected(s.current_error_locked());
            }
        }
        auto ready = [&] { return known() || !s.open_locked(); };
        co_await park(s.handshake_waiters, std::make_shared<WaitNode>(), ready);
    }
}

// Wakes on any phase other than Handshaking; the locked block then gives a Connection for
// Established or the error once the connection is no longer open.
rt::awaitable<std::expected<Connection, ConnectionError>> Connecting::handshake() {
    auto ref = ref_;
    auto& s = *ref->state;
    for (;;) {
        {
            std::lock_guard lock(s.mutex);
            if (s.phase == ConnState::Phase::Established) {
                co_return Connection(ref);
            }
            if (!s.open_locked()) {
                co_return std::unexpected(s.current_error_locked());
            }
        }
        auto ready = [&] { return s.phase != ConnState::Phase::Handshaking; };
        co_await park(s.handshake_waiters, std::make_shared<WaitNode>(), ready);
    }
}

boost::asio::ip::udp::endpoint Connecting::remote_address() const {
    std::lock_guard lock(ref_->state->mutex);
    return ref_->state->remote;
}

// Like Connection::weak, it does not keep the attempt alive.
WeakConnection Connecting::weak() const {
    WeakConnection w;
    w.state_ = ref_->state;
    return w;
}

}  // namespace pellix::quic
