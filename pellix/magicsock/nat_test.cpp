// Two magic sockets on either side of a NAT router, in network namespaces
// the test makes: the node behind the router learns its public address from
// the STUN server through its network report, and the two nodes punch
// through to a direct path (the call-me-maybe travels over a relay in
// memory). Skipped, with the reason, where namespaces cannot be made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "pellix/magicsock/core.hpp"
#include "pellix/netreport/testing/netns.hpp"
#include "pellix/netreport/testing/stun_server.hpp"
#include "pellix/testing/memory_relay.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;
using netreport::testing::NetnsLab;

constexpr std::string_view kAlpn = "/pellix-test/nat";

SocketAddr addr(const std::string& text) { return *SocketAddr::parse(text); }

// Holds each connection until the peer closes it.
class Hold final : public ProtocolHandler {
public:
    std::string debug_string() const override { return "Hold"; }
    rt::awaitable<std::expected<void, Error>> accept(Connection conn) override {
        co_await conn.closed();
        co_return std::expected<void, Error>();
    }
    rt::awaitable<void> shutdown() override { co_return; }
};

// Polls in real time, up to `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

bool has_ip(const SocketAddr& a, std::string_view ip) { return a.to_endpoint().address().to_string() == ip; }

// One node: its runtime and endpoint, made inside the namespace the calling
// thread is in, so its sockets and worker threads stay there.
struct Node {
    rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    std::optional<Endpoint> ep;
    std::optional<Router> router;

    Node(const RelayMap& map, const testing::MemoryRelay& relay) {
        runtime.block_on([&]() -> rt::awaitable<void> {
            auto bound = co_await Endpoint::builder()
                             .relay_mode(RelayMode::custom_map(map))
                             .relay_actor(relay.spawner())
                             .port_mapper(nullptr)
                             .bind();
            EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error().chain());
            if (!bound) co_return;
            ep.emplace(std::move(*bound));
            router.emplace(Router::builder(*ep).accept(std::string(kAlpn), std::make_shared<Hold>()).spawn());
        });
    }
    ~Node() {
        runtime.block_on([&]() -> rt::awaitable<void> {
            if (router) co_await router->shutdown();
            if (ep) co_await ep->close();
        });
    }
    std::set<DirectAddr> direct_addrs() const { return ep->magic_sock().direct_addresses().get().value_or(std::set<DirectAddr>{}); }
    ConnectionType conn_type(const NodeId& to) const {
        auto watcher = ep->magic_sock().node_map().conn_type(to);
        return watcher ? watcher->get().value() : ConnectionType::none();
    }
};

TEST(MagicSockNat, BehindMasqueradeANodeLearnsItsPublicAddressByStunAndBothReachDirect) {
    if (std::system("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nft is not installed (scripts/setup installs it)";
    std::string why;
    auto lab = NetnsLab::create(why);
    if (!lab) GTEST_SKIP() << "network namespaces unavailable: " << why;
    // a (198.18.0.2) -- router (masquerade as 198.51.100.1) -- s: the STUN
    // server at 198.51.100.10:3478 and node b.
    const auto a_ns = lab->add("a"), r_ns = lab->add("r"), s_ns = lab->add("s");
    lab->link(a_ns, "198.18.0.2/24", r_ns, "198.18.0.1/24");
    auto [wan, server_side] = lab->link(r_ns, "198.51.100.1/24", s_ns, "198.51.100.10/24");
    lab->sh(a_ns, "ip route add default via 198.18.0.1");
    const std::string rules = fmt::format("/tmp/{}-msock-nat.nft", ::getpid());
    std::ofstream(rules) << fmt::format(
        "table ip nat {{\n  chain post {{\n    type nat hook postrouting priority 100;\n    oifname \"{}\" masquerade\n  }}\n}}\n",
        wan);
    lab->sh(r_ns, "sysctl -qw net.ipv4.ip_forward=1 && nft -f " + rules);
    std::remove(rules.c_str());

    const auto url = *RelayUrl::parse("https://198.51.100.10/");
    const auto map = RelayMap::from_nodes({RelayNode{url, false, 3478, std::nullopt}});
    testing::MemoryRelay relay(url);
    std::optional<netreport::testing::StunServer> stun;
    std::optional<Node> b;
    {
        auto inside = lab->enter(s_ns);
        stun.emplace(addr("198.51.100.10:3478"));
        b.emplace(map, relay);
    }
    // From here this thread stays in a's namespace: whatever it opens is a's.
    auto inside = lab->enter(a_ns);
    std::optional<Node> a;
    a.emplace(map, relay);
    ASSERT_TRUE(a->ep && b->ep);

    // The first direct-address update runs at once; its report's STUN probe
    // goes out of a's UDP socket through the router.
    const auto learned = [&] {
        return std::ranges::any_of(a->direct_addrs(), [](const DirectAddr& d) {
            return d.typ == DirectAddrType::Stun && has_ip(d.addr, "198.51.100.1");
        });
    };
    ASSERT_TRUE(eventually(learned, 15s)) << "a's direct addresses: " << a->direct_addrs().size();
    const auto report = a->ep->magic_sock().core()->net_report.get();
    ASSERT_NE(report, nullptr);
    EXPECT_TRUE(report->udp);
    ASSERT_TRUE(report->global_v4.has_value());
    EXPECT_TRUE(has_ip(*report->global_v4, "198.51.100.1")) << report->global_v4->to_string();
    EXPECT_EQ(a->ep->magic_sock().home_relay().get(), url);
    EXPECT_GE(stun->requests(), 1u);
    // b, not behind a NAT, learns its own address.
    EXPECT_TRUE(eventually([&] {
        return std::ranges::any_of(b->direct_addrs(), [](const DirectAddr& d) { return d.typ == DirectAddrType::Stun; });
    }, 15s));

    // b dials a at what a published: the relay and a's addresses, the
    // public one among them. b's pings to the public address are dropped
    // until a, told by the call-me-maybe, pings b and so opens the router.
    const NodeAddr a_addr(a->ep->node_id(), url, [&] {
        std::set<SocketAddr> out;
        for (const auto& d : a->direct_addrs()) out.insert(d.addr);
        return out;
    }());
    auto conn = b->runtime.block_on([&]() -> rt::awaitable<std::expected<Connection, ConnectError>> {
        co_return co_await b->ep->connect(a_addr, std::string(kAlpn));
    });
    ASSERT_TRUE(conn.has_value()) << conn.error().to_string();
    const auto a_id = a->ep->node_id(), b_id = b->ep->node_id();
    EXPECT_TRUE(eventually([&] { return b->conn_type(a_id).kind == ConnectionType::Kind::Direct; }, 20s))
        << b->conn_type(a_id).to_string();
    EXPECT_TRUE(eventually([&] { return a->conn_type(b_id).kind == ConnectionType::Kind::Direct; }, 20s))
        << a->conn_type(b_id).to_string();
    // b reaches a at the router's address.
    const auto path = b->conn_type(a_id).addr;
    ASSERT_TRUE(path.has_value());
    EXPECT_TRUE(has_ip(*path, "198.51.100.1")) << path->to_string();
    EXPECT_GE(b->ep->metrics().magicsock->sent_disco_call_me_maybe.load(), 1u);

    conn->close(0, "done");
    a.reset();
    b.reset();
}

}  // namespace
}  // namespace pellix
