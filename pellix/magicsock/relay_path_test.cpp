// QUIC between two nodes that cannot send UDP at all, carried by the relay
// actor through the tests' relay server over TCP and TLS. Runs in a network
// namespace of its own (a forked child) whose firewall drops every UDP
// datagram; skipped where namespaces are refused.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "pellix-relay/client/stream.hpp"
#include "pellix-relay/testing/relay_server.hpp"
#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "pellix/testing/netns.hpp"
#include "platform/http/testing/test_certificates.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;

// The router registers Echo under this ALPN and the dialer asks for the same one; if the two
// differ, the connection is refused.
constexpr std::string_view kAlpn = "selvras/relay-path-test";

class Echo final : public ProtocolHandler {
public:
    std::string debug_string() const override { return "Echo"; }
    // Echoes each bidirectional stream whole, then waits for the next; returns success once
    // accept_bi stops yielding streams.
    rt::awaitable<std::expected<void, Error>> accept(Connection conn) override {
        for (;;) {
            auto streams = co_await conn.accept_bi();
            if (!streams) {
                co_return std::expected<void, Error>();
            }
            auto& [send, recv] = *streams;
            // Each read is capped at 8 MiB (8 << 20), above the 1 MiB the test sends.
            auto data = co_await recv.read_to_end(8 << 20);
            if (!data) {
                co_return std::unexpected(Error(data.error().to_string()));
            }
            (void)co_await send.write_all(*data);
            send.finish();
            // Waits until the peer has acknowledged or stopped the reply before accepting the next
            // stream.
            co_await send.stopped_or_acked();
        }
    }
    rt::awaitable<void> shutdown() override { co_return; }
};

// The child's only report is its exit code, so the reason goes to standard error for the parent
// test's output.
int fail(const char* what) {
    std::fprintf(stderr, "relay path: %s\n", what);
    return 1;
}

rt::awaitable<int> exchange(const RelayUrl& url) {
    // Both endpoints get a map holding only the test server, so either can reach the other through
    // it.
    const auto map = RelayMap::from_nodes({RelayNode{url}});
    // Each builder is awaited within its own full expression: `bind` runs on it.
    auto b = co_await Endpoint::builder()
                 .relay_mode(RelayMode::custom_map(map))
                 .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                 .bind_addr_v6(*SocketAddr::parse("[::1]:0"))
                 .bind();
    // a dials and b accepts.
    auto a = co_await Endpoint::builder()
                 .relay_mode(RelayMode::custom_map(map))
                 .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                 .bind_addr_v6(*SocketAddr::parse("[::1]:0"))
                 .bind();
    if (!a || !b) {
        co_return fail("bind");
    }
    auto router = Router::builder(*b).accept(std::string(kAlpn), std::make_shared<Echo>()).spawn();
    // B is reached by its relay alone: no direct address is given.
    NodeAddr target(b->node_id(), url, {});
    auto connecting = a->connect(std::move(target), std::string(kAlpn));
    // The outer result is the timeout's and the inner one is the connect's; both are checked
    // below.
    auto conn = co_await rt::timeout(30s, std::move(connecting));
    if (!conn || !*conn) {
        co_return fail("connect");
    }
    std::vector<uint8_t> payload(1 << 20);
    for (std::size_t i = 0; i < payload.size(); ++i) {
        // Byte i is i*13 + (i >> 11), truncated to a byte: byte 1 is 13 and byte 2048 is 26625 mod
        // 256 = 1, so shifted or lost bytes show in the comparison.
        payload[i] = static_cast<uint8_t>(i * 13 + (i >> 11));
    }
    auto streams = co_await (*conn)->open_bi();
    if (!streams) {
        co_return fail("open stream");
    }
    auto& [send, recv] = *streams;
    if (!co_await send.write_all(payload)) {
        co_return fail("write");
    }
    send.finish();
    auto back = co_await recv.read_to_end(8 << 20);
    // The whole echo must equal what was sent, not just its length.
    if (!back || *back != payload) {
        co_return fail("echo differs");
    }
    const auto& m = *a->metrics().magicsock;
    // Both a's relay send and relay receive counters must be nonzero, which shows the data went
    // through the relay rather than around it.
    if (m.send_relay.load() == 0 || m.recv_data_relay.load() == 0) {
        co_return fail("nothing went through the relay");
    }
    (*conn)->close(0, "done");
    co_await router.shutdown();
    co_await a->close();
    co_await b->close();
    co_return 0;
}

int run_in_namespace() {
    // Installs an output-hook rule in this namespace that drops every outgoing UDP packet; if nft
    // fails, the parent is told the namespace was refused and skips.
    if (std::system("nft 'add table inet noudp; add chain inet noudp out { type filter hook output priority 0; }; "
                    "add rule inet noudp out meta l4proto udp drop'") != 0) {
        return testing::kNetnsRefused;
    }
    // Trusts the test CA, so the relay client's TLS accepts the test server's certificate.
    relay::add_test_trust_anchor(selvras::http::testing::test_certificates().ca_pem);
    const auto& certs = selvras::http::testing::test_certificates();
    auto server = testing::RelayServer::start(
        {.tls = relay::TlsServerIdentity{certs.server_certificate.string(), certs.server_key.string()}});
    int result = 1;
    {
        // The runtime lives in its own scope, so it is torn down before the relay server it talks
        // to.
        rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 2});
        result = runtime.block_on(exchange(server->url()));
    }
    return result;
}

TEST(RelayPath, TwoNodesWithUdpBlockedTalkQuicThroughTheRelayOverTls) {
    // Runs in a forked child in a fresh network namespace; code is that child's exit status.
    const int code = testing::run_in_new_netns(run_in_namespace);
    if (code == testing::kNetnsRefused) {
        GTEST_SKIP() << "network namespaces or nft refused here";
    }
    EXPECT_EQ(code, 0) << "see the child's lines on standard error";
}

}  // namespace
}  // namespace pellix
