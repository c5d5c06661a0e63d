/*
 * Formats and validates the discovery records, and combines several services into one by fanning
 * publish out to each and merging their lookup and subscription streams. The merge starts lazily:
 * its first next() spawns one forwarding task per inner stream, all feeding a one-slot channel
 * that next() reads until every forwarder has dropped its sender.
 */
#include "pellix/discovery/discovery.hpp"

#include <fmt/format.h>

#include "pellix/base/compact.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {

namespace rt = selvras::rt;

// ---- records

std::expected<UserData, Error> UserData::parse(std::string text) {
    // Length counts bytes, not characters, and is checked before the UTF-8 test.
    if (text.size() > kMaxLength) {
        return std::unexpected(Error("user-data exceeds max length"));
    }
    if (!is_utf8(text)) {
        return std::unexpected(Error("user-data is not UTF-8"));
    }
    return UserData(std::move(text));
}

std::string UserData::debug_string() const { return fmt::format("UserData({:?})", text_); }

namespace {

std::string relay_debug(const std::optional<RelayUrl>& relay) {
    return relay ? fmt::format("Some({})", relay->debug_string()) : "None";
}

std::string addrs_debug(const std::set<SocketAddr>& addrs) {
    std::string out = "{";
    for (const auto& a : addrs) {
        // More than the opening brace means an address is already written, so two addresses render
        // as "{a, b}".
        out += (out.size() > 1 ? ", " : "") + a.to_string();
    }
    return out + "}";
}

}  // namespace

std::string NodeData::debug_string() const {
    return fmt::format("NodeData {{ relay_url: {}, direct_addresses: {}, user_data: {} }}", relay_debug(relay_url_),
                       addrs_debug(direct_addresses_),
                       user_data_ ? fmt::format("Some({})", user_data_->debug_string()) : "None");
}

NodeAddr NodeInfo::node_addr() const { return NodeAddr(node_id, data.relay_url(), data.direct_addresses()); }

std::string NodeInfo::debug_string() const {
    return fmt::format("NodeInfo {{ node_id: {}, data: {} }}", node_id.debug_string(), data.debug_string());
}

std::string DiscoveryItem::debug_string() const {
    return fmt::format("DiscoveryItem {{ node_info: {}, provenance: {:?}, last_updated: {} }}",
                       node_info.debug_string(), provenance,
                       last_updated ? fmt::format("Some({})", *last_updated) : "None");
}

// ---- merging

namespace {

using Result = std::expected<DiscoveryItem, Error>;

class MergedStream final : public DiscoveryStream {
public:
    explicit MergedStream(std::vector<BoxedStream> streams) : pending_(std::move(streams)) {}

    rt::awaitable<std::optional<Result>> next() override {
        // Nothing is polled until the first call, so an unused merge spawns no tasks.
        if (!started_) {
            start();
        }
        if (!rx_) {
            co_return std::nullopt;
        }
        auto item = co_await rx_->recv();
        // An empty receive means every sender is gone; dropping the receiver and handles makes
        // every later call end at once through the check above.
        if (!item) {
            rx_.reset();
            forwarders_.clear();
        }
        co_return item;
    }

private:
    // One forwarder per inner stream; the channel ends when the last of
    // them lets go of its sender.
    void start() {
        started_ = true;
        // With no inner streams rx_ stays empty and the merge ends on its first call.
        if (pending_.empty()) {
            return;
        }
        // Capacity 1 makes forwarders wait at send until next() takes the queued item.
        auto [tx, rx] = rt::channel<Result>(1);
        rx_.emplace(std::move(rx));
        for (auto& stream : pending_) {
            // Each forwarder holds a copy of tx; the local tx dies when start() returns, so only
            // running forwarders keep the channel open.
            forwarders_.emplace_back(rt::spawn([tx, stream = std::move(stream)]() -> rt::awaitable<void> {
                while (auto item = co_await stream->next()) {
                    // A failed send means the receiver is gone; the forwarder stops without
                    // draining its stream.
                    if (!co_await tx.send(std::move(*item))) {
                        co_return;
                    }
                }
            }));
        }
        pending_.clear();
    }

    bool started_ = false;
    std::vector<BoxedStream> pending_;
    std::optional<rt::Receiver<Result>> rx_;
    std::vector<rt::AbortOnDropHandle<void>> forwarders_;
};

}  // namespace

BoxedStream merge_streams(std::vector<BoxedStream> streams) {
    return std::make_unique<MergedStream>(std::move(streams));
}

std::string ConcurrentDiscovery::debug_string() const {
    std::string out = "ConcurrentDiscovery { services: [";
    for (std::size_t i = 0; i < services_.size(); ++i) {
        out += (i ? ", " : "") + services_[i]->debug_string();
    }
    return out + "] }";
}

void ConcurrentDiscovery::publish(const NodeData& data) {
    for (auto& service : services_) {
        service->publish(data);
    }
}

BoxedStream ConcurrentDiscovery::resolve(const Endpoint& endpoint, const NodeId& node) {
    std::vector<BoxedStream> streams;
    for (auto& service : services_) {
        // Services that return null are left out, so with none left the merge ends at once.
        if (auto stream = service->resolve(endpoint, node)) {
            streams.push_back(std::move(stream));
        }
    }
    return merge_streams(std::move(streams));
}

BoxedStream ConcurrentDiscovery::subscribe() {
    std::vector<BoxedStream> streams;
    for (auto& service : services_) {
        if (auto stream = service->subscribe()) {
            streams.push_back(std::move(stream));
        }
    }
    return merge_streams(std::move(streams));
}

}  // namespace pellix
