/*
 * Keeps one NodeId-to-NodeAddr map under a mutex for all endpoints of a test. `builder` hands out
 * a factory that makes one MemoryDiscovery per endpoint, each sharing the map. `publish` stores
 * the endpoint's own relay URL and direct addresses and replaces any earlier entry. `resolve`
 * answers from the map through a one-item stream.
 */
#include "pellix/testing/memory_discovery.hpp"

namespace pellix::testing {

namespace rt = selvras::rt;

// Yields the item it holds, if any, and ends.
class Once final : public DiscoveryStream {
public:
    explicit Once(std::optional<DiscoveryItem> item) : item_(std::move(item)) {}
    rt::awaitable<std::optional<std::expected<DiscoveryItem, Error>>> next() override {
        // The item is taken out, so the first `next` yields it and every later one ends the
        // stream. A stream made with nothing ends at once.
        auto item = std::exchange(item_, std::nullopt);
        if (!item) {
            co_return std::nullopt;
        }
        co_return std::move(*item);
    }

private:
    std::optional<DiscoveryItem> item_;
};

class MemoryDiscovery final : public Discovery {
public:
    MemoryDiscovery(std::shared_ptr<MemoryLookup> lookup, NodeId me) : lookup_(std::move(lookup)), me_(me) {}

    void publish(const NodeData& data) override {
        lookup_->put(NodeAddr(me_, data.relay_url(), data.direct_addresses()));
    }

    BoxedStream resolve(const Endpoint&, const NodeId& node) override {
        {
            std::lock_guard lock(lookup_->mutex_);
            // Counted before the search, so lookups for unknown nodes count too.
            ++lookup_->lookups_;
        }
        std::optional<DiscoveryItem> item;
        // The entry is copied now, so a publish after this call is not seen by the returned
        // stream.
        if (auto found = lookup_->get(node)) {
            item = DiscoveryItem{NodeInfo{node, NodeData(found->relay_url, found->direct_addresses)}, "memory", {}};
        }
        return std::make_unique<Once>(std::move(item));
    }

    std::string debug_string() const override { return "MemoryDiscovery"; }

private:
    std::shared_ptr<MemoryLookup> lookup_;
    NodeId me_;
};

DiscoveryFactory MemoryLookup::builder() {
    // Needs the lookup to be owned by a shared_ptr, which the private constructor and `create`
    // ensure. The factory's copy keeps the map alive for as long as any discovery holds it.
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
