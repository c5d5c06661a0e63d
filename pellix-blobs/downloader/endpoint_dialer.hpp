// The node's endpoint as the downloader dials it: connections under the
// blob protocol's ALPN, each shared by the actor and the transfers on it.
#pragma once

#include <string_view>

#include "pellix-blobs/downloader/provider_link.hpp"
#include "pellix/endpoint/endpoint.hpp"

namespace pellix::blobs::downloader {

inline constexpr std::string_view kBlobProtocolAlpn = "/pellix-bytes/4";

class EndpointDialer final : public DialEndpoint {
public:
    explicit EndpointDialer(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}

    NodeId node_id() const override { return endpoint_.node_id(); }
    // With the addresses the endpoint knows for `node` (discovery finds
    // them when it knows none).
    selvras::rt::awaitable<std::expected<SharedConnection, pellix::Error>> connect(
        NodeId node) override;

private:
    Endpoint endpoint_;
};

}  // namespace pellix::blobs::downloader
