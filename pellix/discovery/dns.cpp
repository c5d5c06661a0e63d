/*
 * Finds a node's addressing information with DNS TXT lookups. `resolve` returns a `DnsStream`,
 * which does no work until its first `next()`. That call runs `lookup_node_staggered`, which hands
 * `lookup_node` attempts, the delays and the resolver's clock to `stagger_call`. Each attempt
 * builds the node's query name, prefixes `kNodeInfoLabel`, asks the endpoint's resolver for TXT
 * records within a timeout, and accepts the answer only if its question names the node asked
 * about.
 */
#include "pellix/discovery/dns.hpp"

#include <fmt/format.h>

#include "pellix-relay/dns/stagger.hpp"
#include "pellix/discovery/discovery_hosts.hpp"
#include "pellix/discovery/node_info.hpp"
#include "pellix/endpoint/endpoint.hpp"

namespace pellix {

namespace rt = selvras::rt;

namespace {

// Passed to every `lookup_txt` call, so each attempt is bounded on its own rather than the lookup
// as a whole.
constexpr std::chrono::milliseconds kAttemptTimeout{1000};
// Copied per lookup and moved into `stagger_call`, so this shared vector is never consumed.
const std::vector<uint64_t> kAttemptDelaysMs = {200, 300};

// A one-shot stream: the first `next()` yields either a `DiscoveryItem` or the lookup's error, and
// every later call returns `nullopt`, which ends the stream.
class DnsStream final : public DiscoveryStream {
public:
    DnsStream(DnsResolver resolver, NodeId node, std::string origin)
        : resolver_(std::move(resolver)), node_(node), origin_(std::move(origin)) {}

    rt::awaitable<std::optional<std::expected<DiscoveryItem, Error>>> next() override {
        if (done_) {
            co_return std::nullopt;
        }
        // Set before suspending, so a failed lookup is reported once and never retried by polling
        // again.
        done_ = true;
        auto info = co_await lookup_node_staggered(resolver_, node_, origin_);
        if (!info) {
            co_return std::unexpected(info.error());
        }
        // Tagged with the `"dns"` provenance; the third field is left empty.
        co_return DiscoveryItem{std::move(*info), DnsDiscovery::kProvenance, std::nullopt};
    }

private:
    DnsResolver resolver_;
    NodeId node_;
    std::string origin_;
    bool done_ = false;
};

}  // namespace

std::string default_dns_origin() {
    return std::string(staging_servers_forced() ? kStagingDnsOrigin : kDnsOrigin);
}

std::expected<NodeInfo, Error> node_info_from_answer(const dns::Message& answer, const NodeId& asked) {
    auto attrs = parse_dns_discovery_answer(answer);
    if (!attrs) {
        return std::unexpected(attrs.error());
    }
    // The records were taken for the node the answer's question names; an
    // answer to a question about another node says nothing of this one.
    if (attrs->node_id != asked) {
        return std::unexpected(Error(fmt::format("invalid DNS answer: a query for node {}, not {}",
                                                 attrs->node_id.short_hex(), asked.short_hex())));
    }
    return node_info_from_txt_attrs(*attrs);
}

rt::awaitable<std::expected<NodeInfo, Error>> lookup_node(const DnsResolver& resolver, NodeId node,
                                                           std::string origin) {
    // The z-base-32 node id under `origin`, already checked against DNS label and length limits.
    auto name = node_info_name(node, origin);
    if (!name) {
        co_return std::unexpected(name.error());
    }
    auto labelled = ensure_node_info_label(*name);
    if (!labelled) {
        co_return std::unexpected(labelled.error());
    }
    auto answer = co_await resolver.lookup_txt(*labelled, kAttemptTimeout);
    if (!answer) {
        co_return std::unexpected(answer.error());
    }
    co_return node_info_from_answer(*answer, node);
}

rt::awaitable<std::expected<NodeInfo, Error>> lookup_node_staggered(const DnsResolver& resolver, NodeId node,
                                                                     std::string origin) {
    // Named, not temporaries of the co_await: g++ 12 destroys those twice.
    std::function<rt::awaitable<std::expected<NodeInfo, Error>>()> attempt = [&resolver, node, origin] {
        return lookup_node(resolver, node, origin);
    };
    auto delays = kAttemptDelaysMs;
    auto found = co_await stagger_call<NodeInfo>(std::move(attempt), std::move(delays), resolver.clock());
    co_return found;
}

std::shared_ptr<DnsDiscovery> DnsDiscovery::with_default_origin() {
    return std::make_shared<DnsDiscovery>(default_dns_origin());
}

std::string DnsDiscovery::debug_string() const {
    return fmt::format("DnsDiscovery {{ origin_domain: {:?} }}", origin_domain_);
}

BoxedStream DnsDiscovery::resolve(const Endpoint& endpoint, const NodeId& node) {
    return std::make_unique<DnsStream>(endpoint.dns_resolver(), node, origin_domain_);
}

// The key is ignored; every call yields a fresh discovery under the default origin.
std::shared_ptr<Discovery> default_dns_discovery_builder(const SecretKey&) { return DnsDiscovery::with_default_origin(); }

}  // namespace pellix
