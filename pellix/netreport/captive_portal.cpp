/*
 * The captive-portal check picks one relay at random among those not marked `stun_only`. If its
 * host is a name, it resolves it and pins the results on port 80. It then sends one GET that
 * neither follows redirects nor reads a body. The verdict comes from the status and the echoed
 * challenge header. `captive_portal_task` wraps the check with a fixed delay and a timeout on the
 * given clock, folding timeouts and errors into an empty result.
 */
#include "pellix/netreport/captive_portal.hpp"

#include <fmt/format.h>

#include <random>

#include "pellix-relay/clock_timeout.hpp"
#include "pellix/base/log.hpp"
#include "pellix/netreport/probes.hpp"
#include "platform/http/http_client.hpp"

namespace pellix::netreport {

using log::Level;
namespace http = selvras::http;

namespace {

constexpr std::string_view kTarget = "pellix::net_report::captive_portal";

// Visible ASCII and tabs only; anything else reads as an empty value.
std::string_view visible_or_empty(std::string_view value) {
    // A tab passes; any other byte below 0x20 or above 0x7e empties the value, so the echo
    // comparison fails.
    for (char c : value) {
        const auto b = static_cast<unsigned char>(c);
        if (b != '\t' && (b < 0x20 || b > 0x7e)) return {};
    }
    return value;
}

}  // namespace

rt::awaitable<std::expected<bool, CaptivePortalError>> check_captive_portal(DnsResolver dns, RelayMap relay_map) {
    std::vector<RelayUrl> candidates;
    for (const auto& [url, node] : relay_map.nodes()) {
        if (!node->stun_only) candidates.push_back(url);
    }
    if (candidates.empty()) {
        log::event(Level::debug, kTarget, "No suitable relay node for captive portal check");
        // Having no candidate is reported as "no portal", not as an error.
        co_return false;
    }
    thread_local std::mt19937 generator{std::random_device{}()};
    // Uniform over every index: with three candidates, each is chosen with equal chance.
    const RelayUrl& chosen = candidates[std::uniform_int_distribution<std::size_t>(0, candidates.size() - 1)(generator)];
    const auto& url = chosen.url();

    http::ClientOptions options;
    // A redirect is thus judged rather than followed; whether it surfaces as a head or as an error
    // with a status, the result below is true.
    options.max_redirects = 0;
    // Only a name is resolved; an IP-literal host is connected to directly. A failed lookup is an
    // error whose `connection_failed` is false.
    if (url.host_type() == boost::urls::host_type::name) {
        auto found = co_await dns.lookup_ipv4_ipv6_staggered(url.host_name(), kDnsTimeout, kDnsStaggerMs);
        if (!found) co_return std::unexpected(CaptivePortalError{found.error(), false});
        http::PinnedHost pin{url.host_name(), 80, {}};
        for (const IpAddr& ip : *found) pin.addresses.push_back(ip.to_string());
        options.pinned_hosts.push_back(std::move(pin));
    }
    auto client = http::Client::build(options);
    if (!client) co_return std::unexpected(CaptivePortalError{Error(client.error().text()), false});

    // A trailing dot or brackets stay in the host, so the challenge, and thus the echo the relay
    // must return, carries exactly that form.
    const std::string host(url.encoded_host());  // a domain keeps its final ".", an IPv6 literal its brackets
    const std::string challenge = "ts_" + host;
    const std::string request_url = "http://" + host + "/generate_204";
    auto head = co_await client->send_streaming(
        http::Request::get(request_url).with_header("X-Pellix-Challenge", challenge).with_body_cut_at(0), {});
    if (!head) {
        const auto& e = head.error();
        // Any status code means a server answered but not with success, which counts as a portal.
        if (auto status = e.status_code()) {
            // An answer came, just not a success: a portal.
            log::event(Level::debug, kTarget, "check_captive_portal url={} status_code={} {} valid_response=false",
                       request_url, *status, http::standard_reason(*status).value_or(""));
            co_return true;
        }
        // Errors without a status are failures; `connection_failed` is set only for errors of the
        // send kind.
        co_return std::unexpected(CaptivePortalError{Error(e.text(), Error(e.detail())), e.kind() == http::ErrorKind::send});
    }
    const std::string expected = "response " + challenge;
    const auto echoed = head->header("X-Pellix-Response");
    // A missing header, or one with invalid bytes, is invalid.
    const bool valid = echoed && visible_or_empty(*echoed) == expected;
    log::event(Level::debug, kTarget, "check_captive_portal url={} status_code={} {} valid_response={}", head->url,
               head->status, http::standard_reason(head->status).value_or(""), valid);
    // A 204 with the right echo gives false; a 204 with a wrong echo, or a 200 with the right one,
    // gives true.
    co_return !(head->status == 204 && valid);
}

rt::awaitable<std::optional<bool>> captive_portal_task(DnsResolver dns, RelayMap relay_map, std::shared_ptr<rt::Clock> clock) {
    // The delay runs on the given clock, so a manual clock controls it.
    co_await clock->sleep(kCaptivePortalDelay);
    log::event(Level::debug, kTarget, "Captive portal check started after {}", format_duration(kCaptivePortalDelay));
    auto result = co_await clock_timeout(*clock, kCaptivePortalTimeout, check_captive_portal(std::move(dns), std::move(relay_map)));
    // A timeout is logged and yields no verdict.
    if (!result) {
        log::event(Level::warn, kTarget, "check_captive_portal timed out");
        co_return std::nullopt;
    }
    if (!*result) {
        const CaptivePortalError& e = result->error();
        // Connection failures are logged at debug, other errors at warn; both yield no verdict.
        if (e.connection_failed) {
            log::event(Level::debug, kTarget, "check_captive_portal failed: {:#}", e.error);
        } else {
            log::event(Level::warn, kTarget, "check_captive_portal error: {:#}", e.error);
        }
        co_return std::nullopt;
    }
    co_return **result;
}

}  // namespace pellix::netreport
