#include "pellix/discovery/discovery.hpp"

#include "platform/runtime/runtime.hpp"

namespace pellix {

namespace rt = selvras::rt;

void ConcurrentDiscovery::publish(const std::optional<RelayUrl>& relay, const std::set<SocketAddr>& direct) {
    for (auto& service : services_) {
        service->publish(relay, direct);
    }
}

std::optional<DiscoveryResults> ConcurrentDiscovery::resolve(const NodeId& node) {
    std::vector<DiscoveryResults> lookups;
    for (auto& service : services_) {
        if (auto results = service->resolve(node)) {
            lookups.push_back(std::move(*results));
        }
    }
    if (lookups.empty()) {
        return std::nullopt;
    }
    auto [tx, rx] = rt::channel<std::expected<DiscoveryItem, Error>>(16);
    // One forwarder per lookup; the merged channel closes when the last
    // forwarder lets go of its sender.
    for (auto& lookup : lookups) {
        rt::spawn([tx, lookup = std::move(lookup)]() mutable -> rt::awaitable<void> {
            for (;;) {
                auto item = co_await lookup.recv();
                if (!item) {
                    break;
                }
                auto sent = co_await tx.send(std::move(*item));
                if (!sent) {
                    break;
                }
            }
        });
    }
    return std::move(rx);
}

std::string ConcurrentDiscovery::debug_string() const {
    std::string out = "ConcurrentDiscovery { services: [";
    for (std::size_t i = 0; i < services_.size(); ++i) {
        out += (i ? ", " : "") + services_[i]->debug_string();
    }
    return out + "] }";
}

}  // namespace pellix
