/*
 * Provides three byte streams for the relay client: plain TCP, a stream that replays read-ahead
 * bytes before reading from another stream, and TLS over any stream using GnuTLS as client or
 * server. GnuTLS never touches the network itself. Its transport callbacks move ciphertext through
 * in-memory buffers, and coroutines carry those buffers to and from the inner stream. tls_connect
 * and tls_accept build credentials, wrap the inner stream and finish the handshake before
 * returning it. Test trust anchors kept in a process-wide list are added to each client credential
 * built after they are registered.
 */
#include "pellix-relay/client/stream.hpp"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <mutex>

#include "platform/panic.hpp"
#include "platform/runtime/sync.hpp"

namespace pellix::relay {

namespace asio = boost::asio;
namespace rt = selvras::rt;

namespace {
// Completion token that hands back the error code and result as a tuple instead of throwing, so
// each error can be mapped here.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
}  // namespace

// Cancellation is rethrown as an exception. It unwinds the coroutine instead of reaching callers
// as an ordinary Error value.
Error io_error(const boost::system::error_code& ec) {
    if (ec == asio::error::operation_aborted) {
        throw boost::system::system_error(ec);
    }
    return Error(ec.message());
}

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
    // A write that does not wait must not block a worker thread either.
    boost::system::error_code ec;
    // If non-blocking mode cannot be set, non_blocking_ stays false and every write takes the
    // waiting path.
    socket_.non_blocking(true, ec);
    non_blocking_ = !ec;
}

rt::awaitable<std::expected<std::size_t, Error>> TcpStream::read_some(std::span<uint8_t> into) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(into.data(), into.size()), kTuple);
    // End of file becomes a zero count, which callers of read_some treat as the end of the stream.
    if (ec == asio::error::eof) {
        co_return 0;
    }
    if (ec) {
        co_return std::unexpected(io_error(ec));
    }
    co_return n;
}

rt::awaitable<std::expected<void, Error>> TcpStream::write_all(std::span<const uint8_t> bytes) {
    const std::span<const uint8_t> pieces[] = {bytes};
    co_return co_await write_all(pieces);
}

// Default gather write: each piece goes through the single-span write in turn, stopping at the
// first error.
rt::awaitable<std::expected<void, Error>> ByteStream::write_all(std::span<const std::span<const uint8_t>> pieces) {
    for (auto piece : pieces) {
        auto written = co_await write_all(piece);
        if (!written) {
            co_return written;
        }
    }
    co_return std::expected<void, Error>();
}

// What the socket takes at once is written without waiting; only the rest
// waits for the socket to drain. A write that the socket takes whole so
// completes without a round through the scheduler, which is what a relay
// connection's send step of a few datagrams usually is.
rt::awaitable<std::expected<void, Error>> TcpStream::write_all(std::span<const std::span<const uint8_t>> pieces) {
    // Empty pieces are dropped, so each buffer in the list has bytes left to write.
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(pieces.size());
    for (auto piece : pieces) {
        if (!piece.empty()) {
            buffers.emplace_back(piece.data(), piece.size());
        }
    }
    std::size_t first = 0;  // buffers before it are written
    boost::system::error_code ec;
    // Immediate writes repeat until everything is written, an error occurs, or the socket refuses
    // more with would_block or try_again.
    while (non_blocking_ && !ec && first < buffers.size()) {
        // At most the system's limit of buffers per call.
        const std::size_t count = std::min<std::size_t>(buffers.size() - first, 64);
        std::size_t n = socket_.write_some(std::span(buffers).subspan(first, count), ec);
        // A zero-byte write without an error leaves the loop, and the remainder goes to the
        // waiting write below.
        if (n == 0 && !ec) {
            break;  // let the waiting write below sort it out
        }
        // Advances past what was written. With buffers of 10 and 20 bytes and n = 15, the first
        // buffer is consumed and first moves on, then the second buffer is advanced by 5, leaving
        // 15 bytes.
        while (n > 0) {
            const std::size_t taken = std::min(n, buffers[first].size());
            buffers[first] += taken;
            n -= taken;
            if (buffers[first].size() == 0) {
                ++first;
            }
        }
    }
    // Would_block and try_again only mean the socket buffer is full. Any other error ends the
    // write.
    if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
        co_return std::unexpected(io_error(ec));
    }
    if (first < buffers.size()) {
        // async_write completes only when every remaining byte is written or an error occurs.
        auto [wait_ec, n] =
            co_await asio::async_write(socket_, std::span(buffers).subspan(first), kTuple);
        if (wait_ec) {
            co_return std::unexpected(io_error(wait_ec));
        }
    }
    co_return std::expected<void, Error>();
}

rt::awaitable<std::expected<void, Error>> TcpStream::shutdown() {
    boost::system::error_code ec;
    // Only the sending side is shut down, so reads continue until the peer closes.
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) {
        co_return std::unexpected(io_error(ec));
    }
    co_return std::expected<void, Error>();
}

asio::ip::tcp::endpoint TcpStream::local_endpoint() const {
    boost::system::error_code ec;
    // The error code is ignored, so a failure is not reported to the caller.
    return socket_.local_endpoint(ec);
}

asio::ip::tcp::endpoint TcpStream::peer_endpoint() const {
    boost::system::error_code ec;
    return socket_.remote_endpoint(ec);
}

rt::awaitable<std::expected<std::size_t, Error>> PrefixedStream::read_some(std::span<uint8_t> into) {
    // Read-ahead bytes are served first, up to the caller's span. For example, 100 stored bytes
    // and a 64-byte span give 64 bytes, then 36, and after that reads go to the inner stream.
    if (taken_ < read_ahead_.size()) {
        const std::size_t n = std::min(into.size(), read_ahead_.size() - taken_);
        std::memcpy(into.data(), read_ahead_.data() + taken_, n);
        taken_ += n;
        if (taken_ == read_ahead_.size()) {
            // Once drained, the read-ahead storage is released and the position is reset.
            read_ahead_ = {};
            taken_ = 0;
        }
        co_return n;
    }
    co_return co_await inner_->read_some(into);
}

namespace {

std::mutex g_trust_mutex;
// PEM trust anchors registered for tests. Guarded by g_trust_mutex and read by tls_connect when it
// builds credentials.
std::vector<std::string> g_test_anchors;

Error tls_error(int code) { return Error(gnutls_strerror(code)); }

// GnuTLS over a ByteStream, driven without blocking: GnuTLS reads from
// `in_` (what the stream delivered) and writes into `out_`, and the
// coroutines move bytes between those buffers and the stream. `mutex_`
// covers every GnuTLS call and the two buffers; `flush_lock_` keeps one
// flush at a time, so records leave in the order GnuTLS made them.
class TlsStream final : public ByteStream {
public:
    TlsStream(std::unique_ptr<ByteStream> inner, gnutls_certificate_credentials_t cred, bool server)
        : inner_(std::move(inner)), cred_(cred) {
        SLV_ASSERT(gnutls_init(&session_, server ? GNUTLS_SERVER : GNUTLS_CLIENT) == GNUTLS_E_SUCCESS,
                   "gnutls_init failed");
        // The priority string allows TLS 1.3 and 1.2 only.
        gnutls_priority_set_direct(session_, "NORMAL:-VERS-ALL:+VERS-TLS1.3:+VERS-TLS1.2", nullptr);
        gnutls_credentials_set(session_, GNUTLS_CRD_CERTIFICATE, cred_);
        // The session keeps a raw pointer to this object for its push and pull callbacks, so the
        // object must stay at one address. Both factories create it on the heap and hand it out
        // through a unique_ptr.
        gnutls_transport_set_ptr(session_, this);
        gnutls_transport_set_push_function(session_, &TlsStream::push);
        gnutls_transport_set_pull_function(session_, &TlsStream::pull);
    }
    // The stream owns both the session and the credentials passed to it.
    ~TlsStream() override {
        gnutls_deinit(session_);
        gnutls_certificate_free_credentials(cred_);
    }

    void set_server_name(const std::string& name, bool is_ip) {
        // SNI is sent only for DNS names, but the certificate is checked against the name in both
        // cases.
        if (!is_ip) {
            gnutls_server_name_set(session_, GNUTLS_NAME_DNS, name.data(), name.size());
        }
        verify_name_ = name;
        gnutls_session_set_verify_cert(session_, verify_name_.c_str(), 0);
    }

    rt::awaitable<std::expected<void, Error>> handshake() {
        for (;;) {
            int ret;
            {
                std::lock_guard lock(mutex_);
                // Each handshake step runs under the mutex. Any records the step produced sit in
                // out_ and are flushed before the result is examined, so the peer receives them
                // even when the step needs more input.
                ret = gnutls_handshake(session_);
            }
            auto flushed = co_await flush();
            if (!flushed) {
                co_return flushed;
            }
            if (ret == GNUTLS_E_SUCCESS) {
                std::lock_guard lock(mutex_);
                // The negotiated record size, with a floor of 512 bytes, is what write_all uses to
                // size the records it stages.
                max_record_ = std::max<std::size_t>(gnutls_record_get_max_size(session_), 512);
                co_return std::expected<void, Error>();
            }
            // AGAIN comes from pull finding no buffered ciphertext. More is read and the step is
            // retried. An end of stream during the handshake is an error.
            if (ret == GNUTLS_E_AGAIN || ret == GNUTLS_E_INTERRUPTED) {
                auto more = co_await fill();
                if (!more) {
                    co_return std::unexpected(more.error());
                }
                if (*more == 0) {
                    co_return std::unexpected(Error("tls handshake eof"));
                }
                continue;
            }
            // A non-fatal error other than AGAIN or INTERRUPTED loops back to another handshake
            // step.
            if (gnutls_error_is_fatal(ret) != 0) {
                co_return std::unexpected(tls_error(ret));
            }
        }
    }

    rt::awaitable<std::expected<std::size_t, Error>> read_some(std::span<uint8_t> into) override {
        for (;;) {
            ssize_t ret;
            bool pending_out;
            {
                std::lock_guard lock(mutex_);
                ret = gnutls_record_recv(session_, into.data(), into.size());
                pending_out = !out_.empty();
            }
            if (pending_out) {
                // A post-handshake answer (a key update) GnuTLS made while reading.
                auto flushed = co_await flush();
                if (!flushed) {
                    co_return std::unexpected(flushed.error());
                }
            }
            // A return of zero from GnuTLS is passed through as the end of the stream.
            if (ret >= 0) {
                co_return static_cast<std::size_t>(ret);
            }
            if (ret == GNUTLS_E_AGAIN || ret == GNUTLS_E_INTERRUPTED) {
                auto more = co_await fill();
                if (!more) {
                    co_return std::unexpected(more.error());
                }
                if (*more == 0) {
                    co_return 0;  // the transport ended without a close_notify
                }
                continue;
            }
            // A transport that ended without close_notify is also reported as a plain end of
            // stream.
            if (ret == GNUTLS_E_PREMATURE_TERMINATION) {
                co_return 0;
            }
            if (gnutls_error_is_fatal(static_cast<int>(ret)) != 0) {
                co_return std::unexpected(tls_error(static_cast<int>(ret)));
            }
        }
    }

    rt::awaitable<std::expected<void, Error>> write_all(std::span<const uint8_t> bytes) override {
        const std::span<const uint8_t> pieces[] = {bytes};
        co_return co_await write_all(pieces);
    }

    // The pieces are gathered into full records first: a record per piece
    // (a frame's header, then its packet) cost a header, a tag and a cipher
    // call each, which was most of the work for small relayed datagrams.
    // Record boundaries carry no meaning to the reader. Only the writer
    // touches `plain_`.
    rt::awaitable<std::expected<void, Error>> write_all(std::span<const std::span<const uint8_t>> pieces) override {
        // The record size is read once per call, so every record staged by this call has the same
        // size.
        const std::size_t record = max_record_;
        plain_.clear();  // nothing of a write that was cancelled midway
        for (auto bytes : pieces) {
            while (!bytes.empty()) {
                // With nothing staged, whole records are sealed straight from the caller's bytes
                // without copying. For example, with 16384-byte records a 40000-byte piece seals
                // 32768 bytes directly and stages the remaining 7232.
                if (plain_.empty() && bytes.size() >= record) {
                    const std::size_t whole = bytes.size() / record * record;
                    auto sealed = co_await seal(bytes.first(whole));
                    if (!sealed) {
                        co_return sealed;
                    }
                    bytes = bytes.subspan(whole);
                    continue;
                }
                // Otherwise bytes are copied into plain_ until it holds a full record, which is
                // sealed at once.
                const std::size_t n = std::min(record - plain_.size(), bytes.size());
                plain_.insert(plain_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
                bytes = bytes.subspan(n);
                if (plain_.size() == record) {
                    auto sealed = co_await seal_staged();
                    if (!sealed) {
                        co_return sealed;
                    }
                }
            }
        }
        // A partial record left after the last piece is sealed. The final flush means the call
        // returns only once the bytes are written to the inner stream.
        if (!plain_.empty()) {
            auto sealed = co_await seal_staged();
            if (!sealed) {
                co_return sealed;
            }
        }
        co_return co_await flush();
    }

    rt::awaitable<std::expected<void, Error>> shutdown() override {
        {
            std::lock_guard lock(mutex_);
            gnutls_bye(session_, GNUTLS_SHUT_WR);
        }
        auto flushed = co_await flush();
        if (!flushed) {
            co_return flushed;
        }
        co_return co_await inner_->shutdown();
    }

    asio::ip::tcp::endpoint local_endpoint() const override { return inner_->local_endpoint(); }
    asio::ip::tcp::endpoint peer_endpoint() const override { return inner_->peer_endpoint(); }

private:
    // Encrypts `bytes` into records in `out_`, sending when a lot waits.
    rt::awaitable<std::expected<void, Error>> seal(std::span<const uint8_t> bytes) {
        // gnutls_record_send may take only part of the bytes, so the loop advances by what it
        // took. AGAIN and INTERRUPTED retry the same call.
        std::size_t at = 0;
        while (at < bytes.size()) {
            ssize_t ret;
            {
                std::lock_guard lock(mutex_);
                ret = gnutls_record_send(session_, bytes.data() + at, bytes.size() - at);
            }
            if (ret < 0) {
                if (ret == GNUTLS_E_AGAIN || ret == GNUTLS_E_INTERRUPTED) {
                    continue;
                }
                co_return std::unexpected(tls_error(static_cast<int>(ret)));
            }
            at += static_cast<std::size_t>(ret);
            // Large writes leave in parts, so the buffer stays bounded.
            if (out_size() >= 256 * 1024) {
                auto flushed = co_await flush();
                if (!flushed) {
                    co_return flushed;
                }
            }
        }
        co_return std::expected<void, Error>();
    }

    rt::awaitable<std::expected<void, Error>> seal_staged() {
        // plain_ is cleared whether sealing succeeded or not.
        auto sealed = co_await seal(plain_);
        plain_.clear();
        co_return sealed;
    }

    static ssize_t push(gnutls_transport_ptr_t ptr, const void* data, size_t size) {
        auto* self = static_cast<TlsStream*>(ptr);  // under mutex_
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Records are only appended to out_ and sending is left to flush, so the callback always
        // reports every byte as taken.
        self->out_.insert(self->out_.end(), bytes, bytes + size);
        return static_cast<ssize_t>(size);
    }

    static ssize_t pull(gnutls_transport_ptr_t ptr, void* data, size_t size) {
        auto* self = static_cast<TlsStream*>(ptr);  // under mutex_
        const std::size_t available = self->in_.size() - self->in_at_;
        if (available == 0) {
            // With no buffered ciphertext, setting EAGAIN makes the GnuTLS call return
            // GNUTLS_E_AGAIN. Callers answer that by calling fill.
            gnutls_transport_set_errno(self->session_, EAGAIN);
            return -1;
        }
        const std::size_t n = std::min(size, available);
        std::memcpy(data, self->in_.data() + self->in_at_, n);
        self->in_at_ += n;
        return static_cast<ssize_t>(n);
    }

    std::size_t out_size() {
        std::lock_guard lock(mutex_);
        return out_.size();
    }

    // Reads more ciphertext from the stream into `in_`; only the reader
    // (or the handshake) calls it.
    rt::awaitable<std::expected<std::size_t, Error>> fill() {
        auto& chunk = read_chunk_;
        // The inner read runs without the mutex held. Only the append to in_ takes the lock.
        auto n = co_await inner_->read_some(chunk);
        // An error or end of stream is returned unchanged and leaves in_ as it is.
        if (n && *n > 0) {
            std::lock_guard lock(mutex_);
            // in_ is reset only when every byte in it has been consumed. Otherwise new bytes are
            // appended after the unread ones.
            if (in_at_ == in_.size()) {
                in_.clear();
                in_at_ = 0;
            }
            in_.insert(in_.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_return n;
    }

    rt::awaitable<std::expected<void, Error>> flush() {
        // The async lock serializes flushes from the reader side (handshake steps and
        // post-handshake answers) and from the writer, so batches taken from out_ reach the inner
        // stream in the order they were made.
        auto guard = co_await flush_lock_.lock();
        // The loop runs until out_ is empty, because records may be added while a batch is being
        // written.
        for (;;) {
            std::vector<uint8_t> sending;
            {
                std::lock_guard lock(mutex_);
                if (out_.empty()) {
                    co_return std::expected<void, Error>();
                }
                sending.swap(out_);
            }
            auto written = co_await inner_->write_all(sending);
            if (!written) {
                co_return written;
            }
            // Hand the buffer back, so records are not laid into fresh,
            // growing memory after every write.
            sending.clear();
            std::lock_guard lock(mutex_);
            // The used vector is handed back only if no records were queued while it was being
            // written.
            if (out_.empty()) {
                out_.swap(sending);
            }
        }
    }

    std::unique_ptr<ByteStream> inner_;
    gnutls_certificate_credentials_t cred_;
    gnutls_session_t session_ = nullptr;
    std::string verify_name_;
    std::mutex mutex_;
    std::vector<uint8_t> in_;
    // Read position inside in_; the bytes before it have already been given to GnuTLS.
    std::size_t in_at_ = 0;
    std::vector<uint8_t> read_chunk_ = std::vector<uint8_t>(64 * 1024);  // the reader's own
    std::vector<uint8_t> out_;
    std::vector<uint8_t> plain_;  // the writer's own: bytes waiting to fill a record
    // Record size used until the handshake reports the negotiated one.
    std::size_t max_record_ = 16 * 1024;
    rt::Mutex<int> flush_lock_{0};
};

bool is_ip_literal(const std::string& name) {
    boost::system::error_code ec;
    (void)asio::ip::make_address(name, ec);
    // True for IPv4 or IPv6 address text that Asio can parse.
    return !ec;
}

}  // namespace

void add_test_trust_anchor(std::string ca_pem) {
    // Anchors added here apply only to credentials built by later tls_connect calls.
    std::lock_guard lock(g_trust_mutex);
    g_test_anchors.push_back(std::move(ca_pem));
}

rt::awaitable<std::expected<std::unique_ptr<ByteStream>, Error>> tls_connect(std::unique_ptr<ByteStream> inner,
                                                                             std::string server_name) {
    // A certificate names the host without the final dot of a relay URL.
    if (!server_name.empty() && server_name.back() == '.') {
        server_name.pop_back();
    }
    // An IPv6 literal in brackets such as "[::1]" becomes "::1", so is_ip_literal recognizes it
    // and verification uses the bare address. Requiring a size above 2 leaves "[]" untouched.
    if (server_name.size() > 2 && server_name.front() == '[' && server_name.back() == ']') {
        server_name = server_name.substr(1, server_name.size() - 2);
    }
    gnutls_certificate_credentials_t cred = nullptr;
    SLV_ASSERT(gnutls_certificate_allocate_credentials(&cred) == GNUTLS_E_SUCCESS, "gnutls credentials");
    // The system trust store is loaded first, then each registered test anchor.
    gnutls_certificate_set_x509_system_trust(cred);
    {
        std::lock_guard lock(g_trust_mutex);
        for (const std::string& pem : g_test_anchors) {
            gnutls_datum_t datum{reinterpret_cast<unsigned char*>(const_cast<char*>(pem.data())),
                                 static_cast<unsigned>(pem.size())};
            gnutls_certificate_set_x509_trust_mem(cred, &datum, GNUTLS_X509_FMT_PEM);
        }
    }
    // The stream takes ownership of cred here and frees it when it is destroyed.
    auto stream = std::make_unique<TlsStream>(std::move(inner), cred, false);
    stream->set_server_name(server_name, is_ip_literal(server_name));
    // If the handshake fails, the unique_ptr destroys the stream, freeing the session and the
    // credentials.
    auto done = co_await stream->handshake();
    if (!done) {
        co_return std::unexpected(done.error());
    }
    co_return std::unique_ptr<ByteStream>(std::move(stream));
}

rt::awaitable<std::expected<std::unique_ptr<ByteStream>, Error>> tls_accept(std::unique_ptr<ByteStream> inner,
                                                                            const TlsServerIdentity& identity) {
    gnutls_certificate_credentials_t cred = nullptr;
    SLV_ASSERT(gnutls_certificate_allocate_credentials(&cred) == GNUTLS_E_SUCCESS, "gnutls credentials");
    // The certificate and key are loaded from PEM files on every accept.
    int ret = gnutls_certificate_set_x509_key_file(cred, identity.certificate_file.c_str(), identity.key_file.c_str(),
                                                   GNUTLS_X509_FMT_PEM);
    if (ret < 0) {
        // No stream owns cred yet, so it is freed here before returning the error.
        gnutls_certificate_free_credentials(cred);
        co_return std::unexpected(tls_error(ret));
    }
    auto stream = std::make_unique<TlsStream>(std::move(inner), cred, true);
    auto done = co_await stream->handshake();
    if (!done) {
        co_return std::unexpected(done.error());
    }
    co_return std::unique_ptr<ByteStream>(std::move(stream));
}

}  // namespace pellix::relay
