/*
 * Runs a loopback HTTP CONNECT proxy on its own two-thread runtime. start binds an ephemeral port
 * and spawns an accept loop, and each accepted socket gets its own serve coroutine. serve reads
 * one request head, logs it and picks a status from the current Behaviour. On a 2xx it connects to
 * the target and pipes bytes both ways. The accept loop and every serve coroutine hold one shared
 * State, read by the public getters under its mutex.
 */
#include "pellix-relay/testing/connect_proxy.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pellix-relay/client/http.hpp"
#include "pellix-relay/testing/relay_server.hpp"

namespace pellix::testing {

namespace asio = boost::asio;
namespace rt = selvras::rt;

// Shared by the proxy, the accept loop and each serve coroutine; every field is touched only under
// mutex.
struct ConnectProxy::State {
    mutable std::mutex mutex;
    ConnectProxy::Behaviour behaviour;
    std::vector<std::string> requests;
    std::size_t tunnels = 0;
};

namespace {

// Copies until `from` ends or fails, then shuts `to` down so its peer sees the end; a failed write
// stops without that shutdown.
rt::awaitable<void> pipe(relay::ByteStream& from, relay::ByteStream& to) {
    std::vector<uint8_t> buffer(64 * 1024);
    for (;;) {
        auto n = co_await from.read_some(buffer);
        if (!n || *n == 0) {
            (void)co_await to.shutdown();
            co_return;
        }
        auto written = co_await to.write_all(std::span(buffer).first(*n));
        if (!written) {
            co_return;
        }
    }
}

std::string basic(std::string_view credentials) {
    // sodium_base64_encoded_len counts the terminating NUL, hence the strlen trim below: "a:b"
    // becomes "YTpi", 5 bytes allocated, 4 kept.
    std::string out(sodium_base64_encoded_len(credentials.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(credentials.data()),
                      credentials.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(std::strlen(out.c_str()));
    return "Basic " + out;
}

rt::awaitable<void> serve(std::shared_ptr<ConnectProxy::State> state, asio::ip::tcp::socket socket) {
    socket.set_option(asio::ip::tcp::no_delay(true));
    relay::TcpStream client(std::move(socket));
    auto head = co_await read_request_head(client);
    if (!head) {
        co_return;
    }
    // Copied under the lock so a concurrent set_behaviour cannot change it mid-request.
    ConnectProxy::Behaviour behaviour;
    {
        std::lock_guard lock(state->mutex);
        state->requests.push_back(head->first);
        behaviour = state->behaviour;
    }
    unsigned status = behaviour.status;
    // The header must match exactly, Base64 text and trailing CRLF included; any difference or a
    // missing header turns the answer into 407.
    if (behaviour.credentials &&
        head->first.find("Proxy-Authorization: " + basic(*behaviour.credentials) + "\r\n") == std::string::npos) {
        status = 407;
    }
    auto answer = [&](unsigned code) -> rt::awaitable<void> {
        std::string text = fmt::format("HTTP/1.1 {}\r\n\r\n", relay::status_text(code));
        (void)co_await client.write_all(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    };
    if (status < 200 || status > 299) {
        co_await answer(status);
        (void)co_await client.shutdown();
        co_return;
    }
    // "CONNECT host:port HTTP/1.1"
    const auto line_end = head->first.find(' ', 8);
    // Offset 8 skips "CONNECT ". For "CONNECT [::1]:443 HTTP/1.1", rfind takes the last colon, so
    // the port is 443 and the host "[::1]" loses its brackets below.
    std::string target = head->first.substr(8, line_end - 8);
    const auto colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    const auto port = static_cast<uint16_t>(std::stoi(target.substr(colon + 1)));
    if (host.size() > 2 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    // Only IP literals are dialled; localhost is the one name mapped, and any other name fails
    // make_address and gets 502.
    if (host == "localhost" || host == "localhost.") {
        host = "127.0.0.1";
    }
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
        co_await answer(502);
        co_return;
    }
    asio::ip::tcp::socket upstream_socket(co_await asio::this_coro::executor);
    auto [connect_ec] = co_await upstream_socket.async_connect({ip, port}, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) {
        co_await answer(502);
        co_return;
    }
    upstream_socket.set_option(asio::ip::tcp::no_delay(true));
    relay::TcpStream upstream(std::move(upstream_socket));
    {
        std::lock_guard lock(state->mutex);
        // Counted before the success status is written, so a test that has read that status
        // already sees the tunnel.
        ++state->tunnels;
    }
    co_await answer(status);
    // Bytes that arrived with the request head must go upstream before piping, or they would be
    // lost.
    if (!head->second.empty()) {
        (void)co_await upstream.write_all(head->second);
    }
    using namespace boost::asio::experimental::awaitable_operators;
    co_await (pipe(client, upstream) && pipe(upstream, client));
}

}  // namespace

ConnectProxy::ConnectProxy()
    : runtime_(rt::Runtime::multi_thread({.worker_threads = 2, .thread_name = "proxy"})),
      state_(std::make_shared<State>()) {}

std::unique_ptr<ConnectProxy> ConnectProxy::start() {
    std::unique_ptr<ConnectProxy> proxy(new ConnectProxy());
    // Port 0 lets the system pick a free port, read back into port_ before the accept loop starts.
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        proxy->runtime_.handle().executor(), asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    proxy->port_ = acceptor->local_endpoint().port();
    auto state = proxy->state_;
    proxy->runtime_.spawn([acceptor, state]() -> rt::awaitable<void> {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            rt::spawn(serve(state, std::move(socket)));
        }
    });
    return proxy;
}

ConnectProxy::~ConnectProxy() { runtime_.shutdown(); }

void ConnectProxy::set_behaviour(Behaviour behaviour) {
    std::lock_guard lock(state_->mutex);
    state_->behaviour = std::move(behaviour);
}

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t ConnectProxy::tunnels() const {
    std::lock_guard lock(state_->mutex);
    return state_->tunnels;
}

}  // namespace pellix::testing
