// A running address lookup for one node: resolves the node through the
// socket's discovery service and adds every address found to the node map.
// Holding the task keeps it running; dropping it cancels the lookup.
#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"
#include "pellix/magicsock/magicsock.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {

// Whether the node's addresses should be looked up now: nothing known of it,
// or nothing heard on any path within the last 10 seconds.
bool needs_discovery(const MagicSock& msock, const NodeId& node);

class DiscoveryTask {
public:
    // Fails with "No discovery services configured" without a service.
    static std::expected<DiscoveryTask, Error> start(const MagicSock& msock, const NodeId& node);
    // None when no lookup is needed; the task sleeps `delay` first and ends
    // at once when the lookup is no longer needed by then.
    static std::expected<std::optional<DiscoveryTask>, Error> start_after_delay(
        const MagicSock& msock, const NodeId& node, std::optional<std::chrono::milliseconds> delay);

    // The first report: an address was added (or no lookup was needed after
    // all), the lookup's error, or an error when the task ended silently.
    selvras::rt::awaitable<std::expected<void, Error>> first_arrived();

private:
    DiscoveryTask(selvras::rt::AbortOnDropHandle<void> task,
                  selvras::rt::OneShotReceiver<std::expected<void, Error>> first)
        : task_(std::move(task)), first_(std::move(first)) {}
    selvras::rt::AbortOnDropHandle<void> task_;
    selvras::rt::OneShotReceiver<std::expected<void, Error>> first_;
};

}  // namespace pellix
