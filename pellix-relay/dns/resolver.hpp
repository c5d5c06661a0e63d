// The one DNS resolver of the networking stack, on c-ares: A, AAAA and TXT
// lookups under a caller's time-out, a URL's host resolved to one address,
// staggered lookups (the same lookup started again at fixed offsets, the
// first success wins) and an answer cache that a major network change clears.
//
// Configuration: the system's (/etc/resolv.conf: name servers, domain, search
// list), less the deprecated site-local servers fec0:0:0:ffff::1..3. When it
// cannot be read the resolver asks the local host's own resolver (127.0.0.1
// and ::1, port 53), never a public one: node-id lookups say whom this node
// talks to. Tests give the servers directly.
//
// A `DnsResolver` is a cheap handle; copies share the c-ares channel and the
// answer cache, and any task may use them at once. Every lookup is a
// coroutine of the runtime kit; cancelling it (or dropping it on a time-out)
// abandons its query. Time-outs and stagger delays run on the resolver's
// clock, so a test can drive them by hand.
#pragma once

#include <boost/url/url_view.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "pellix-relay/dns/message.hpp"
#include "pellix-relay/dns/stagger.hpp"
#include "pellix/base/error.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/clock.hpp"

namespace pellix {

using IpAddr = boost::asio::ip::address;

struct DnsResolverOptions {
    // Where the system's configuration is read from.
    std::filesystem::path resolv_conf = "/etc/resolv.conf";
    // Name servers to use instead of the configuration's (address, port).
    std::vector<std::pair<IpAddr, uint16_t>> name_servers;
    // Clock of time-outs and stagger delays; the system clock when null.
    std::shared_ptr<selvras::rt::Clock> clock;
};

class DnsResolver {
public:
    using Duration = std::chrono::milliseconds;

    // The system's configuration; never fails.
    DnsResolver();
    explicit DnsResolver(DnsResolverOptions options);

    // The name servers in use, in order (address, port).
    std::vector<std::pair<IpAddr, uint16_t>> name_servers() const;

    // Empties the answer cache of every copy.
    void clear_cache() const;

    // The TXT answer for `name`: the whole parsed response, so that a caller
    // can check the names and types of its records.
    selvras::rt::awaitable<std::expected<dns::Message, Error>> lookup_txt(std::string name, Duration timeout) const;
    // Addresses of the A (AAAA) records, in answer order.
    selvras::rt::awaitable<std::expected<std::vector<IpAddr>, Error>> lookup_ipv4(std::string host, Duration timeout) const;
    selvras::rt::awaitable<std::expected<std::vector<IpAddr>, Error>> lookup_ipv6(std::string host, Duration timeout) const;
    // Both at once: IPv4 addresses first; "Ipv4: {}, Ipv6: {}" when both fail.
    selvras::rt::awaitable<std::expected<std::vector<IpAddr>, Error>> lookup_ipv4_ipv6(std::string host, Duration timeout) const;
    // One address for the URL's host: an IP literal as it is, else the first
    // address of the preferred family, else of the other ("Invalid URL",
    // "Ipv4: {}, Ipv6: {}", "No response").
    selvras::rt::awaitable<std::expected<IpAddr, Error>> resolve_host(boost::urls::url_view url, bool prefer_ipv6, Duration timeout) const;

    selvras::rt::awaitable<std::expected<std::vector<IpAddr>, Error>> lookup_ipv4_staggered(
        std::string host, Duration timeout, std::vector<uint64_t> delays_ms) const;
    selvras::rt::awaitable<std::expected<std::vector<IpAddr>, Error>> lookup_ipv6_staggered(
        std::string host, Duration timeout, std::vector<uint64_t> delays_ms) const;
    selvras::rt::awaitable<std::expected<std::vector<IpAddr>, Error>> lookup_ipv4_ipv6_staggered(
        std::string host, Duration timeout, std::vector<uint64_t> delays_ms) const;
    selvras::rt::awaitable<std::expected<dns::Message, Error>> lookup_txt_staggered(
        std::string name, Duration timeout, std::vector<uint64_t> delays_ms) const;

    selvras::rt::Clock& clock() const;

    struct Inner;

private:
    std::shared_ptr<Inner> inner_;
};

// "deadline elapsed": a lookup that did not finish within its time-out.
Error lookup_timed_out();

}  // namespace pellix
