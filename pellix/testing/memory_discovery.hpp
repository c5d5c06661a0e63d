// Test support: an address lookup service kept in memory and shared by the
// endpoints of one test. Each endpoint publishes its addresses under its
// node id; a lookup answers with what was published, or nothing.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "pellix/discovery/discovery.hpp"

namespace pellix::testing {

class MemoryLookup : public std::enable_shared_from_this<MemoryLookup> {
public:
    static std::shared_ptr<MemoryLookup> create() { return std::shared_ptr<MemoryLookup>(new MemoryLookup()); }
    // A builder for Builder::discovery: the service of one endpoint.
    DiscoveryFactory builder();
    void put(const NodeAddr& addr);
    std::optional<NodeAddr> get(const NodeId& node) const;
    // How many lookups were started.
    std::size_t lookups() const;

private:
    friend class MemoryDiscovery;
    MemoryLookup() = default;
    mutable std::mutex mutex_;
    std::map<NodeId, NodeAddr> nodes_;
    std::size_t lookups_ = 0;
};

}  // namespace pellix::testing
