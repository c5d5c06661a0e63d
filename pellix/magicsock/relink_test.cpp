// A node whose address is replaced while it talks to another, in network
// namespaces the test makes: the link change rebinds its sockets in place,
// its pings from the new address teach the peer that address within what the
// node map's timing allows, and the same QUIC connection carries data again.
// Skipped, with the reason, where namespaces cannot be made.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <thread>

#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "pellix/magicsock/core.hpp"
#include "pellix/netreport/testing/netns.hpp"
#include "pellix/testing/echo.hpp"
#include "pellix/testing/log_capture.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;
using netreport::testing::NetnsLab;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kAlpn = "/pellix-test/relink";

// The peer trusts the old address for kTrustPongReceived after the last
// payload from it; then it pings every path it knows, the new address among
// them (learnt from our pings), and moves there on the pong. A lost ping is
// sent again after kPingTimeout.
constexpr auto kPathBound = std::chrono::duration_cast<std::chrono::milliseconds>(kTrustPongReceived + kPingTimeout);
// The peer's QUIC, meanwhile, lost what it sent to the old address and backs
// its probe timer off (doubling from some 30 ms: its next probe may come up
// to about 8 s after the path is back; ngtcp2 0.12 has no call that restarts
// the timer on a path change).
constexpr auto kEchoBound = kPathBound + std::chrono::milliseconds(10s);

rt::awaitable<std::optional<Endpoint>> bind_node() {
    auto ep = co_await Endpoint::builder().relay_mode(RelayMode::disabled()).port_mapper(nullptr).bind();
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().chain());
    if (!ep) co_return std::nullopt;
    co_return std::move(*ep);
}

TEST(MagicSockRelink, AReplacedAddressRebindsInPlaceAndTheConnectionCarriesDataAgain) {
    std::string why;
    auto lab = NetnsLab::create(why);
    if (!lab) GTEST_SKIP() << "network namespaces unavailable: " << why;
    const auto c = lab->add("c"), s = lab->add("s");
    const auto client_if = lab->link(c, "10.9.0.2/24", s, "10.9.0.1/24").first;
    // Deleting the old address must leave the new one of the same subnet.
    lab->sh(c, fmt::format("sysctl -qw net.ipv4.conf.{}.promote_secondaries=1", client_if));
    testing::LogCapture logs(log::Level::debug);

    std::optional<rt::Runtime> server_rt;
    std::optional<Endpoint> server;
    std::optional<Router> router;
    {
        auto inside = lab->enter(s);
        server_rt.emplace(rt::Runtime::multi_thread({.worker_threads = 2}));
        server_rt->block_on([&]() -> rt::awaitable<void> {
            server = co_await bind_node();
            if (!server) co_return;
            router.emplace(
                Router::builder(*server).accept(std::string(kAlpn), std::make_shared<testing::EchoHandler>()).spawn());
        });
    }
    ASSERT_TRUE(server.has_value());
    uint16_t server_port = 0;
    for (const auto& a : server->bound_sockets()) {
        if (a.is_v4()) server_port = a.port();
    }

    const NodeAddr server_addr(server->node_id(), std::nullopt, {SocketAddr::v4({10, 9, 0, 1}, server_port)});

    // From here this thread stays in c's namespace: what it opens is c's.
    auto inside = lab->enter(c);
    auto client_rt = rt::Runtime::multi_thread({.worker_threads = 2});
    // Outside the coroutine below: g++ 12 mishandles string literals there.
    const auto change_address = [&] {
        // A child process alive across the change, as any the application
        // starts: it must not keep our sockets (their ports stay taken and
        // the rebind fails).
        lab->spawn(c, "sleep 60");
        const auto at = Clock::now();
        lab->sh(c, fmt::format("ip addr add 10.9.0.3/24 dev {0} && ip addr del 10.9.0.2/24 dev {0}", client_if));
        return at;
    };
    std::optional<Clock::duration> recovered;
    // When the server first sends to the client's new address.
    std::optional<Clock::duration> path_found;
    std::thread watcher;
    std::vector<SocketAddr> bound_before, bound_after;
    client_rt.block_on([&]() -> rt::awaitable<void> {
        auto bound = co_await bind_node();
        if (!bound) co_return;
        auto& ep = *bound;
        auto conn = co_await ep.connect(server_addr, std::string(kAlpn));
        EXPECT_TRUE(conn.has_value());
        if (!conn) co_return;
        auto streams = co_await conn->open_bi();
        auto& [send, recv] = *streams;
        const auto first = co_await testing::until_echo(send, recv, Clock::now(), 10s);
        EXPECT_TRUE(first.has_value()) << "no echo before the change";
        bound_before = ep.bound_sockets();
        const auto at = change_address();
        watcher = std::thread([&, at, client = ep.node_id()] {
            while (Clock::now() < at + kEchoBound) {
                const auto type = server->magic_sock().node_map().conn_type(client);
                const auto addr = type ? type->get().value().addr : std::nullopt;
                if (addr && addr->to_endpoint().address().to_string() == "10.9.0.3") {
                    path_found = Clock::now() - at;
                    return;
                }
                std::this_thread::sleep_for(5ms);
            }
        });
        recovered = co_await testing::until_echo(send, recv, at, kEchoBound);
        watcher.join();
        bound_after = ep.bound_sockets();
        conn->close(0, "");
        co_await ep.close();
    });
    server_rt->block_on([&]() -> rt::awaitable<void> {
        co_await router->shutdown();
        co_await server->close();
    });

    EXPECT_TRUE(logs.contains("link change detected: major? true")) << "the change went unnoticed";
    EXPECT_FALSE(logs.contains("failed to rebind")) << logs.matching("failed to rebind").front();
    EXPECT_EQ(bound_after, bound_before) << "the sockets did not rebind in place";
    const auto ms = [](const std::optional<Clock::duration>& d) {
        return d ? std::chrono::duration_cast<std::chrono::milliseconds>(*d).count() : -1;
    };
    std::cout << fmt::format("[ relink ] the server sends to the new address {} ms, the echo comes {} ms after the change\n",
                             ms(path_found), ms(recovered));
    ASSERT_TRUE(path_found.has_value()) << "the server did not move to the new address";
    EXPECT_LE(*path_found, kPathBound);
    EXPECT_TRUE(recovered.has_value()) << "no echo within " << kEchoBound.count() << " ms of the change";
}

}  // namespace
}  // namespace pellix
