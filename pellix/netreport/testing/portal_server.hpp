// The plain-HTTP side of a test relay for the captive-portal check: answers
// GET /generate_204 on a given address and port, as a relay does (204 with
// the challenge echoed) or as a portal does (200 with a login page), on a
// thread of its own. Test code only.
#pragma once

#include <atomic>
#include <thread>

#include "pellix/base/socket_addr.hpp"

namespace pellix::netreport::testing {

class PortalServer {
public:
    enum class Mode { relay, portal };
    PortalServer(SocketAddr bind, Mode mode);
    ~PortalServer();
    PortalServer(const PortalServer&) = delete;
    PortalServer& operator=(const PortalServer&) = delete;

private:
    void serve();
    int fd_ = -1;
    Mode mode_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace pellix::netreport::testing
