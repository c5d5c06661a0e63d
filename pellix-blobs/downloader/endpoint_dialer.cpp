/*
 * Adapts the node's endpoint to DialEndpoint: connect dials by node id alone under the blob ALPN,
 * unwraps the endpoint's error, and wraps a live connection so each fetch gets a FetchConnection
 * built from it.
 */
#include "pellix-blobs/downloader/endpoint_dialer.hpp"

namespace pellix::blobs::downloader {

namespace {

class EndpointConnection final : public ProviderConnection {
public:
    explicit EndpointConnection(Connection connection) : connection_(std::move(connection)) {}
    FetchConnection fetch_connection() const override { return FetchConnection(connection_); }

private:
    Connection connection_;
};

}  // namespace

selvras::rt::awaitable<std::expected<SharedConnection, pellix::Error>> EndpointDialer::connect(
    NodeId node) {
    auto connected = co_await endpoint_.connect(NodeAddr(node), std::string(kBlobProtocolAlpn));
    if (!connected)
        co_return std::unexpected(connected.error().error);
    co_return std::make_shared<const EndpointConnection>(std::move(*connected));
}

}  // namespace pellix::blobs::downloader
