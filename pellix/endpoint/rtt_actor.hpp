// The round-trip-time actor: every connection is registered with it with a
// stream of its remote node's connection type; on every change it tells the
// connection that its network path changed. It counts the registrations and
// the connections that became direct. One task, fed by a channel of 16;
// registering never waits. Dropping the handle stops the actor and its
// watches; it never keeps a connection open (it holds weak handles only),
// and the watches of closed connections do not pile up.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "pellix/base/key.hpp"
#include "pellix/base/watchable.hpp"
#include "pellix/magicsock/metrics.hpp"
#include "pellix/magicsock/node_map/node_map.hpp"
#include "pellix/quic/connection.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {

struct RttMessage {
    quic::WeakConnection connection;
    Watcher<ConnectionType> conn_type_stream;  // its first item is the type at registration
    NodeId node_id;
};

class RttHandle {
public:
    explicit RttHandle(std::shared_ptr<MagicsockMetrics> metrics);
    ~RttHandle();
    RttHandle(const RttHandle&) = delete;
    RttHandle& operator=(const RttHandle&) = delete;

    // Never waits: fails with the channel's error when it is full or closed.
    std::expected<void, selvras::rt::TrySendError<RttMessage>> register_connection(RttMessage message) const;
    // Watches held, those of closed connections not yet swept included.
    std::size_t watch_count() const;

private:
    std::shared_ptr<std::atomic<std::size_t>> watch_count_ = std::make_shared<std::atomic<std::size_t>>(0);
    selvras::rt::JoinHandle<void> task_;
    std::optional<selvras::rt::Sender<RttMessage>> tx_;
};

}  // namespace pellix
