#include "pellix/testing/memory_discovery.hpp"

namespace pellix::testing {

namespace rt = selvras::rt;

class MemoryDiscovery final : public Discovery {
public:
    MemoryDiscovery(std::shared_ptr<MemoryLookup> lookup, NodeId me) : lookup_(std::move(lookup)), me_(me) {}

    void publish(const std::optional<RelayUrl>& relay, const std::set<SocketAddr>& direct) override {
        lookup_->put(NodeAddr(me_, relay, direct));
    }

    std::optional<DiscoveryResults> resolve(const NodeId& node) override {
        auto [tx, rx] = rt::channel<std::expected<DiscoveryItem, Error>>(1);
        {
            std::lock_guard lock(lookup_->mutex_);
            ++lookup_->lookups_;
        }
        if (auto found = lookup_->get(node)) {
            DiscoveryItem item{*found, "memory", 0};
            auto sent = tx.try_send(std::move(item));
            (void)sent;
        }
        return std::move(rx);  // the sender goes here: the lookup is over
    }

    std::string debug_string() const override { return "MemoryDiscovery"; }

private:
    std::shared_ptr<MemoryLookup> lookup_;
    NodeId me_;
};

DiscoveryBuilder MemoryLookup::builder() {
    auto self = shared_from_this();
    return [self](const SecretKey& key) -> std::shared_ptr<Discovery> {
        return std::make_shared<MemoryDiscovery>(self, key.public_key());
    };
}

void MemoryLookup::put(const NodeAddr& addr) {
    std::lock_guard lock(mutex_);
    nodes_.insert_or_assign(addr.node_id, addr);
}

std::optional<NodeAddr> MemoryLookup::get(const NodeId& node) const {
    std::lock_guard lock(mutex_);
    auto it = nodes_.find(node);
    if (it == nodes_.end()) {
        return std::nullopt;
    }
    return it->second;
}

std::size_t MemoryLookup::lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
}

}  // namespace pellix::testing
