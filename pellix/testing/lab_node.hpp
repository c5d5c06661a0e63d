// Test support: one node of the namespace lab (nat_lab.hpp) for the
// end-to-end tests and bench/nat_bench, and the patterned stream they send
// through it. The node's runtime is made inside its host namespace, so its
// threads and every socket they open stay there; `run` enters the namespace
// too, since block_on drives tasks on the calling thread.
//
// The stream: `bytes` of a fixed pattern on one bidirectional stream of the
// ALPN `kPatternAlpn`; the accepting node compares every byte and answers
// with the number seen and the number that matched (two little-endian u64).
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "pellix/testing/nat_lab.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::testing {

inline constexpr std::string_view kPatternAlpn = "selvras/nat-lab-pattern";

// What one patterned stream achieved.
struct PatternResult {
    uint64_t seen = 0;  // bytes the checker read
    uint64_t good = 0;  // of which matched the pattern
    std::string error;  // empty when the answer came
};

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

    // Waits until the node has a home relay and direct addresses (what a
    // call-me-maybe carries); false after `limit`.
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

// Sends `bytes` of the pattern to `peer` over a new connection and reads
// the checker's answer; `sent`, when given, counts the bytes written so far
// and must outlive the task.
selvras::rt::awaitable<PatternResult> send_pattern(Endpoint from, NodeAddr peer, uint64_t bytes,
                                                   std::atomic<uint64_t>* sent = nullptr);

}  // namespace pellix::testing
