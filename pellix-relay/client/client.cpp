#include "pellix-relay/client/client.hpp"

#include <fmt/format.h>

#include "pellix-relay/client/http.hpp"
#include "pellix-relay/client/tls.hpp"
#include "pellix/base/log.hpp"

namespace pellix::relay {

namespace rt = selvras::rt;

namespace {
constexpr std::string_view kClientTarget = "pellix_relay::client";
constexpr std::string_view kTlsTarget = "pellix_relay::client::tls";
}  // namespace

std::string_view debug_name(RelayProtocol protocol) {
    return protocol == RelayProtocol::Relay ? "Relay" : "Websocket";
}

std::expected<std::string, Error> host_header_value(const RelayUrl& url) {
    const auto& u = url.url();
    if (!u.has_authority() || u.encoded_host().empty()) {
        return std::unexpected(Error("Invalid URL"));
    }
    std::string host(u.encoded_host());
    if (host.back() == '.') {
        host.pop_back();
    }
    // URLs keep a port equal to the scheme's default when written out; the
    // header never names the default port.
    if (u.has_port()) {
        const auto port = u.port_number();
        const auto scheme = u.scheme();
        const bool is_default = ((scheme == "http" || scheme == "ws") && port == 80) ||
                                ((scheme == "https" || scheme == "wss") && port == 443);
        if (!is_default) {
            host += fmt::format(":{}", port);
        }
    }
    return host;
}

std::expected<std::string, Error> upgrade_request(const RelayUrl& url) {
    auto host = host_header_value(url);
    if (!host) {
        return std::unexpected(host.error());
    }
    if (!valid_header_value(*host)) {
        return std::unexpected(Error("invalid HTTP header value"));
    }
    return fmt::format("GET {} HTTP/1.1\r\nupgrade: {}\r\nhost: {}\r\n\r\n", RELAY_PATH, HTTP_UPGRADE_PROTOCOL, *host);
}

rt::awaitable<std::expected<RelayClient, Error>> ClientBuilder::connect() const {
    if (protocol_ == RelayProtocol::Websocket) {
        co_return std::unexpected(Error("the WebSocket relay road is not available"));
    }
    RelayStreamBuilder transport{url_.into_url(), proxy_url_, dns_resolver_, prefer_ipv6()};
    auto stream = co_await transport.connect();
    if (!stream) {
        co_return std::unexpected(stream.error());
    }
    const auto local_addr = (*stream)->local_endpoint();
    auto request = upgrade_request(url_);
    if (!request) {
        co_return std::unexpected(request.error());
    }
    log::event(log::Level::debug, kTlsTarget, "Sending upgrade request");
    auto sent = co_await (*stream)->write_all(
        std::span(reinterpret_cast<const uint8_t*>(request->data()), request->size()));
    if (!sent) {
        co_return std::unexpected(sent.error());
    }
    auto head = co_await read_response_head(**stream);
    if (!head) {
        co_return std::unexpected(head.error());
    }
    if (head->status != 101) {
        co_return std::unexpected(Error(fmt::format("Unexpected status code: expected {}, actual: {}",
                                                    status_text(101), status_text(head->status))));
    }
    log::event(log::Level::debug, kTlsTarget, "starting upgrade");
    log::event(log::Level::debug, kTlsTarget, "connection upgraded");
    // What arrived with the 101 is the start of the relay stream.
    std::unique_ptr<ByteStream> upgraded = std::move(*stream);
    if (!head->read_ahead.empty()) {
        upgraded = std::make_unique<PrefixedStream>(std::move(head->read_ahead), std::move(upgraded));
    }
    auto [reader, writer] = split_stream(std::move(upgraded), key_cache_);
    auto shaken = co_await server_handshake(writer, secret_key_);
    if (!shaken) {
        co_return std::unexpected(shaken.error());
    }
    log::event(log::Level::debug, "events.net.relay.connected", "url={} protocol={}", url_.text(),
               debug_name(protocol_));
    log::event(log::Level::trace, kClientTarget, "connect done");
    co_return RelayClient{std::move(reader), std::move(writer), local_addr};
}

}  // namespace pellix::relay
