// Test support: a relay server in memory. Each socket built with `spawner()`
// gets a relay actor that hands every datagram it is given straight to the
// receive queue of the node it is for, as if both nodes used one relay
// server at `url()`; commands are accepted and ignored. The path can be cut
// (datagrams are dropped) and restored. Any thread; the actors run on the
// sockets' runtime and end with them.
#pragma once

#include <atomic>
#include <memory>

#include "pellix/base/node_addr.hpp"
#include "pellix/magicsock/magicsock.hpp"

namespace pellix::testing {

class MemoryRelay {
public:
    explicit MemoryRelay(RelayUrl url);

    const RelayUrl& url() const;
    RelayActorSpawner spawner() const;
    void set_cut(bool cut) const;
    // Datagrams handed on so far.
    uint64_t forwarded() const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace pellix::testing
