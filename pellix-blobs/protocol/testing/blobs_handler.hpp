// Test and benchmark support: a provider behind a pellix router, serving
// one store under `kBlobsAlpn` to every node with no access check.
#pragma once

#include "pellix-blobs/protocol/provider.hpp"
#include "pellix/endpoint/router.hpp"

namespace pellix::blobs::testing {

class BlobsHandler final : public ProtocolHandler {
public:
    BlobsHandler(Store store, LocalPoolHandle pool) : store_(std::move(store)), pool_(std::move(pool)) {}
    std::string debug_string() const override { return "BlobsHandler"; }
    selvras::rt::awaitable<std::expected<void, Error>> accept(Connection connection) override {
        return serve_connection(std::move(connection), store_, {}, pool_);
    }
    selvras::rt::awaitable<void> shutdown() override { co_return; }

private:
    Store store_;
    LocalPoolHandle pool_;
};

}  // namespace pellix::blobs::testing
