// Test support: one node of the namespace lab (nat_lab.hpp) for the
// end-to-end tests and bench/nat_bench; with `accept` it checks patterned
// streams (pattern_stream.hpp) of the ALPN `kPatternAlpn`. The node's runtime is made inside its host namespace, so its
// threads and every socket they open stay there; `run` enters the namespace
// too, since block_on drives tasks on the calling thread.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "pellix/testing/nat_lab.hpp"
#include "pellix/testing/pattern_stream.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::testing {

inline constexpr std::string_view kPatternAlpn = "selvras/nat-lab-pattern";

class LabNode {
public:
    // Not bound yet; the caller's thread may be in any namespace.
    LabNode(NatLab& lab, std::string ns);
    // Closes the endpoint and drops the runtime, inside the namespace.
    ~LabNode();
    LabNode(const LabNode&) = delete;
    LabNode& operator=(const LabNode&) = delete;

    template <class T>
    T run(selvras::rt::awaitable<T> task) {
        auto inside = lab_.netns().enter(ns_);
        return runtime_->block_on(std::move(task));
    }
    template <class T>
    selvras::rt::JoinHandle<T> spawn(selvras::rt::awaitable<T> task) {
        return runtime_->handle().spawn(std::move(task));
    }

    // An endpoint with the lab's relay map, its IPv4 socket at `port` (0: a
    // free one); `accept` serves the pattern checker. The error's text when
    // it cannot bind.
    std::expected<void, std::string> bind(bool accept, uint16_t port = 0);
    const Endpoint& endpoint() const { return *endpoint_; }
    const std::string& ns() const { return ns_; }

    // Waits until the node has a home relay and the direct addresses its
    // first update found (what a call-me-maybe carries); false after `limit`.
    bool wait_ready(std::chrono::milliseconds limit);
    // How datagrams to `peer` travel now (none when the map has no peer).
    ConnectionType conn_type(const NodeId& peer) const;
    // The node map's view of `peer`, one line per path, and the socket's
    // counters.
    std::string summary(const NodeId& peer) const;

private:
    NatLab& lab_;
    std::string ns_;
    std::unique_ptr<selvras::rt::Runtime> runtime_;
    std::optional<Endpoint> endpoint_;
    std::optional<Router> router_;
};

}  // namespace pellix::testing
