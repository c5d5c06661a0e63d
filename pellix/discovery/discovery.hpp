// Address discovery: services that publish this node's addressing
// information and look up other nodes' by node id.
//
// A service is shared by the endpoint and its discovery tasks; its members
// may be called from any thread. `resolve` hands back a channel on which the
// service sends what it finds and closes when the lookup is over.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"
#include "pellix/base/node_addr.hpp"
#include "platform/runtime/channel.hpp"

namespace pellix {

struct DiscoveryItem {
    NodeAddr node_addr;
    std::string provenance;    // which service found it
    uint64_t last_updated_us;  // when the record was made, if known (0 otherwise)
};

using DiscoveryResults = selvras::rt::Receiver<std::expected<DiscoveryItem, Error>>;

// A short text published with the node's addressing information.
using UserData = std::string;

class Discovery {
public:
    virtual ~Discovery() = default;
    // Publishes this node's current addressing information.
    virtual void publish(const std::optional<RelayUrl>& relay, const std::set<SocketAddr>& direct) = 0;
    // Starts a lookup; none when this service does not look nodes up.
    virtual std::optional<DiscoveryResults> resolve(const NodeId& node) = 0;
    virtual std::string debug_string() const = 0;
};

// Builds a service for the node's key; may decline (no service).
using DiscoveryBuilder = std::function<std::shared_ptr<Discovery>(const SecretKey&)>;

// Several services as one: publishes to all, merges their lookups.
class ConcurrentDiscovery final : public Discovery {
public:
    explicit ConcurrentDiscovery(std::vector<std::shared_ptr<Discovery>> services)
        : services_(std::move(services)) {}
    void publish(const std::optional<RelayUrl>& relay, const std::set<SocketAddr>& direct) override;
    std::optional<DiscoveryResults> resolve(const NodeId& node) override;
    std::string debug_string() const override;
    const std::vector<std::shared_ptr<Discovery>>& services() const { return services_; }

private:
    std::vector<std::shared_ptr<Discovery>> services_;
};

}  // namespace pellix
