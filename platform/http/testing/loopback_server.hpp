// An HTTP/1.1 server on a free loopback port for tests and benchmarks, over
// TLS with the test certificate authority's server certificate (or plain
// HTTP). Each request is answered by the test's handler with a canned reply,
// which can also misbehave on purpose: lie about its length, break off, send
// no length at all, or stall.
//
// The server runs on a thread of its own; the handler runs there. Any thread
// may read `requests`. Dropping the server stops it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/http/http_client.hpp"

namespace selvras::http::testing {

struct FixtureRequest {
    std::string method;
    std::string target;  // path and query, as sent
    std::vector<Header> headers;
    std::string body;

    std::optional<std::string> header(std::string_view name) const;
};

struct FixtureReply {
    enum class Framing {
        length,   // Content-Length
        chunked,  // Transfer-Encoding: chunked
        close,    // no length: the body ends when the connection closes
    };

    std::uint16_t status = 200;
    std::string reason;  // empty: the standard phrase
    std::vector<Header> headers;
    std::string body;
    // Sent in place of `body` when set (large bodies shared between replies).
    std::shared_ptr<const std::string> shared_body;
    Framing framing = Framing::length;
    // Content-Length to announce instead of the body's size. With more
    // announced than sent the connection breaks off after the body.
    std::optional<std::uint64_t> declared_length;
    // Waits before the head, and between the head and the body.
    std::chrono::milliseconds head_delay{0};
    std::chrono::milliseconds body_delay{0};

    static FixtureReply text(std::uint16_t status, std::string body, std::string content_type = "text/plain");
};

using FixtureHandler = std::function<FixtureReply(const FixtureRequest&)>;

class LoopbackServer {
public:
    enum class Scheme { http, https };

    // Listens on `ip` (loopback unless a test's network namespace has another).
    explicit LoopbackServer(FixtureHandler handler, Scheme scheme = Scheme::https, std::string ip = "127.0.0.1");
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t port() const { return port_; }
    // "https://<ip>:PORT" (no trailing "/").
    std::string base_url() const;
    // Every request received so far, in arrival order.
    std::vector<FixtureRequest> requests() const;

private:
    struct Session;
    void accept_next();
    void record(FixtureRequest request);

    FixtureHandler handler_;
    Scheme scheme_;
    std::string ip_;
    boost::asio::io_context io_;
    boost::asio::ssl::context tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::vector<FixtureRequest> requests_;
    std::thread thread_;
};

// Client options that trust the test authority, for clients of this server.
ClientOptions trusting_test_authority(ClientOptions options = {});

}  // namespace selvras::http::testing
