// A running lookup of one node: resolves the node through the endpoint's
// discovery service and adds every address found to the node map, until the
// lookup ends or the handle is dropped (which aborts it).
//
// The task owns a copy of the endpoint handle; the handle's owner (a
// pending connection) keeps the task. `wait_first_result` is awaited by that
// owner only.
#pragma once

#include <chrono>
#include <expected>
#include <optional>

#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"
#include "pellix/magicsock/node_map/node_map.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {

class Endpoint;

// A path counts as fresh while its last sign of life is at most this old.
inline constexpr std::chrono::seconds kDiscoveryStaleness{10};

// Whether a node with this record needs its addresses looked up: nothing
// known, or no direct path and no relay path fresh.
bool discovery_needed(const std::optional<RemoteNodeInfo>& info);
bool discovery_needed(const Endpoint& endpoint, const NodeId& node);

class DiscoveryTask {
public:
    // Starts a lookup at once; fails with "No discovery services configured"
    // when the endpoint has none. Does not ask whether one is needed.
    static std::expected<DiscoveryTask, Error> start(const Endpoint& endpoint, const NodeId& node);
    // None when no lookup is needed now. Otherwise a task that first sleeps
    // `delay` (when given) and then looks up only if still needed, reporting
    // success at once when not.
    static std::expected<std::optional<DiscoveryTask>, Error> start_after_delay(
        const Endpoint& endpoint, const NodeId& node, std::optional<std::chrono::milliseconds> delay);

    // The first result: success once an address was handed to the node map
    // (or the delayed task found no lookup needed), the lookup's error, or an
    // error when the task ended without reporting.
    selvras::rt::awaitable<std::expected<void, Error>> wait_first_result();

private:
    DiscoveryTask(selvras::rt::AbortOnDropHandle<void> task,
                  selvras::rt::OneShotReceiver<std::expected<void, Error>> first)
        : task_(std::move(task)), first_(std::move(first)) {}
    selvras::rt::AbortOnDropHandle<void> task_;
    selvras::rt::OneShotReceiver<std::expected<void, Error>> first_;
};

}  // namespace pellix
