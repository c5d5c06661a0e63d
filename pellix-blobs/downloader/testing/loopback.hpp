// Provider nodes on loopback, for the downloader's real runs and its
// benchmark: each a pellix endpoint on 127.0.0.1 that serves its own blob
// store under the blob protocol's ALPN, plus one fetching node (an endpoint
// and a store) that knows every provider's address. Stores live in memory.
// Test and benchmark code only.
//
// Built and used from one task; `kill` ends a provider as a crash would be
// seen from outside (its connections close, its port goes silent).
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pellix-blobs/store/store.hpp"
#include "pellix-blobs/util/local_pool.hpp"
#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::blobs::downloader::testing {

// A blob store held in memory, rooted at `root`.
Store open_memory_store(const std::string& root, const selvras::rt::Handle& runtime);

class LoopbackProviders {
public:
    // Opens the stores; `serve` runs the providers' request streams.
    LoopbackProviders(std::size_t providers, const selvras::rt::Handle& runtime,
                      LocalPoolHandle serve);
    // Binds every endpoint and starts the providers' routers.
    selvras::rt::awaitable<void> bind();
    // Stores every blob of `blobs` with every provider (not the fetching
    // node), each kept by a tag; returns their hashes in order. The providers'
    // stores are loaded side by side, each with its messages sent ahead of
    // their answers, so the store commits them in batches. Blocks: not on a
    // runtime thread.
    std::vector<Hash> add_everywhere(const std::vector<std::vector<uint8_t>>& blobs) const;

    std::size_t size() const { return providers_.size(); }
    NodeAddr addr(std::size_t i) const;
    std::vector<NodeAddr> addrs() const;
    selvras::rt::awaitable<void> kill(std::size_t i);
    // Stops every provider still running and the fetching node.
    selvras::rt::awaitable<void> close();

    const Endpoint& client() const { return *client_; }
    const Store& client_store() const { return client_store_; }
    // The data the fetching node holds complete for `hash`; empty if none.
    std::vector<uint8_t> held(const Hash& hash) const;

private:
    struct Provider {
        Store store;
        std::optional<Endpoint> endpoint;
        std::optional<Router> router;
    };
    LocalPoolHandle serve_;
    std::vector<Provider> providers_;
    Store client_store_;
    std::optional<Endpoint> client_;
};

}  // namespace pellix::blobs::downloader::testing
