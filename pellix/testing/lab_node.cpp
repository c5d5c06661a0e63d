/*
 * Runs one endpoint inside a named network namespace of a `NatLab`, on a runtime of its own with
 * two workers, and reports on its paths to a peer. The namespace is entered around the runtime's
 * creation and teardown; `bind` makes the endpoint and, when asked, a router accepting
 * `kPatternAlpn`; `wait_ready` polls until the socket has a home relay and measured direct
 * addresses.
 */
#include "pellix/testing/lab_node.hpp"

#include <fmt/format.h>

#include <shared_mutex>
#include <thread>

#include "pellix/magicsock/core.hpp"

namespace pellix::testing {

namespace rt = selvras::rt;
using Clock = std::chrono::steady_clock;


LabNode::LabNode(NatLab& lab, std::string ns) : lab_(lab), ns_(std::move(ns)) {
    auto inside = lab_.netns().enter(ns_);
    // The worker threads are created while this thread is inside the namespace, so they start in
    // it as well.
    runtime_ = std::make_unique<rt::Runtime>(rt::Runtime::multi_thread({.worker_threads = 2}));
}

LabNode::~LabNode() {
    if (endpoint_) {
        // Router, then endpoint, are closed on the node's own runtime before that runtime is torn
        // down.
        run([this]() -> rt::awaitable<void> {
            if (router_) co_await router_->shutdown();
            co_await endpoint_->close();
        }());
    }
    auto inside = lab_.netns().enter(ns_);
    runtime_.reset();
}

std::expected<void, std::string> LabNode::bind(bool accept, uint16_t port) {
    auto bound = run(Endpoint::builder()
                         .relay_mode(RelayMode::custom_map(lab_.relay_map()))
                         .bind_addr_v4(*SocketAddr::parse(fmt::format("0.0.0.0:{}", port)))
                         .bind());
    // A bind failure is returned as the text of the error's chain.
    if (!bound) return std::unexpected(bound.error().chain());
    endpoint_.emplace(std::move(*bound));
    if (accept) {
        // The router's task goes onto the node's runtime.
        router_.emplace(run([this]() -> rt::awaitable<Router> {
            co_return Router::builder(*endpoint_).accept(std::string(kPatternAlpn), std::make_shared<PatternChecker>()).spawn();
        }()));
    }
    return {};
}

bool LabNode::wait_ready(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        const auto& sock = endpoint_->magic_sock();
        bool measured = false;  // the bound addresses shown before the first update are not
        {
            const auto& core = *sock.core();
            std::shared_lock lock(core.direct_addrs_mutex);
            // The update time is read under the shared lock, which is released before the reads
            // below.
            measured = core.direct_addrs_updated_at.has_value();
        }
        const auto addrs = sock.direct_addresses().get();
        // Ready needs all three: a home relay, at least one direct-address update and a non-empty
        // address list; otherwise it sleeps 5 ms and checks again until `limit` has passed.
        if (sock.home_relay().get() && measured && addrs && !addrs->empty()) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ConnectionType LabNode::conn_type(const NodeId& peer) const {
    auto info = endpoint_->magic_sock().node_map().remote_info(peer);
    // A peer the node map does not know reports `ConnectionType::none()`.
    return info ? info->conn_type : ConnectionType::none();
}

std::string LabNode::summary(const NodeId& peer) const {
    if (!endpoint_) return ns_ + ": no endpoint\n";
    // Durations print as truncated whole milliseconds, or `-` when unknown.
    auto ms = [](const std::optional<std::chrono::nanoseconds>& d) {
        return d ? fmt::format("{} ms", std::chrono::duration_cast<std::chrono::milliseconds>(*d).count()) : "-";
    };
    const auto& sock = endpoint_->magic_sock();
    std::string text = fmt::format("{}: home relay {}\n", ns_, sock.home_relay().get() ? std::string(sock.home_relay().get()->text()) : "-");
    if (const auto addrs = sock.direct_addresses().get()) {
        for (const auto& a : *addrs) text += fmt::format("  our address {}\n", a.addr.to_string());
    }
    if (auto info = sock.node_map().remote_info(peer)) {
        text += fmt::format("  peer: {} latency {} relay {}\n", info->conn_type.debug_string(), ms(info->latency),
                            info->relay_url ? std::string(info->relay_url->relay_url.text()) : "-");
        for (const auto& path : info->addrs) {
            text += fmt::format("  path {} latency {} last alive {} ago\n", path.addr.to_string(), ms(path.latency),
                                ms(path.last_alive));
        }
    } else {
        text += "  the node map does not know the peer\n";
    }
    const auto& m = *endpoint_->metrics().magicsock;
    text += fmt::format("  sent ipv4 {} relay {}; received ipv4 {} relay {}\n", m.send_ipv4.load(), m.send_relay.load(),
                        m.recv_data_ipv4.load(), m.recv_data_relay.load());
    return text;
}

}  // namespace pellix::testing
