// Connecting to a relay server: `ClientBuilder::connect` opens the stream
// (tls.hpp), switches it to the relay protocol with an HTTP/1.1 upgrade on
// "/relay", and sends the signed handshake (conn.hpp). One complete attempt
// per call, no retries, no state kept between calls.
//
// A `ClientBuilder` is a plain value: copies share the resolver, the
// address-family selector and the key cache, so every connection made from
// copies of one builder validates keys through one cache. Any thread.
#pragma once

#include <boost/url/url.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pellix-relay/client/conn.hpp"
#include "pellix-relay/dns/resolver.hpp"
#include "pellix/base/node_addr.hpp"

namespace pellix::relay {

inline constexpr std::string_view RELAY_PATH = "/relay";
inline constexpr std::string_view HTTP_UPGRADE_PROTOCOL = "pellix relay http";

// How the relay protocol is opened: the HTTP upgrade (the one in use) or
// WebSocket (not built here: `connect` refuses it).
enum class RelayProtocol : uint8_t { Relay = 0, Websocket = 1 };
std::string_view debug_name(RelayProtocol protocol);

// A connection past its handshake, as its two halves.
struct RelayClient {
    RelayConnReader reader;
    RelayConnWriter writer;
    // The local end of the TCP connection (through a proxy: to the proxy).
    boost::asio::ip::tcp::endpoint local_addr;
};

class ClientBuilder {
public:
    ClientBuilder(RelayUrl url, SecretKey secret_key, DnsResolver dns_resolver)
        : dns_resolver_(std::move(dns_resolver)), url_(std::move(url)), secret_key_(std::move(secret_key)) {}

    ClientBuilder& address_family_selector(std::function<bool()> selector) {
        selector_ = std::make_shared<std::function<bool()>>(std::move(selector));
        return *this;
    }
    ClientBuilder& proxy_url(boost::urls::url url) {
        proxy_url_ = std::move(url);
        return *this;
    }
    ClientBuilder& protocol(RelayProtocol protocol) {
        protocol_ = protocol;
        return *this;
    }
    ClientBuilder& key_cache(KeyCache cache) {
        key_cache_ = std::move(cache);
        return *this;
    }

    // The selector's answer; false without one.
    bool prefer_ipv6() const { return selector_ && (*selector_)(); }
    const RelayUrl& url() const { return url_; }
    const KeyCache& key_cache() const { return key_cache_; }
    RelayProtocol protocol() const { return protocol_; }

    selvras::rt::awaitable<std::expected<RelayClient, Error>> connect() const;

private:
    DnsResolver dns_resolver_;
    std::optional<boost::urls::url> proxy_url_;
    RelayUrl url_;
    std::shared_ptr<std::function<bool()>> selector_;
    SecretKey secret_key_;
    KeyCache key_cache_{128};
    RelayProtocol protocol_ = RelayProtocol::Relay;
};

// The upgrade request's host field: the host without a final dot (IPv6 in
// brackets), and ":port" when the URL names a port other than its scheme's
// default. "Invalid URL" without a host.
std::expected<std::string, Error> host_header_value(const RelayUrl& url);

// The whole upgrade request for `url`.
std::expected<std::string, Error> upgrade_request(const RelayUrl& url);

}  // namespace pellix::relay
