// DNS discovery: finds another node's addressing information in the TXT
// records "_pellix.<z-base-32 node id>.<origin domain>" that its publisher
// made available. It publishes nothing and subscribes to nothing.
//
// `resolve` returns a stream that starts its lookup when first polled, on
// the endpoint's DNS resolver: attempts at 0, 200 and 300 ms of 1 s each,
// the first usable answer wins; it yields one item (or the lookup's error,
// "no calls succeed: [ ... ]") and ends. Answers are checked record by record
// (node_info.hpp): what names another node or is not TXT is left out, and an
// answer whose question is not for the node asked about fails the attempt.
// Any thread; each stream is owned by the task that polls it.
#pragma once

#include <expected>
#include <string>

#include "pellix-relay/dns/resolver.hpp"
#include "pellix/discovery/discovery.hpp"

namespace pellix {

// The default DNS origin domain, or the staging one when
// staging_servers_forced() (build settings).
std::string default_dns_origin();

// The node's information in a TXT answer (node_info.hpp), refused when the
// answer's question is about another node than `asked`.
std::expected<NodeInfo, Error> node_info_from_answer(const dns::Message& answer, const NodeId& asked);
// One node-info lookup: the TXT answer for the node, checked and read.
selvras::rt::awaitable<std::expected<NodeInfo, Error>> lookup_node(const DnsResolver& resolver, NodeId node,
                                                                    std::string origin);
// The staggered form: attempts at 0, 200 and 300 ms.
selvras::rt::awaitable<std::expected<NodeInfo, Error>> lookup_node_staggered(const DnsResolver& resolver, NodeId node,
                                                                              std::string origin);

class DnsDiscovery final : public Discovery {
public:
    explicit DnsDiscovery(std::string origin_domain) : origin_domain_(std::move(origin_domain)) {}
    static std::shared_ptr<DnsDiscovery> with_default_origin();

    std::string debug_string() const override;
    BoxedStream resolve(const Endpoint& endpoint, const NodeId& node) override;
    const std::string& origin_domain() const { return origin_domain_; }

    static constexpr std::string_view kProvenance = "dns";

private:
    std::string origin_domain_;
};

// The factory of the default set-up: DNS discovery under the default origin.
std::shared_ptr<Discovery> default_dns_discovery_builder(const SecretKey& key);

}  // namespace pellix
