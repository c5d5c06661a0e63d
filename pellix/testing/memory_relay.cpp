#include "pellix/testing/memory_relay.hpp"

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
        return it == queues.end() ? nullptr : it->second.lock();
    }
};

MemoryRelay::MemoryRelay(RelayUrl url) : state_(std::make_shared<State>(std::move(url))) {}

const RelayUrl& MemoryRelay::url() const { return state_->url; }
void MemoryRelay::set_cut(bool cut) const { state_->cut.store(cut); }
uint64_t MemoryRelay::forwarded() const { return state_->forwarded.load(); }

RelayActorSpawner MemoryRelay::spawner() const {
    return [state = state_](const MagicSock& sock, RelayActorInputs inputs) {
        {
            std::lock_guard lock(state->mutex);
            state->queues[sock.node_id()] = inputs.received;
        }
        auto shared = std::make_shared<RelayActorInputs>(std::move(inputs));
        return rt::Handle::current().spawn([state, shared, me = sock.node_id()]() -> rt::awaitable<void> {
            for (;;) {
                auto item = co_await shared->datagrams.recv();
                if (!item) {
                    co_return;
                }
                auto queue = state->queue_of(item->remote_node);
                if (!queue || state->cut.load()) {
                    continue;
                }
                for (auto& datagram : item->datagrams) {
                    // A full queue drops, as a relay connection does.
                    if (queue->try_send(RelayRecvDatagram{state->url, me, std::move(datagram)})) {
                        state->forwarded.fetch_add(1);
                    }
                }
            }
        });
    };
}

}  // namespace pellix::testing
