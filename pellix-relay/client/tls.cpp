/*
 * Builds the byte stream the relay client talks over. connect() calls dial(), which takes
 * dial_direct when no proxy is set and dial_via_proxy otherwise; connect() then layers TLS to the
 * relay unless wants_tls says no. Each dial looks up one host under a 1 s limit and opens one TCP
 * connection under a 1.5 s limit. Through a proxy, the link may first be wrapped in TLS to the
 * proxy; a CONNECT request naming the relay host unresolved is then sent, and the answer must be
 * 2xx. Every failure comes back as an Error value, with no retry.
 */
#include "pellix-relay/client/tls.hpp"

#include <fmt/format.h>
#include <sodium.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "pellix-relay/client/http.hpp"
#include "pellix/base/log.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::relay {

namespace asio = boost::asio;
namespace rt = selvras::rt;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kTarget = "pellix_relay::client::tls";
// Shared by the relay lookup and the proxy lookup; both go through resolve_endpoint.
constexpr auto kHostLookupTimeout = 1s;
constexpr auto kTcpConnectTimeout = 1500ms;

std::string base64(std::string_view text) {
    std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    // sodium_base64_encoded_len counts the terminating nul, so the buffer is one byte too long
    // until it is cut back to the string's length: "u:p" gets a 5-byte buffer and leaves as the 4
    // characters "dTpw".
    out.resize(std::strlen(out.c_str()));
    return out;
}

// TCP connect to one address under the 1.5 s limit; no-delay on success.
rt::awaitable<std::expected<std::unique_ptr<ByteStream>, Error>> tcp_connect(asio::ip::tcp::endpoint to,
                                                                             const char* failed_text) {
    auto ex = co_await asio::this_coro::executor;
    // The socket sits behind a shared_ptr so the connect coroutine handed to rt::timeout and this
    // frame can both hold it; on success it is moved out into the TcpStream.
    auto socket = std::make_shared<asio::ip::tcp::socket>(ex);
    auto attempt = [](std::shared_ptr<asio::ip::tcp::socket> s, asio::ip::tcp::endpoint ep)
        -> rt::awaitable<boost::system::error_code> {
        // as_tuple makes a failed connect return its error code instead of throwing, so the code
        // reaches the checks below as a value.
        auto [ec] = co_await s->async_connect(ep, asio::as_tuple(asio::use_awaitable));
        co_return ec;
    };
    auto result = co_await rt::timeout(kTcpConnectTimeout, attempt(socket, to));
    // An empty result means the 1.5 s limit passed first; Elapsed's message is chained under
    // "Timeout connecting".
    if (!result) {
        co_return std::unexpected(Error("Timeout connecting", Error(rt::Elapsed::message())));
    }
    // `failed_text` names the step for the caller: "Failed connecting" on the direct path,
    // "Connecting" to a proxy.
    if (*result) {
        co_return std::unexpected(Error(failed_text, io_error(*result)));
    }
    boost::system::error_code ec;
    // No-delay lets small writes leave at once instead of being held back to coalesce; failing to
    // set it fails the dial even though the connection is up.
    socket->set_option(asio::ip::tcp::no_delay(true), ec);
    if (ec) {
        co_return std::unexpected(io_error(ec));
    }
    co_return std::make_unique<TcpStream>(std::move(*socket));
}

}  // namespace

// Declared ahead so resolve_endpoint in the anonymous namespace can use it; the definition follows
// below.
std::optional<uint16_t> effective_port(boost::urls::url_view url);

namespace {

// The URL's host looked up (1 s) with its port; `missing_port` when the URL
// has none. The lookup comes first, as it does for the dial.
rt::awaitable<std::expected<asio::ip::tcp::endpoint, Error>> resolve_endpoint(const DnsResolver& resolver,
                                                                              boost::urls::url_view url,
                                                                              bool prefer_ipv6,
                                                                              const char* missing_port) {
    // Because the lookup runs first, a lookup failure is what gets reported even when the port is
    // missing as well.
    auto ip = co_await resolver.resolve_host(url, prefer_ipv6, kHostLookupTimeout);
    if (!ip) {
        co_return std::unexpected(ip.error());
    }
    auto port = effective_port(url);
    if (!port) {
        co_return std::unexpected(Error(missing_port));
    }
    co_return asio::ip::tcp::endpoint(*ip, *port);
}

}  // namespace

std::optional<uint16_t> effective_port(boost::urls::url_view url) {
    if (url.has_port()) {
        return url.port_number();
    }
    const auto scheme = url.scheme();
    if (scheme == "http" || scheme == "ws") return 80;
    if (scheme == "https" || scheme == "wss") return 443;
    return std::nullopt;
}

// Unknown schemes count as TLS too, along with https and wss.
bool wants_tls(boost::urls::url_view url) { return url.scheme() != "http" && url.scheme() != "ws"; }

std::expected<std::string, Error> connect_request(boost::urls::url_view target, uint16_t port,
                                                  boost::urls::url_view proxy) {
    // The host is taken as written, so an IPv6 literal keeps its brackets: "[::1]" with port 443
    // gives "CONNECT [::1]:443".
    const std::string host(target.encoded_host());
    // The host goes into both the request line and the Host header, so it is refused up front
    // whenever valid_header_value rejects it.
    if (!valid_header_value(host)) {
        return std::unexpected(Error("invalid HTTP header value"));
    }
    std::string request = fmt::format("CONNECT {}:{} HTTP/1.1\r\nHost: {}\r\nProxy-Connection: Keep-Alive\r\n", host,
                                      port, host);
    // The credentials as written in the URL, without decoding escapes.
    const std::string user(proxy.encoded_user());
    if (!user.empty()) {
        log::event(log::Level::debug, kTarget, "setting proxy-authorization: username={}", user);
        // Credentials stay percent-encoded as in the URL; user "u" with password "p" becomes
        // "Basic dTpw", and an empty password still yields "u:".
        request += "Proxy-Authorization: Basic " + base64(user + ":" + std::string(proxy.encoded_password())) + "\r\n";
    }
    // The blank line ends the request head.
    request += "\r\n";
    return request;
}

rt::awaitable<std::expected<std::unique_ptr<ByteStream>, Error>> RelayStreamBuilder::dial() const {
    if (proxy_url) {
        co_return co_await dial_via_proxy();
    }
    co_return co_await dial_direct();
}

rt::awaitable<std::expected<std::unique_ptr<ByteStream>, Error>> RelayStreamBuilder::dial_direct() const {
    log::event(log::Level::debug, kTarget, "dial url {}", std::string_view(url.buffer()));
    auto to = co_await resolve_endpoint(dns_resolver, url, prefer_ipv6, "Missing URL port");
    if (!to) {
        co_return std::unexpected(to.error());
    }
    log::event(log::Level::debug, kTarget, "connecting to {}:{}", to->address().to_string(), to->port());
    co_return co_await tcp_connect(*to, "Failed connecting");
}

rt::awaitable<std::expected<std::unique_ptr<ByteStream>, Error>> RelayStreamBuilder::dial_via_proxy() const {
    // Requires proxy_url to hold a value; dial() only calls this when it does.
    const boost::urls::url& proxy = *proxy_url;
    log::event(log::Level::debug, kTarget, "dial url via proxy {} {}", std::string_view(url.buffer()),
               std::string_view(proxy.buffer()));
    auto proxy_addr = co_await resolve_endpoint(dns_resolver, proxy, prefer_ipv6, "Missing proxy url port");
    if (!proxy_addr) {
        co_return std::unexpected(proxy_addr.error());
    }
    log::event(log::Level::debug, kTarget, "connecting to proxy {}:{}", proxy_addr->address().to_string(),
               proxy_addr->port());
    auto tcp = co_await tcp_connect(*proxy_addr, "Connecting");
    if (!tcp) {
        co_return std::unexpected(tcp.error());
    }
    std::unique_ptr<ByteStream> link = std::move(*tcp);
    // Every proxy scheme other than "http" gets TLS, verified against the proxy URL's host.
    if (proxy.scheme() != "http") {
        if (!proxy.has_authority() || proxy.encoded_host().empty()) {
            co_return std::unexpected(Error("No hostname in proxy URL"));
        }
        auto tls = co_await tls_connect(std::move(link), std::string(proxy.encoded_host()));
        if (!tls) {
            co_return std::unexpected(tls.error());
        }
        link = std::move(*tls);
    }
    // The relay host is only written into the CONNECT request and left for the proxy to resolve,
    // so it must be present but is never looked up here.
    if (!url.has_authority() || url.encoded_host().empty()) {
        co_return std::unexpected(Error("Missing proxy host"));
    }
    auto target_port = effective_port(url);
    if (!target_port) {
        co_return std::unexpected(Error("invalid target port"));
    }
    auto request = connect_request(url, *target_port, proxy);
    if (!request) {
        co_return std::unexpected(request.error());
    }
    // The diagnostic copy never shows the credential.
    std::string shown = *request;
    if (auto at = shown.find("Proxy-Authorization: "); at != std::string::npos) {
        // Replaces everything from the header name up to its CRLF, so the logged request keeps
        // every other line while the base64 credential never reaches the log.
        shown.replace(at, shown.find("\r\n", at) - at, "Proxy-Authorization: Sensitive");
    }
    log::event(log::Level::debug, kTarget, "Sending proxy request: {}", shown);
    auto sent = co_await link->write_all(std::span(reinterpret_cast<const uint8_t*>(request->data()), request->size()));
    if (!sent) {
        co_return std::unexpected(sent.error());
    }
    auto head = co_await read_response_head(*link);
    if (!head) {
        log::event(log::Level::error, kTarget, "Proxy connection failed: {}", head.error().chain());
        co_return std::unexpected(head.error());
    }
    // Only a 2xx answer opens the tunnel; a 407, for example, fails with its status text.
    if (head->status < 200 || head->status > 299) {
        co_return std::unexpected(Error(fmt::format("Failed to connect to proxy: {}", status_text(head->status))));
    }
    // Whatever bytes the proxy sent past its answer head sit in read_ahead and are handed to the
    // next reader before anything from the link.
    co_return std::make_unique<PrefixedStream>(std::move(head->read_ahead), std::move(link));
}

rt::awaitable<std::expected<std::unique_ptr<ByteStream>, Error>> RelayStreamBuilder::connect() const {
    auto dialed = co_await dial();
    if (!dialed) {
        co_return std::unexpected(dialed.error());
    }
    std::unique_ptr<ByteStream> stream = std::move(*dialed);
    const auto local = stream->local_endpoint();
    // A local port of 0 means the stream has no bound local address, and that counts as a failed
    // connection.
    if (local.port() == 0) {
        co_return std::unexpected(Error("No local addr for TCP stream"));
    }
    log::event(log::Level::debug, kTarget, "TCP stream connected {} {}", stream->peer_endpoint().address().to_string(),
               local.address().to_string());
    // Plain schemes return the TCP stream or tunnel as it is.
    if (!wants_tls(url)) {
        log::event(log::Level::debug, kTarget, "Starting handshake");
        co_return stream;
    }
    log::event(log::Level::debug, kTarget, "Starting TLS handshake");
    // The host, as written in the URL, is the name the relay's certificate is checked against.
    if (!url.has_authority() || url.encoded_host().empty()) {
        co_return std::unexpected(Error("No tls servername"));
    }
    auto tls = co_await tls_connect(std::move(stream), std::string(url.encoded_host()));
    if (!tls) {
        co_return std::unexpected(tls.error());
    }
    log::event(log::Level::debug, kTarget, "tls_connector connect success");
    co_return std::move(*tls);
}

}  // namespace pellix::relay
