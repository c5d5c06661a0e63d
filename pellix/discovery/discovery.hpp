// Address discovery: services that announce this node's addressing
// information (`publish`) and find another node's from its node id alone
// (`resolve`), the records that cross that interface, several services
// combined as one, and the broadcast of everything discovery finds.
//
// A service is shared by the endpoint's socket and every discovery task:
// its members may be called from any thread at once. `publish` returns at
// once (a service that publishes over the network hands the data to a task
// of its own). A stream returned by `resolve` or `subscribe` is owned by one
// task; dropping it cancels whatever lookup it still runs.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"
#include "pellix/base/node_addr.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/broadcast.hpp"

namespace pellix {

class Endpoint;

// A short UTF-8 text published with the addresses: at most 245 bytes, so
// that "user-data=" and the text fit one 255-byte DNS character-string.
class UserData {
public:
    static constexpr std::size_t kMaxLength = 245;
    // Fails with "user-data exceeds max length" or "user-data is not UTF-8".
    static std::expected<UserData, Error> parse(std::string text);
    const std::string& text() const { return text_; }
    std::string debug_string() const;
    friend bool operator==(const UserData&, const UserData&) = default;

private:
    explicit UserData(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

// A node's addressing information without its id.
class NodeData {
public:
    NodeData() = default;
    NodeData(std::optional<RelayUrl> relay_url, std::set<SocketAddr> direct_addresses)
        : relay_url_(std::move(relay_url)), direct_addresses_(std::move(direct_addresses)) {}

    NodeData&& set_user_data(std::optional<UserData> data) && {
        user_data_ = std::move(data);
        return std::move(*this);
    }
    void clear_addresses() { direct_addresses_.clear(); }

    const std::optional<RelayUrl>& relay_url() const { return relay_url_; }
    const std::set<SocketAddr>& direct_addresses() const { return direct_addresses_; }
    const std::optional<UserData>& user_data() const { return user_data_; }
    std::string debug_string() const;
    friend bool operator==(const NodeData&, const NodeData&) = default;

private:
    std::optional<RelayUrl> relay_url_;
    std::set<SocketAddr> direct_addresses_;
    std::optional<UserData> user_data_;
};

struct NodeInfo {
    NodeId node_id;
    NodeData data;

    // The id, relay URL and addresses; user data stays behind.
    NodeAddr node_addr() const;
    std::string debug_string() const;
    friend bool operator==(const NodeInfo&, const NodeInfo&) = default;
};

// One result of a discovery service.
struct DiscoveryItem {
    NodeInfo node_info;
    std::string_view provenance;  // a static text naming the service ("dns")
    std::optional<uint64_t> last_updated;

    NodeAddr node_addr() const { return node_info.node_addr(); }
    std::string debug_string() const;
};

// What a lookup yields: items and errors, until it ends.
class DiscoveryStream {
public:
    virtual ~DiscoveryStream() = default;
    // The next item or error; none once the stream has ended (and on every
    // later call).
    virtual selvras::rt::awaitable<std::optional<std::expected<DiscoveryItem, Error>>> next() = 0;
};
using BoxedStream = std::unique_ptr<DiscoveryStream>;

class Discovery {
public:
    virtual ~Discovery() = default;
    virtual std::string debug_string() const = 0;
    // Announces this node's addressing information. Default: nothing.
    virtual void publish(const NodeData&) {}
    // Starts looking `node` up; null when this service does not resolve.
    virtual BoxedStream resolve(const Endpoint&, const NodeId&) { return nullptr; }
    // Items the service learns on its own; null when it learns none.
    virtual BoxedStream subscribe() { return nullptr; }
};

// Makes the service of an endpoint from its secret key; may make none.
using DiscoveryFactory = std::function<std::shared_ptr<Discovery>(const SecretKey&)>;

// Several services as one: publishes to each in turn, merges their lookups
// and subscriptions (items in the order they arrive, errors passed on as
// items; the merge ends when every inner stream has).
class ConcurrentDiscovery final : public Discovery {
public:
    explicit ConcurrentDiscovery(std::vector<std::shared_ptr<Discovery>> services)
        : services_(std::move(services)) {}
    std::string debug_string() const override;
    void publish(const NodeData& data) override;
    BoxedStream resolve(const Endpoint& endpoint, const NodeId& node) override;
    BoxedStream subscribe() override;
    const std::vector<std::shared_ptr<Discovery>>& services() const { return services_; }

private:
    std::vector<std::shared_ptr<Discovery>> services_;
};

// The merge of `streams`: polled concurrently once the merge is first
// polled, by tasks that end when the merge is dropped.
BoxedStream merge_streams(std::vector<BoxedStream> streams);

// Everything discovery finds, for whoever listens: the last 128 items are
// kept for each receiver; sending never waits, and with no receiver the item
// is dropped. Any thread.
class DiscoverySubscribers {
public:
    static constexpr std::size_t kCapacity = 128;
    DiscoverySubscribers() : inner_(kCapacity) {}
    void send(const DiscoveryItem& item) const { inner_.send(item); }
    selvras::rt::BroadcastReceiver<DiscoveryItem> subscribe() const { return inner_.subscribe(); }

private:
    selvras::rt::BroadcastSender<DiscoveryItem> inner_;
};

}  // namespace pellix
