// An HTTP CONNECT proxy for tests: reads one CONNECT request per connection,
// answers with the status it was told (200 and 204 open the tunnel, any
// other closes), optionally demands Basic credentials (407 without them),
// and then pipes bytes both ways to the target (an IP address or
// "localhost"). Every request head is kept for the test to read. Test code
// only; runs on a runtime of its own; any thread may call any member.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"

namespace pellix::testing {

class ConnectProxy {
public:
    struct Behaviour {
        unsigned status = 200;
        // "user:password" that the Proxy-Authorization header must carry.
        std::optional<std::string> credentials;
    };

    static std::unique_ptr<ConnectProxy> start();
    ~ConnectProxy();

    uint16_t port() const { return port_; }
    void set_behaviour(Behaviour behaviour);
    std::vector<std::string> requests() const;
    // Tunnels opened so far.
    std::size_t tunnels() const;

    struct State;

private:
    ConnectProxy();
    selvras::rt::Runtime runtime_;
    std::shared_ptr<State> state_;
    uint16_t port_ = 0;
};

}  // namespace pellix::testing
