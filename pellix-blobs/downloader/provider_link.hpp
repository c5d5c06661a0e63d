// What the download actor needs of the world around it, as interfaces: the
// endpoint that dials provider nodes, the connections it hands back, and the
// getter that fetches into the store. The node's real endpoint and store sit
// behind them (endpoint_dialer.hpp, store_getter.hpp); the actor's tests
// plug in scripted fakes.
#pragma once

#include <expected>
#include <memory>
#include <variant>

#include "pellix-blobs/downloader/progress.hpp"
#include "pellix-blobs/downloader/types.hpp"
#include "pellix-blobs/protocol/stream.hpp"
#include "pellix/base/error.hpp"
#include "platform/runtime/awaitable.hpp"

namespace pellix::blobs::downloader {

// An open connection to one provider node. The actor and every transfer on
// it share it; the connection closes when the last holder lets go.
class ProviderConnection {
public:
    virtual ~ProviderConnection() = default;
    // What one fetch needs of the connection: a new request stream.
    virtual FetchConnection fetch_connection() const = 0;
};
using SharedConnection = std::shared_ptr<const ProviderConnection>;

// Dials provider nodes under the blob protocol's ALPN. Shared by the dial
// tasks, which run on the actor's thread.
class DialEndpoint {
public:
    virtual ~DialEndpoint() = default;
    // This node's own id, which is never dialed.
    virtual NodeId node_id() const = 0;
    // Waits until a connection to `node` is up, or fails with a text.
    virtual selvras::rt::awaitable<std::expected<SharedConnection, pellix::Error>> connect(
        NodeId node) = 0;
};

// A fetch that has done all its local work and waits for a connection.
// Resumed at most once; dropping it drops the fetch.
class FetchContinuation {
public:
    virtual ~FetchContinuation() = default;
    // Fetches the missing data over `connection` into the store.
    virtual selvras::rt::awaitable<TransferOutcome> proceed(SharedConnection connection) = 0;
};

struct Present {
    FetchStats stats;
};
struct NeedsConnection {
    std::unique_ptr<FetchContinuation> continuation;
};
// The first step's answer: all there, missing data, or failed.
using FetchStart = std::variant<Present, NeedsConnection, TransferFailureAction>;

// Starts fetches of the actor's downloads into the store.
class FetchGetter {
public:
    virtual ~FetchGetter() = default;
    // Looks at the local store only: present, or a continuation that needs
    // a connection, or a failure. Events go to `progress`.
    virtual selvras::rt::awaitable<FetchStart> start(DownloadKind kind,
                                                     SharedProgressSender progress) = 0;
};

}  // namespace pellix::blobs::downloader
