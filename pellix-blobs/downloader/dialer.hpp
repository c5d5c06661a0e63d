// Opens connections to provider nodes for the download actor, at most one
// dial per node at a time. Each dial runs as a task on the actor's runtime;
// its outcome comes back through `poll_next`, one of the sources the actor
// waits on. The stream of outcomes never ends. Every dial ends in exactly one
// outcome, also when its task throws (the outcome is then an error), so a
// node never stays "being dialed" for good.
//
// Owned and used by the actor's thread only. Dropping it aborts every dial.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <unordered_map>

#include "pellix-blobs/downloader/completions.hpp"
#include "pellix-blobs/downloader/provider_link.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::blobs::downloader {

struct DialResult {
    NodeId node;
    std::expected<SharedConnection, pellix::Error> outcome;
};

class Dialer {
public:
    // `wake` is called whenever an outcome is ready.
    Dialer(std::shared_ptr<DialEndpoint> endpoint, selvras::rt::Waker wake);

    // Starts a dial on the calling task's runtime unless one to `node` runs.
    void queue_dial(const NodeId& node);
    bool is_pending(const NodeId& node) const { return pending_.contains(node); }
    std::size_t pending_count() const { return pending_.size(); }
    const DialEndpoint& endpoint() const { return *endpoint_; }
    // The next finished dial, if any; the node is no longer pending then.
    std::optional<DialResult> poll_next();

private:
    struct Pending {
        selvras::rt::CancellationToken token;
        selvras::rt::AbortOnDropHandle<void> task;
    };
    std::shared_ptr<DialEndpoint> endpoint_;
    std::shared_ptr<Completions<DialResult>> done_;
    std::unordered_map<NodeId, Pending> pending_;
};

}  // namespace pellix::blobs::downloader
