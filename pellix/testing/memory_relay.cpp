/*
 * Every socket built with the spawner registers its receive queue in the shared State under its
 * node id. It also starts a `forward` coroutine that drains the datagrams it is given. State holds
 * queues by weak_ptr, so the relay does not keep a queue alive, and a second socket with the same
 * id replaces the first one's entry.
 */
#include "pellix/testing/memory_relay.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <map>
#include <mutex>

namespace pellix::testing {

namespace rt = selvras::rt;

struct MemoryRelay::State {
    explicit State(RelayUrl u) : url(std::move(u)) {}
    const RelayUrl url;
    std::mutex mutex;
    std::map<NodeId, std::weak_ptr<RelayDatagramRecvQueue>> queues;
    std::atomic<bool> cut{false};
    std::atomic<uint64_t> forwarded{0};

    std::shared_ptr<RelayDatagramRecvQueue> queue_of(const NodeId& node) {
        std::lock_guard lock(mutex);
        auto it = queues.find(node);
        // Null both for a node never registered and for one whose queue is gone.
        return it == queues.end() ? nullptr : it->second.lock();
    }
};

MemoryRelay::MemoryRelay(RelayUrl url) : state_(std::make_shared<State>(std::move(url))) {}

const RelayUrl& MemoryRelay::url() const { return state_->url; }
void MemoryRelay::set_cut(bool cut) const { state_->cut.store(cut); }
uint64_t MemoryRelay::forwarded() const { return state_->forwarded.load(); }

namespace {

// Hands each datagram to the receive queue of its node until the socket
// shuts down.
rt::awaitable<void> forward(std::shared_ptr<MemoryRelay::State> state, RelayActorInputs inputs, NodeId me);

}  // namespace

RelayActorSpawner MemoryRelay::spawner() const {
    return [state = state_](const MagicSock& sock, RelayActorInputs inputs) {
        {
            std::lock_guard lock(state->mutex);
            state->queues[sock.node_id()] = inputs.received;
        }
        return forward(state, std::move(inputs), sock.node_id());
    };
}

namespace {

rt::awaitable<void> forward(std::shared_ptr<MemoryRelay::State> state, RelayActorInputs inputs, NodeId me) {
    using namespace boost::asio::experimental::awaitable_operators;
    for (;;) {
        auto next = co_await (inputs.datagrams.recv() || inputs.stop.cancelled());
        // Index 1 means stop fired; an empty optional from recv means the channel closed.
        if (next.index() == 1 || !std::get<0>(next)) {
            co_return;
        }
        auto& item = *std::get<0>(next);
        auto queue = state->queue_of(item.remote_node);
        // Datagrams for an unknown node, or sent while the path is cut, are dropped without
        // counting.
        if (!queue || state->cut.load()) {
            continue;
        }
        for (auto& datagram : item.datagrams) {
            // A full queue drops, as a relay connection does.
            if (queue->try_send(RelayRecvDatagram{state->url, me, std::move(datagram)})) {
                // Only datagrams the queue accepted are counted in `forwarded`.
                state->forwarded.fetch_add(1);
            }
        }
    }
}

}  // namespace

}  // namespace pellix::testing
