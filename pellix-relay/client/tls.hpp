// The relay client's transport: a TCP connection to the relay server,
// directly or through an HTTP proxy's CONNECT tunnel (the proxy reached over
// TLS unless its scheme is "http"), then TLS to the relay unless the relay
// URL's scheme is "http" or "ws". One attempt per call, no retries: the
// relay actor retries, and its dial time-out bounds everything here.
//
// With a proxy the relay's host name is never looked up here: the proxy
// resolves it. Trust anchors: see stream.hpp.
#pragma once

#include <boost/url/url.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "pellix-relay/client/stream.hpp"
#include "pellix-relay/dns/resolver.hpp"

namespace pellix::relay {

// The URL's port, else the scheme's default (80 for http and ws, 443 for
// https and wss), else none.
std::optional<uint16_t> effective_port(boost::urls::url_view url);
// False for "http" and "ws", true for every other scheme.
bool wants_tls(boost::urls::url_view url);

struct RelayStreamBuilder {
    boost::urls::url url;
    std::optional<boost::urls::url> proxy_url;
    DnsResolver dns_resolver;
    bool prefer_ipv6 = false;

    // The stream to the relay, TLS or plain.
    selvras::rt::awaitable<std::expected<std::unique_ptr<ByteStream>, Error>> connect() const;
    // The TCP stream (or tunnel) before TLS to the relay.
    selvras::rt::awaitable<std::expected<std::unique_ptr<ByteStream>, Error>> dial() const;
    selvras::rt::awaitable<std::expected<std::unique_ptr<ByteStream>, Error>> dial_direct() const;
    selvras::rt::awaitable<std::expected<std::unique_ptr<ByteStream>, Error>> dial_via_proxy() const;
};

// The CONNECT request for `target` through `proxy`: the relay host as
// written (an IPv6 literal in brackets), its port, and Basic credentials
// when the proxy URL names a user. Fails for a host that cannot stand in a
// header ("invalid HTTP header value").
std::expected<std::string, Error> connect_request(boost::urls::url_view target, uint16_t port,
                                                  boost::urls::url_view proxy);

}  // namespace pellix::relay
