/*
 * Builds a small test network in one process: several provider nodes and one fetching node, each
 * with its own in-memory store, all on loopback endpoints. The constructor only opens the stores.
 * `bind` must run next: it creates each provider's endpoint and router, then the fetching
 * endpoint, and registers every provider address with it. `addr`, `addrs` and `client` read the
 * bound endpoints, so they need `bind` first. `add_everywhere` fills the provider stores from
 * worker threads, `kill` and `close` tear endpoints down while every store stays open, and `held`
 * reads back what the fetching store completed.
 */
#include "pellix-blobs/downloader/testing/loopback.hpp"

#include <stdexcept>
#include <string>
#include <thread>

#include "pellix-blobs/downloader/endpoint_dialer.hpp"
#include "pellix-blobs/protocol/provider.hpp"
#include "pellix-blobs/store/testing/blobs.hpp"
#include "pellix-blobs/store/testing/sim_file_system.hpp"

namespace pellix::blobs::downloader::testing {

namespace {

namespace rt = selvras::rt;

// Router handler for the blob protocol. Each accepted connection goes to `serve_connection` with
// this provider's store, a default-constructed third argument and the shared serve pool. `accept`
// returns that awaitable directly instead of awaiting it. `shutdown` completes at once, since the
// handler has nothing of its own to stop.
class BlobsHandler final : public ProtocolHandler {
public:
    BlobsHandler(Store store, LocalPoolHandle pool)
        : store_(std::move(store)), pool_(std::move(pool)) {}
    std::string debug_string() const override { return "BlobsHandler"; }
    rt::awaitable<std::expected<void, Error>> accept(Connection connection) override {
        return serve_connection(std::move(connection), store_, {}, pool_);
    }
    rt::awaitable<void> shutdown() override { co_return; }

private:
    Store store_;
    LocalPoolHandle pool_;
};

rt::awaitable<Endpoint> bind_loopback() {
    auto endpoint = co_await Endpoint::builder()
                        .relay_mode(RelayMode::disabled())
                        .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                        .bind();
    if (!endpoint)
        throw std::runtime_error("cannot bind an endpoint on loopback: " +
                                 endpoint.error().chain());
    co_return std::move(*endpoint);
}

}  // namespace

// The simulated file system keeps every file in memory. The database lives under the root: for
// example, root "/provider0" gives "/provider0/blobs.db". A failed open throws with the root in
// the message.
Store open_memory_store(const std::string& root, const rt::Handle& runtime) {
    auto options = StoreOptions::new_(root);
    options.fs = blobs::testing::SimFileSystem::create();
    auto store = Store::open(root + "/blobs.db", options, runtime);
    if (!store)
        throw std::runtime_error("cannot open the store at " + root);
    return std::move(*store);
}

// Provider i gets root "/provider<i>" and the fetching node gets "/client", so no two stores share
// a root. Endpoints and routers stay empty until `bind`.
LoopbackProviders::LoopbackProviders(std::size_t providers, const rt::Handle& runtime,
                                     LocalPoolHandle serve)
    : serve_(std::move(serve)), client_store_(open_memory_store("/client", runtime)) {
    for (std::size_t i = 0; i < providers; ++i) {
        providers_.push_back(
            Provider{open_memory_store("/provider" + std::to_string(i), runtime), {}, {}});
    }
}

// Providers are bound and their routers started before the client. Addresses are added only after
// the loop, because `addr(i)` dereferences the provider's endpoint.
rt::awaitable<void> LoopbackProviders::bind() {
    for (auto& p : providers_) {
        p.endpoint.emplace(co_await bind_loopback());
        p.router.emplace(Router::builder(*p.endpoint)
                             .accept(std::string(kBlobProtocolAlpn),
                                     std::make_shared<BlobsHandler>(p.store, serve_))
                             .spawn());
    }
    client_.emplace(co_await bind_loopback());
    for (std::size_t i = 0; i < providers_.size(); ++i) {
        // If the client endpoint refuses any provider address, setup stops with an exception.
        if (!client_->add_node_addr(addr(i)))
            throw std::runtime_error("cannot add a provider's address");
    }
}

namespace {

// Sends an import and a tag for every blob before waiting for any answer:
// one answer awaited per message would commit one message at a time.
std::optional<std::string> load_store(const Store& store,
                                      const std::vector<std::vector<uint8_t>>& blobs) {
    // Receivers are kept in send order, so receiver i answers for `blobs[i]` when they are awaited
    // below.
    std::vector<rt::OneShotReceiver<ActorResult<std::pair<TempTag, uint64_t>>>> imports;
    std::vector<rt::OneShotReceiver<ActorResult<std::monostate>>> tags;
    imports.reserve(blobs.size());
    tags.reserve(blobs.size());
    for (const auto& data : blobs) {
        ImportCommand cmd = blobs::testing::memory_import(data);
        // The hash is copied out before `cmd` is moved into the import message; it is still needed
        // to name the tag.
        const Hash hash = cmd.content_id.hash;
        auto [import_tx, import_rx] = rt::oneshot<ActorResult<std::pair<TempTag, uint64_t>>>();
        auto [tag_tx, tag_rx] = rt::oneshot<ActorResult<std::monostate>>();
        // The temporary tag of the import keeps the blob until the tag
        // behind it in the channel is set.
        if (!store.sender().send_blocking(msg::Import{std::move(cmd), std::move(import_tx)}) ||
            !store.sender().send_blocking(msg::SetTag{Tag::from("keep-" + hash.to_hex()),
                                                      HashAndFormat::raw(hash),
                                                      std::move(tag_tx)})) {
            // Loading stops at the first refused send; blobs already sent are not awaited.
            return "the store stopped taking messages";
        }
        imports.push_back(std::move(import_rx));
        tags.push_back(std::move(tag_rx));
    }
    for (std::size_t i = 0; i < blobs.size(); ++i) {
        // Answers are taken in blob order, the import before the tag of the same blob. A closed
        // channel (empty receive) and an error result both count as failure, reported with the
        // blob's index.
        auto imported = imports[i].recv_blocking();
        auto tagged = tags[i].recv_blocking();
        if (!imported || !*imported || !tagged || !*tagged)
            return "blob " + std::to_string(i) + " was not stored";
    }
    // No message: every import and tag succeeded.
    return std::nullopt;
}

}  // namespace

std::vector<Hash> LoopbackProviders::add_everywhere(
    const std::vector<std::vector<uint8_t>>& blobs) const {
    std::vector<std::optional<std::string>> failures(providers_.size());
    {
        // One thread per provider. Leaving the block destroys the jthreads, which joins them all,
        // so `failures` is read only after every loader ends. Each thread writes only its own slot
        // `failures[i]`.
        std::vector<std::jthread> loaders;
        for (std::size_t i = 0; i < providers_.size(); ++i) {
            loaders.emplace_back(
                [&, i] { failures[i] = load_store(providers_[i].store, blobs); });
        }
    }
    // When several providers fail, the lowest index is the one thrown.
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (failures[i])
            throw std::runtime_error("provider " + std::to_string(i) + ": " + *failures[i]);
    }
    std::vector<Hash> hashes;
    hashes.reserve(blobs.size());
    // Hashes are recomputed by building the same `memory_import` command again, which gives them
    // in blob order without asking any store.
    for (const auto& data : blobs)
        hashes.push_back(blobs::testing::memory_import(data).content_id.hash);
    return hashes;
}

// The first bound socket becomes the only direct address. `at` throws for an index out of range,
// and the provider must be bound and not killed.
NodeAddr LoopbackProviders::addr(std::size_t i) const {
    const auto& endpoint = *providers_.at(i).endpoint;
    NodeAddr addr(endpoint.node_id());
    addr.direct_addresses.insert(endpoint.bound_sockets().front());
    return addr;
}

std::vector<NodeAddr> LoopbackProviders::addrs() const {
    std::vector<NodeAddr> out;
    for (std::size_t i = 0; i < providers_.size(); ++i)
        out.push_back(addr(i));
    return out;
}

// The router, which accepts on the endpoint, stops before the endpoint closes. Both optionals are
// reset, so a second `kill`, or a later `close`, skips this provider. The store is kept, so its
// blobs survive.
rt::awaitable<void> LoopbackProviders::kill(std::size_t i) {
    auto& p = providers_.at(i);
    if (p.router)
        co_await p.router->shutdown();
    p.router.reset();
    if (p.endpoint)
        co_await p.endpoint->close();
    p.endpoint.reset();
}

// Providers are killed one after another, then the client endpoint is closed. `client_store_`
// stays open, so `held` still works afterwards.
rt::awaitable<void> LoopbackProviders::close() {
    for (std::size_t i = 0; i < providers_.size(); ++i)
        co_await kill(i);
    if (client_)
        co_await client_->close();
    client_.reset();
}

// The client store is synced before the lookup. A failed sync, a failed lookup, a missing entry or
// an incomplete entry all give an empty vector, just as an empty blob would. Reading from offset 0
// with UINT64_MAX as the length takes the whole entry.
std::vector<uint8_t> LoopbackProviders::held(const Hash& hash) const {
    if (!client_store_.sync_blocking())
        return {};
    auto entry = client_store_.get_blocking(hash);
    if (!entry || !*entry || !(*entry)->is_complete())
        return {};
    return (*entry)->read_data_at(0, UINT64_MAX)->to_vec();
}

}  // namespace pellix::blobs::downloader::testing
