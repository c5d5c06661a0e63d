/*
 * Serves HTTP/1.1, over TLS or plain TCP, on a loopback port that the system picks, from a private
 * io_context run on its own thread. Each accepted connection runs a Session coroutine, after a TLS
 * handshake when the scheme is https. The coroutine parses each request, records it under the
 * mutex, asks the handler for a FixtureReply and writes it by hand. Writing by hand lets tests
 * control the framing, the delays, the Content-Length actually declared, and how the connection
 * ends. requests() returns a copy of everything recorded, and the destructor stops the io_context
 * and joins the thread.
 */
#include "platform/http/testing/loopback_server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <algorithm>

#include <fmt/format.h>

#include "platform/http/testing/test_certificates.hpp"

namespace selvras::http::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Bodies are written 256 KiB at a time. With chunked framing, each piece becomes one chunk.
constexpr std::size_t piece_bytes = 256 * 1024;

// A zero or negative delay returns without creating a timer.
asio::awaitable<void> pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

// Content-Length uses declared_length when it is set, so a test can announce more than it sends.
// An empty reason with no standard phrase leaves the status line ending in "599 ".
std::string head_text(const FixtureReply& reply, std::uint64_t body_size) {
    std::string reason = reply.reason;
    if (reason.empty()) reason = std::string(standard_reason(reply.status).value_or(""));
    std::string out = fmt::format("HTTP/1.1 {} {}\r\n", reply.status, reason);
    for (const Header& header : reply.headers) out += fmt::format("{}: {}\r\n", header.name, header.value);
    switch (reply.framing) {
    case FixtureReply::Framing::length:
        out += fmt::format("Content-Length: {}\r\n", reply.declared_length.value_or(body_size));
        break;
    case FixtureReply::Framing::chunked:
        out += "Transfer-Encoding: chunked\r\n";
        break;
    case FixtureReply::Framing::close:
        out += "Connection: close\r\n";
        break;
    }
    out += "\r\n";
    return out;
}

// Only TLS streams have async_shutdown, so for a plain socket this does nothing. Shutdown errors
// are ignored, since the connection ends either way.
template <class Stream>
asio::awaitable<void> shut(Stream& stream) {
    if constexpr (requires { stream.async_shutdown(asio::use_awaitable); }) {
        boost::system::error_code ignored;
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ignored));
    }
    co_return;
}

// Gives the TCP socket under either stream type, so a reply can close it without a TLS close.
tcp::socket& lowest(tcp::socket& socket) { return socket; }
tcp::socket& lowest(asio::ssl::stream<tcp::socket>& stream) { return stream.next_layer(); }

}  // namespace

// Compares ASCII letters without regard to case and returns the first matching header.
// ranges::equal also requires equal lengths.
std::optional<std::string> FixtureRequest::header(std::string_view name) const {
    for (const Header& h : headers) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (std::ranges::equal(h.name, name, [&](char a, char b) { return lower(a) == lower(b); })) {
            return h.value;
        }
    }
    return std::nullopt;
}

FixtureReply FixtureReply::text(std::uint16_t status, std::string body, std::string content_type) {
    FixtureReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.headers.push_back(Header{"Content-Type", std::move(content_type)});
    return reply;
}

struct LoopbackServer::Session {
    // Serves one connection until the client or a reply closes it.
    template <class Stream>
    static asio::awaitable<void> serve(LoopbackServer& server, std::shared_ptr<Stream> stream) {
        beast::flat_buffer buffer;
        for (;;) {
            // A parser reads one message, so each request gets a new one. The buffer outlives the
            // loop, so bytes of a following request already read are not lost.
            beast::http::request_parser<beast::http::string_body> parser;
            // 64 << 20 is 67,108,864 bytes.
            parser.body_limit(64 << 20);
            boost::system::error_code failed;
            co_await beast::http::async_read(*stream, buffer, parser, asio::redirect_error(asio::use_awaitable, failed));
            // Any read error, including the client closing the connection, ends the session
            // quietly.
            if (failed) co_return;
            auto& message = parser.get();
            FixtureRequest request;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (const auto& field : message) {
                request.headers.push_back(Header{std::string(field.name_string()), std::string(field.value())});
            }
            request.body = message.body();
            // The request is recorded before the handler runs. A request is therefore listed even
            // if the reply is never fully written.
            server.record(request);
            FixtureReply reply = server.handler_(request);
            bool keep = co_await answer(*stream, reply);
            if (!keep) co_return;
        }
    }

    // Writes the reply; false when the connection must end.
    template <class Stream>
    static asio::awaitable<bool> answer(Stream& stream, const FixtureReply& reply) {
        // shared_body, when set, replaces body.
        const std::string& body = reply.shared_body ? *reply.shared_body : reply.body;
        boost::system::error_code failed;
        auto ignore = asio::redirect_error(asio::use_awaitable, failed);
        // head_delay holds back the whole reply, which the client sees as a slow head. body_delay
        // falls between the head and the body.
        co_await pause(reply.head_delay);
        std::string head = head_text(reply, body.size());
        co_await asio::async_write(stream, asio::buffer(head), ignore);
        if (failed) co_return false;
        co_await pause(reply.body_delay);
        // Example: 5,000,000 bytes go out as 19 pieces of 262,144 bytes and a last one of 19,264.
        // The loop stops at the first failed write.
        for (std::size_t at = 0; at < body.size() && !failed; at += piece_bytes) {
            std::size_t size = std::min(piece_bytes, body.size() - at);
            if (reply.framing == FixtureReply::Framing::chunked) {
                // Chunk sizes are hexadecimal, so a full piece is announced as "40000".
                std::string size_line = fmt::format("{:x}\r\n", size);
                co_await asio::async_write(stream, asio::buffer(size_line), ignore);
                if (failed) break;
                co_await asio::async_write(stream, asio::buffer(body.data() + at, size), ignore);
                if (failed) break;
                co_await asio::async_write(stream, asio::buffer("\r\n", 2), ignore);
            } else {
                co_await asio::async_write(stream, asio::buffer(body.data() + at, size), ignore);
            }
        }
        if (failed) co_return false;
        switch (reply.framing) {
        case FixtureReply::Framing::chunked:
            // The zero-size chunk ends the body. The connection stays open for another request if
            // this write succeeded.
            co_await asio::async_write(stream, asio::buffer("0\r\n\r\n", 5), ignore);
            co_return !failed;
        case FixtureReply::Framing::close:
            // A close-delimited body ends only when the connection does, so the session must end
            // here.
            co_await shut(stream);
            co_return false;
        case FixtureReply::Framing::length:
            if (reply.declared_length && *reply.declared_length != body.size()) {
                // Break off without a TLS close: the body is cut short.
                boost::system::error_code ignored;
                // Closing the bare socket, with no TLS close_notify, lets the client see that the
                // body was cut short.
                lowest(stream).close(ignored);
                co_return false;
            }
            // The connection is kept for the next request. The body time-out test relies on this
            // to reuse a warmed connection.
            co_return true;
        }
        co_return false;
    }
};

LoopbackServer::LoopbackServer(FixtureHandler handler, Scheme scheme, std::string ip)
    : handler_(std::move(handler)),
      scheme_(scheme),
      ip_(std::move(ip)),
      tls_(asio::ssl::context::tls_server),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address(ip_), 0)) {
    // Only https loads the test certificate chain and key into the TLS context.
    if (scheme_ == Scheme::https) {
        const TestCertificates& files = test_certificates();
        tls_.use_certificate_chain_file(files.server_certificate.string());
        tls_.use_private_key_file(files.server_key.string(), asio::ssl::context::pem);
    }
    // The acceptor was bound to port 0, so the port actually assigned is read back here for
    // base_url.
    port_ = acceptor_.local_endpoint().port();
    accept_next();
    // The thread starts after accept_next has queued work, so io_.run does not find an empty queue
    // and return at once.
    thread_ = std::thread([this] { io_.run(); });
}

LoopbackServer::~LoopbackServer() {
    // Stopping the io_context abandons every open session. join then waits for run to return.
    io_.stop();
    thread_.join();
}

std::string LoopbackServer::base_url() const {
    return fmt::format("{}://{}:{}", scheme_ == Scheme::https ? "https" : "http", ip_, port_);
}

// Returns a copy taken under the lock, because sessions append from the server thread.
std::vector<FixtureRequest> LoopbackServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void LoopbackServer::record(FixtureRequest request) {
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(request));
}

void LoopbackServer::accept_next() {
    // Every accepted connection queues the next accept. A failed accept, as when the io_context
    // stops, ends the loop.
    acceptor_.async_accept([this](boost::system::error_code failed, tcp::socket socket) {
        if (failed) return;
        if (scheme_ == Scheme::http) {
            auto stream = std::make_shared<tcp::socket>(std::move(socket));
            asio::co_spawn(io_, Session::serve(*this, stream), asio::detached);
        } else {
            // Every TLS stream shares the one tls_ context, which holds the certificate loaded in
            // the constructor.
            auto stream = std::make_shared<asio::ssl::stream<tcp::socket>>(std::move(socket), tls_);
            asio::co_spawn(
                io_,
                [this, stream]() -> asio::awaitable<void> {
                    boost::system::error_code handshake_failed;
                    co_await stream->async_handshake(asio::ssl::stream_base::server,
                                                     asio::redirect_error(asio::use_awaitable, handshake_failed));
                    // A failed handshake drops the connection before any request is read or
                    // recorded.
                    if (handshake_failed) co_return;
                    co_await Session::serve(*this, stream);
                },
                asio::detached);
        }
        accept_next();
    });
}

// Copies the test CA's PEM into the options, so a client built from them trusts the loopback
// server's certificate.
ClientOptions trusting_test_authority(ClientOptions options) {
    options.trusted_roots_pem = test_certificates().ca_pem;
    return options;
}

}  // namespace selvras::http::testing
