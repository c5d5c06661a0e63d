#include "pellix/testing/lab_node.hpp"

#include <fmt/format.h>

#include <array>
#include <thread>

namespace pellix::testing {

namespace rt = selvras::rt;
using Clock = std::chrono::steady_clock;

namespace {

uint8_t byte_at(uint64_t offset) { return static_cast<uint8_t>((offset * 2654435761u) >> 11); }

class Checker final : public ProtocolHandler {
public:
    std::string debug_string() const override { return "Checker"; }
    rt::awaitable<std::expected<void, Error>> accept(Connection conn) override {
        auto streams = co_await conn.accept_bi();
        if (!streams) co_return std::unexpected(Error(streams.error().to_string()));
        auto& [send, recv] = *streams;
        uint64_t seen = 0, good = 0;
        for (;;) {
            auto chunk = co_await recv.read(1 << 20);
            if (!chunk || !*chunk) break;
            for (uint8_t b : **chunk) good += b == byte_at(seen++) ? 1 : 0;
        }
        std::array<uint8_t, 16> answer{};
        for (int i = 0; i < 8; ++i) {
            answer[std::size_t(i)] = uint8_t(seen >> (8 * i));
            answer[std::size_t(8 + i)] = uint8_t(good >> (8 * i));
        }
        co_await send.write_all(answer);
        send.finish();
        co_await send.stopped_or_acked();
        co_await conn.closed();
        co_return std::expected<void, Error>();
    }
    rt::awaitable<void> shutdown() override { co_return; }
};

}  // namespace

LabNode::LabNode(NatLab& lab, std::string ns) : lab_(lab), ns_(std::move(ns)) {
    auto inside = lab_.netns().enter(ns_);
    runtime_ = std::make_unique<rt::Runtime>(rt::Runtime::multi_thread({.worker_threads = 2}));
}

LabNode::~LabNode() {
    if (endpoint_) {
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
    if (!bound) return std::unexpected(bound.error().chain());
    endpoint_.emplace(std::move(*bound));
    if (accept) {
        // The router's task goes onto the node's runtime.
        router_.emplace(run([this]() -> rt::awaitable<Router> {
            co_return Router::builder(*endpoint_).accept(std::string(kPatternAlpn), std::make_shared<Checker>()).spawn();
        }()));
    }
    return {};
}

bool LabNode::wait_ready(std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    for (;;) {
        const auto& sock = endpoint_->magic_sock();
        const auto addrs = sock.direct_addresses().get();
        if (sock.home_relay().get() && addrs && !addrs->empty()) return true;
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

ConnectionType LabNode::conn_type(const NodeId& peer) const {
    auto info = endpoint_->magic_sock().node_map().remote_info(peer);
    return info ? info->conn_type : ConnectionType::none();
}

std::string LabNode::summary(const NodeId& peer) const {
    if (!endpoint_) return ns_ + ": no endpoint\n";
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

rt::awaitable<PatternResult> send_pattern(Endpoint from, NodeAddr peer, uint64_t bytes, std::atomic<uint64_t>* sent) {
    PatternResult out;
    auto conn = co_await from.connect(std::move(peer), std::string(kPatternAlpn));
    if (!conn) {
        out.error = "connect: " + conn.error().to_string();
        co_return out;
    }
    auto streams = co_await conn->open_bi();
    if (!streams) {
        out.error = "open_bi: " + streams.error().to_string();
        co_return out;
    }
    auto& [send, recv] = *streams;
    std::vector<uint8_t> block(256 << 10);
    for (uint64_t offset = 0; offset < bytes;) {
        const auto n = std::size_t(std::min<uint64_t>(block.size(), bytes - offset));
        for (std::size_t i = 0; i < n; ++i) block[i] = byte_at(offset + i);
        if (!co_await send.write_all(std::span<const uint8_t>(block).first(n))) {
            out.error = fmt::format("the write failed at byte {}", offset);
            co_return out;
        }
        offset += n;
        if (sent) *sent = offset;
    }
    send.finish();
    std::array<uint8_t, 16> answer{};
    if (auto r = co_await recv.read_exact(answer); !r) {
        out.error = "no answer: " + r.error().to_string();
        co_return out;
    }
    for (int i = 7; i >= 0; --i) {
        out.seen = (out.seen << 8) | answer[std::size_t(i)];
        out.good = (out.good << 8) | answer[std::size_t(8 + i)];
    }
    conn->close(0, "done");
    co_return out;
}

}  // namespace pellix::testing
