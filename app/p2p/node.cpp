/*
 * Starts the node behind the P2P feature and hands out its parts. start_p2p_node holds
 * state.node's lock throughout. It prepares the folder, identity and share list on the blocking
 * pool, builds and binds the endpoint from the network settings, opens the blob store and drops
 * tags left by interrupted downloads, and only then stores the node, so a failure at any step
 * leaves the slot empty for a later start. running_node reads the same slot under the same lock.
 * SharedBlobsHandler serves incoming blob requests only for hashes the share list admits.
 */
#include "app/p2p/node.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "app/p2p/identity.hpp"
#include "app/p2p/os_errors.hpp"
#include "pellix-blobs/protocol/provider.hpp"
#include "pellix/discovery/dns.hpp"
#include "pellix/discovery/pkarr.hpp"
#include "platform/runtime/runtime.hpp"

namespace selvras::p2p {

namespace {

using pellix::blobs::Blobs;

P2pStartStatus status_of(const pellix::NodeId& id) {
    // Reports the node identifier in hex together with the fixed transfer limits.
    return P2pStartStatus{id.display_hex(), max_waiting_transfers, max_active_transfers};
}

// Serves the transfer protocol from the node's store, admitting only what
// the DJ shared and has not changed since. Holds the store and the pool,
// not the service handle, so the router does not keep the service's
// in-process serving alive.
class SharedBlobsHandler final : public pellix::ProtocolHandler {
public:
    SharedBlobsHandler(const Blobs& blobs, std::shared_ptr<SharedFiles> shared)
        : store_(blobs.store()), pool_(blobs.pool()), shared_(std::move(shared)) {}

    std::string debug_string() const override { return "SharedBlobsHandler"; }

    rt::awaitable<std::expected<void, pellix::Error>> accept(pellix::Connection connection) override {
        pellix::blobs::ProviderOptions options;
        // Called for each requested hash, whatever the peer: the hash bytes are copied into a
        // ContentHash and the share list decides.
        options.access = [shared = shared_](const pellix::NodeId&, const lattin::Hash& hash) -> rt::awaitable<bool> {
            ContentHash key{};
            std::copy(hash.as_bytes().begin(), hash.as_bytes().end(), key.begin());
            co_return shared->admits(key);
        };
        return pellix::blobs::serve_connection(std::move(connection), store_, std::move(options), pool_);
    }
    rt::awaitable<void> shutdown() override {
        // Shutting the handler down shuts down the store it holds.
        auto stopping = store_.shutdown();
        (void)co_await std::move(stopping);
    }

private:
    pellix::blobs::Store store_;
    pellix::blobs::LocalPoolHandle pool_;
    std::shared_ptr<SharedFiles> shared_;
};

std::expected<pellix::Builder, std::string> endpoint_builder(const NodeNetworkSettings& network,
                                                             pellix::SecretKey key) {
    auto builder = pellix::Endpoint::builder().secret_key(std::move(key));
    // Relays switched off override any relay URLs; with relays on and no URLs, the builder keeps
    // its default relays.
    if (!network.use_relays) {
        builder = pellix::Builder(std::move(builder).relay_mode(pellix::RelayMode::disabled()));
    } else if (!network.relay_urls.empty()) {
        std::vector<pellix::RelayNode> relays;
        // One malformed URL fails the whole build, and the error names that URL.
        for (const auto& text : network.relay_urls) {
            auto url = pellix::RelayUrl::parse(text);
            if (!url) return std::unexpected(fmt::format("invalid relay URL: {}", text));
            relays.push_back(pellix::RelayNode{std::move(*url), false, pellix::kDefaultStunPort, std::nullopt});
        }
        builder = pellix::Builder(
            std::move(builder).relay_mode(pellix::RelayMode::custom_map(pellix::RelayMap::from_nodes(std::move(relays)))));
    }
    // Setting any one of the three replaces default discovery; e.g. with only dns_origin set,
    // records are published to the default relay URL and DNS discovery uses the given origin.
    if (!network.record_server_url && !network.dns_origin && !network.dns_server) {
        builder = pellix::Builder(std::move(builder).add_default_discovery());
    } else {
        const auto url = network.record_server_url.value_or(pellix::default_pkarr_relay_url());
        const auto origin = network.dns_origin.value_or(pellix::default_dns_origin());
        // The record server URL is parsed here, before the discovery factory below captures it, so
        // a bad URL fails the build.
        if (!boost::urls::parse_uri(url)) return std::unexpected(fmt::format("invalid record server URL: {}", url));
        builder = pellix::Builder(
            std::move(builder)
                .discovery([url](const pellix::SecretKey& k) {
                    return std::make_shared<pellix::PkarrPublisher>(k, boost::urls::url(url));
                })
                .discovery([origin](const pellix::SecretKey&) { return std::make_shared<pellix::DnsDiscovery>(origin); }));
    }
    if (network.dns_server) {
        auto server = pellix::SocketAddr::parse(*network.dns_server);
        if (!server) return std::unexpected(fmt::format("invalid name server address: {}", *network.dns_server));
        pellix::DnsResolverOptions resolver;
        // The resolver is given this one name server.
        resolver.name_servers = {{server->to_endpoint().address(), server->port()}};
        builder = pellix::Builder(std::move(builder).dns_resolver(pellix::DnsResolver(resolver)));
    }
    if (network.bind_v4) {
        auto bind = pellix::SocketAddr::parse(*network.bind_v4);
        if (!bind) return std::unexpected(fmt::format("invalid bind address: {}", *network.bind_v4));
        builder = pellix::Builder(std::move(builder).bind_addr_v4(*bind));
    }
    return builder;
}

// Folder, identity and the list of shares, on the blocking pool.
struct NodeFiles {
    pellix::SecretKey key;
    std::shared_ptr<SharedFiles> shared;
};

rt::awaitable<std::expected<NodeFiles, std::string>> prepare_node_files(std::filesystem::path folder) {
    auto job = run_blocking<NodeFiles>([folder]() -> std::expected<NodeFiles, std::string> {
        std::error_code error;
        // An existing folder is not an error.
        std::filesystem::create_directories(folder, error);
        if (error) return std::unexpected(os_error_text(error));
        auto key = load_or_create_identity(folder);
        if (!key) return std::unexpected(key.error());
        // The share list is loaded only after the identity succeeded.
        return NodeFiles{std::move(*key), SharedFiles::load(folder)};
    });
    co_return co_await std::move(job);
}

}  // namespace

rt::awaitable<std::expected<NodeHandles, std::string>> running_node(P2pState& state) {
    auto slot = co_await state.node.lock();
    // Fails until a start has stored a node in the slot.
    if (!*slot) co_return std::unexpected(std::string("P2P service is not running"));
    const P2pNode& node = **slot;
    co_return NodeHandles{node.router.endpoint().node_id(), node.blobs, node.shared, node.folder};
}

rt::awaitable<std::expected<P2pStartStatus, std::string>> start_p2p_node(AppHandle& app, P2pState& state) {
    auto slot = co_await state.node.lock();
    // A second start returns the running node's status instead of starting again.
    if (*slot) co_return status_of((*slot)->router.endpoint().node_id());

    auto data = app.app_data_dir();
    if (!data) co_return std::unexpected(data.error());
    const auto folder = *data / node_folder_name;
    auto preparing = prepare_node_files(folder);
    auto files = co_await std::move(preparing);
    if (!files) co_return std::unexpected(files.error());

    auto builder = endpoint_builder(state.network, files->key);
    if (!builder) co_return std::unexpected(builder.error());
    auto binding = std::move(*builder).bind();
    auto endpoint = co_await std::move(binding);
    if (!endpoint) co_return std::unexpected(endpoint.error().chain());

    const auto root = folder / store_folder_name;
    auto opening = pellix::blobs::Store::open_async(root / "blobs.db", pellix::blobs::StoreOptions::new_(root));
    auto store = co_await std::move(opening);
    if (!store) co_return std::unexpected(store.error().to_string());
    // Downloads that a crash kept tagged go now ("transfer-" up to "transfer.").
    auto sweeping = store->delete_tags(pellix::blobs::Tag::from(download_tag_prefix),
                                       pellix::blobs::Tag::from("transfer."));
    (void)co_await std::move(sweeping);

    auto blobs = pellix::blobs::BlobsBuilder(*store).build(*endpoint);
    auto router = pellix::Router::builder(*endpoint)
                      .accept(std::string(pellix::blobs::kBlobsAlpn),
                              std::make_shared<SharedBlobsHandler>(blobs, files->shared))
                      .spawn();
    // Read before the router is moved into the node.
    const auto status = status_of(router.endpoint().node_id());
    *slot = std::make_shared<P2pNode>(P2pNode{std::move(router), std::move(blobs), files->shared, folder});
    co_return status;
}

}  // namespace selvras::p2p
