// The magic socket's own costs, beside what a plain QUIC connection pays:
//
// 1. An idle node over --minutes (10) of the socket's manual clock, which the
//    bench moves from one timer or keep-alive to the next: heartbeats every 5 s, re-STUN every 20 to
//    26 s with a real network report (a STUN server of ours on loopback),
//    and --peers (50) idle peers, each on a connection whose keep-alive goes
//    out once a second (so the socket keeps their paths alive with pings).
//    The peers and the STUN server run in a child process, so the CPU time
//    (getrusage) and the heap (mallinfo2) measured are the idle node's
//    alone: CPU as a share of one core over the simulated time, heap grown
//    per known node.
// 2. Recovery after a link change, in network namespaces (root): a client
//    node talks to a server node over one QUIC connection; the client's
//    address is replaced (`ip addr add` the new, `ip addr del` the old) and
//    the time until an echo comes back again is taken, beside the time to a
//    first echo on a plain QUIC connection (bare QUIC on a UDP socket, no
//    magic socket) made afresh after the same change. Medians of --runs (3).
//    A change after which nothing comes back within 60 s is reported so.
//
// The last line is the recovery time as a ratio to the new connection.
//
//   magicsock_bench [--minutes M] [--peers N] [--runs N] [--only idle|relink] [--fixed-steps]
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench/bare_quic.hpp"
#include "bench/peer_runs.hpp"
#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "pellix/magicsock/core.hpp"
#include "pellix/netreport/testing/netns.hpp"
#include "pellix/netreport/testing/stun_server.hpp"
#include "pellix/testing/echo.hpp"
#include "platform/runtime/runtime.hpp"
#include <boost/asio/experimental/awaitable_operators.hpp>
#include "platform/runtime/testing/manual_clock.hpp"

namespace {

namespace rt = selvras::rt;
using namespace pellix;
using namespace std::chrono_literals;
using bench::Clock;
using namespace boost::asio::experimental::awaitable_operators;

constexpr std::string_view kAlpn = "/pellix-bench/magicsock";

SecretKey peer_key(int i) {
    std::array<uint8_t, 32> seed{};
    seed[0] = 0x5e;
    seed[1] = static_cast<uint8_t>(i);
    seed[2] = static_cast<uint8_t>(i >> 8);
    return SecretKey::from_bytes(seed);
}

// A relay actor that takes the socket's relay hand-offs and drops them: the
// idle node's relay is not part of what is measured.
RelayActorSpawner dropping_relay() {
    return [](const MagicSock&, RelayActorInputs inputs) -> rt::awaitable<void> {
        auto drain = [](RelayActorInputs in) -> rt::awaitable<void> {
            while (co_await in.datagrams.recv()) {
            }
        };
        auto stop = inputs.stop;
        co_await (drain(std::move(inputs)) || stop.cancelled());
    };
}

// ---- 1. The idle node

// The child: the STUN server and the peers, each a magic socket on
// loopback. Writes "stun <port>" and one "peer <i> <port>" per peer, then
// "ready", and lives until its standard input closes.
int run_peers(int count) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    netreport::testing::StunServer stun(*SocketAddr::parse("127.0.0.1:0"));
    std::vector<MagicSock> peers;
    runtime.block_on([&]() -> rt::awaitable<void> {
        for (int i = 0; i < count; ++i) {
            MagicSockOptions options(peer_key(i));
            options.addr_v4 = SocketAddr::parse("127.0.0.1:0");
            options.addr_v6 = SocketAddr::parse("[::1]:0");
            options.relay_actor = dropping_relay();
            auto sock = co_await MagicSock::spawn(std::move(options));
            if (!sock) {
                fmt::print(stderr, "peer {}: {:#}\n", i, sock.error());
                std::exit(1);
            }
            peers.push_back(std::move(*sock));
        }
    });
    fmt::print("stun {}\n", stun.addr().port());
    for (int i = 0; i < count; ++i) fmt::print("peer {} {}\n", i, peers[static_cast<std::size_t>(i)].bound_addrs().front().port());
    fmt::print("ready\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    runtime.block_on([&]() -> rt::awaitable<void> {
        for (auto& p : peers) co_await p.close();
    });
    return 0;
}

struct Idle {
    double cpu_seconds = 0;
    double simulated_seconds = 0;
    double heap_per_node = 0;
    double heap_per_node_added = 0;  // right after the nodes were added
    uint64_t steps = 0, keep_alives = 0, pings = 0, pongs = 0, call_me_maybes = 0, heartbeats = 0, updates = 0, reports = 0;
    std::size_t direct_paths = 0;
};

std::size_t heap_in_use() { return mallinfo2().uordblks; }

Idle idle(const char* self, int peers, int minutes, bool fixed_steps) {
    // The child is started before any thread of ours exists.
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) std::exit(1);
    const pid_t child = fork();
    if (child == 0) {
        dup2(to_child[0], 0);
        dup2(from_child[1], 1);
        close(to_child[1]);
        close(from_child[0]);
        execl(self, self, "--serve-peers", std::to_string(peers).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    close(to_child[0]);
    close(from_child[1]);
    FILE* lines = fdopen(from_child[0], "r");
    uint16_t stun_port = 0;
    std::vector<uint16_t> ports(static_cast<std::size_t>(peers));
    char line[128];
    while (std::fgets(line, sizeof line, lines)) {
        int i = 0, port = 0;
        if (std::sscanf(line, "stun %d", &port) == 1) stun_port = static_cast<uint16_t>(port);
        else if (std::sscanf(line, "peer %d %d", &i, &port) == 2) ports[static_cast<std::size_t>(i)] = static_cast<uint16_t>(port);
        else if (std::string_view(line).starts_with("ready")) break;
    }
    if (stun_port == 0) {
        fmt::print(stderr, "the peers did not start\n");
        std::exit(1);
    }

    Idle out;
    auto clock = std::make_shared<rt::testing::ManualClock>(1'700'000'000);
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    const auto relay = *RelayUrl::parse("https://127.0.0.1/");
    std::optional<MagicSock> sock;
    runtime.block_on([&]() -> rt::awaitable<void> {
        MagicSockOptions options(SecretKey::generate());
        options.addr_v4 = SocketAddr::parse("127.0.0.1:0");
        options.addr_v6 = SocketAddr::parse("[::1]:0");
        options.clock = clock;
        options.relay_map = RelayMap::from_nodes({RelayNode{relay, false, stun_port, std::nullopt}});
        options.relay_actor = dropping_relay();
        auto spawned = co_await MagicSock::spawn(std::move(options));
        if (!spawned) {
            fmt::print(stderr, "spawn: {:#}\n", spawned.error());
            std::exit(1);
        }
        sock.emplace(std::move(*spawned));
    });
    auto& core = *sock->core();
    // Let the first update (a full report) settle before counting.
    // Each step pauses a real millisecond per 100 ms it moves (at least one):
    // the peers answer on their real clocks, so their pongs keep arriving
    // within the same stretch of the socket's time however it is stepped.
    const auto step = [&](Duration by) {
        clock->advance(by);
        std::this_thread::sleep_for(std::max<Duration>(1ms, by / 100));
    };
    for (int i = 0; i < 100; ++i) step(100ms);

    const std::size_t heap0 = heap_in_use();
    std::vector<NodeIdMappedAddr> mapped;
    for (int i = 0; i < peers; ++i) {
        NodeAddr addr(peer_key(i).public_key(), relay, {SocketAddr::v4({127, 0, 0, 1}, ports[static_cast<std::size_t>(i)])});
        (void)sock->add_node_addr(std::move(addr), Source::app());
        mapped.push_back(*sock->get_mapping_addr(peer_key(i).public_key()));
    }
    out.heap_per_node_added = (static_cast<double>(heap_in_use()) - static_cast<double>(heap0)) / peers;
    const auto& m = *sock->metrics().magicsock;
    const auto base = [&] {
        return std::array<uint64_t, 6>{m.sent_disco_ping.load(), m.recv_disco_pong.load(), m.sent_disco_call_me_maybe.load(),
                                       m.actor_tick_direct_addr_heartbeat.load(), m.update_direct_addrs.load(),
                                       sock->metrics().net_report->reports.load()};
    };
    const auto before = base();
    const double cpu0 = bench::self_cpu();
    // One keep-alive datagram per peer each simulated second: a short-header
    // packet as an idle connection's keep-alive is (the peer's QUIC drops it).
    // The clock moves from one thing due to the next (a keep-alive second or
    // the socket's earliest timer), so the bench's own stepping costs little
    // beside the socket it measures; --fixed-steps moves it by 100 ms at a
    // time instead (the bench's first form, for comparison).
    const std::array<uint8_t, 32> keep_alive{0x40};
    const Instant start = clock->now();
    const Instant end = start + std::chrono::minutes(minutes);
    Instant next_keep_alive = start;
    while (clock->now() < end) {
        if (clock->now() >= next_keep_alive) {
            for (const auto& to : mapped) {
                (void)core.try_send(quic::Transmit{to.socket_addr(), keep_alive, 0});
                ++out.keep_alives;
            }
            next_keep_alive += 1s;
        }
        Instant to = std::min(next_keep_alive, end);
        if (fixed_steps) {
            to = std::min(to, clock->now() + 100ms);
        } else if (const auto wake = clock->next_wake(); wake && *wake < to) {
            to = std::max(*wake, clock->now());
        }
        step(to - clock->now());
        ++out.steps;
    }
    out.cpu_seconds = bench::self_cpu() - cpu0;
    out.simulated_seconds = minutes * 60.0;
    out.heap_per_node = (static_cast<double>(heap_in_use()) - static_cast<double>(heap0)) / peers;
    const auto after = base();
    out.pings = after[0] - before[0];
    out.pongs = after[1] - before[1];
    out.call_me_maybes = after[2] - before[2];
    out.heartbeats = after[3] - before[3];
    out.updates = after[4] - before[4];
    out.reports = after[5] - before[5];
    for (int i = 0; i < peers; ++i) {
        auto type = sock->node_map().conn_type(peer_key(i).public_key());
        if (type && type->get().value().kind == ConnectionType::Kind::Direct) ++out.direct_paths;
    }
    runtime.block_on([&]() -> rt::awaitable<void> { co_await sock->close(); });
    close(to_child[1]);
    waitpid(child, nullptr, 0);
    std::fclose(lines);
    return out;
}

// ---- 2. Recovery after a link change

// The time from `since` to the first echo on the stream, in seconds; none
// after 60 s.
rt::awaitable<std::optional<double>> until_echo(quic::SendStream& send, quic::RecvStream& recv, Clock::time_point since) {
    const auto echoed = co_await pellix::testing::until_echo(send, recv, since, 60s);
    if (!echoed) co_return std::nullopt;
    co_return std::chrono::duration<double>(*echoed).count();
}

struct Relink {
    std::vector<double> recovery_ms;
    std::vector<double> fresh_ms;
    bool unrecovered = false;  // a change after which no echo came within 60 s
};

Relink relink(int runs) {
    using netreport::testing::NetnsLab;
    std::string why;
    auto lab = NetnsLab::create(why);
    if (!lab) {
        fmt::print(stderr, "link change: skipped ({})\n", why);
        return {};
    }
    const auto c = lab->add("c"), s = lab->add("s");
    auto [client_if, server_if] = lab->link(c, "10.9.0.2/24", s, "10.9.0.1/24");
    (void)server_if;
    // Deleting the old address must leave the new one (Linux drops the other
    // addresses of a subnet with its first one otherwise).
    lab->sh(c, fmt::format("sysctl -qw net.ipv4.conf.{}.promote_secondaries=1", client_if));
    Relink out;

    auto transport = std::make_shared<const quic::TransportConfig>([] {
        quic::TransportConfig t;
        t.keep_alive_interval = 1s;
        return t;
    }());
    // The server side: our node and a bare QUIC endpoint, both echoing.
    std::optional<rt::Runtime> server_rt;
    std::optional<Endpoint> server;
    std::optional<Router> router;
    std::optional<bench::BareEndpoint> bare_server;
    rt::JoinHandle<void> bare_serving;
    {
        auto inside = lab->enter(s);
        server_rt.emplace(rt::Runtime::multi_thread({.worker_threads = 2}));
        server_rt->block_on([&]() -> rt::awaitable<void> {
            auto ep = co_await Endpoint::builder().relay_mode(RelayMode::disabled()).port_mapper(nullptr).bind();
            if (!ep) std::exit(1);
            server.emplace(std::move(*ep));
            router.emplace(Router::builder(*server).accept(std::string(kAlpn), std::make_shared<pellix::testing::EchoHandler>()).spawn());
            bare_server.emplace(rt::Handle::current(), transport, kAlpn,
                                boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("10.9.0.1"), 0));
            bare_serving = rt::spawn([&]() -> rt::awaitable<void> {
                for (;;) {
                    auto incoming = co_await bare_server->quic->accept();
                    if (!incoming) co_return;
                    rt::spawn([incoming = std::move(*incoming)]() mutable -> rt::awaitable<void> {
                        auto conn = co_await std::move(incoming).accept().handshake();
                        if (conn) co_await pellix::testing::echo_streams(std::move(*conn));
                    });
                }
            });
        });
    }
    const uint16_t server_port = [&] {
        for (const auto& a : server->bound_sockets()) {
            if (a.is_v4()) return a.port();
        }
        return uint16_t{0};
    }();

    auto inside = lab->enter(c);
    auto client_rt = rt::Runtime::multi_thread({.worker_threads = 2});
    client_rt.block_on([&]() -> rt::awaitable<void> {
        auto ep = co_await Endpoint::builder().relay_mode(RelayMode::disabled()).port_mapper(nullptr).bind();
        if (!ep) std::exit(1);
        NodeAddr to(server->node_id(), std::nullopt, {SocketAddr::v4({10, 9, 0, 1}, server_port)});
        auto conn = co_await ep->connect(to, std::string(kAlpn));
        if (!conn) {
            fmt::print(stderr, "connect: {}\n", conn.error().to_string());
            std::exit(1);
        }
        auto streams = co_await conn->open_bi();
        auto& [send, recv] = *streams;
        if (!co_await until_echo(send, recv, Clock::now())) {
            fmt::print(stderr, "link change: no echo before any change\n");
            std::exit(1);
        }
        int host = 2;
        const auto change_address = [&] {
            const int next = host + 1;
            const auto t0 = Clock::now();
            lab->sh(c, fmt::format("ip addr add 10.9.0.{}/24 dev {} && ip addr del 10.9.0.{}/24 dev {}", next, client_if, host,
                                   client_if));
            host = next;
            return t0;
        };
        for (int r = 0; r < runs; ++r) {
            // The node keeps its connection: the socket notices the change,
            // rebinds and finds the path again.
            const auto t0 = change_address();
            const auto recovered = co_await until_echo(send, recv, t0);
            if (recovered) {
                out.recovery_ms.push_back(*recovered * 1000);
            } else {
                out.unrecovered = true;  // the connection is gone: this is the last run
            }
            // A plain QUIC connection has to be made again.
            const auto t1 = change_address();
            bench::BareEndpoint bare(rt::Handle::current(), transport, kAlpn,
                                     boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 0));
            std::vector<std::string> alpns{std::string(kAlpn)};
            auto attempt = bare.quic->connect(bare.tls.make_client_config(std::move(alpns), false, transport),
                                              bare_server->socket->local_addr(),
                                              encode_server_name(bare_server->key.public_key()));
            if (!attempt) {
                fmt::print(stderr, "plain QUIC connect failed\n");
                std::exit(1);
            }
            auto fresh = co_await attempt->handshake();
            if (!fresh) {
                fmt::print(stderr, "plain QUIC connect failed\n");
                std::exit(1);
            }
            auto plain = co_await fresh->open_bi();
            auto& [psend, precv] = *plain;
            const auto first = co_await until_echo(psend, precv, t1);
            if (first) out.fresh_ms.push_back(*first * 1000);
            fresh->close(0, "");
            bare.quic->close_all(0, "");
            co_await bare.quic->wait_idle();
            // The node's connection follows this change too before the next run.
            if (out.unrecovered || !co_await until_echo(send, recv, Clock::now())) {
                out.unrecovered = true;
                break;
            }
        }
        conn->close(0, "");
        co_await ep->close();
    });
    server_rt->block_on([&]() -> rt::awaitable<void> {
        bare_serving.abort();
        bare_server->quic->close_all(0, "");
        co_await router->shutdown();
    });
    bare_server.reset();
    return out;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 10, peers = 50, runs = 3;
    bool fixed_steps = false;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const auto next = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (a == "--serve-peers") return run_peers(std::stoi(next()));
        if (a == "--minutes") minutes = std::stoi(next());
        else if (a == "--peers") peers = std::stoi(next());
        else if (a == "--runs") runs = std::stoi(next());
        else if (a == "--only") only = next();
        else if (a == "--fixed-steps") fixed_steps = true;
        else {
            fmt::print(stderr, "usage: magicsock_bench [--minutes M] [--peers N] [--runs N] [--only idle|relink] [--fixed-steps]\n");
            return 2;
        }
    }
    double load[3] = {};
    getloadavg(load, 3);
    fmt::print("magicsock_bench (load average {:.2f} {:.2f} {:.2f})\n\n", load[0], load[1], load[2]);
    std::optional<Idle> quiet;
    if (only.empty() || only == "idle") quiet = idle(argv[0], peers, minutes, fixed_steps);
    Relink moved;
    if (only.empty() || only == "relink") moved = relink(runs);

    fmt::print("{:<62} {:>14} {:>12}\n", "measure", "value", "target");
    if (quiet) {
        fmt::print("{:<62} {:>13.4f}% {:>12}\n",
                   fmt::format("idle node, {} min of its clock, {} peers: CPU of one core", minutes, peers),
                   100.0 * quiet->cpu_seconds / quiet->simulated_seconds, "< 0.1%");
        fmt::print("{:<62} {:>12.0f} B {:>12}\n", "  heap grown per known node", quiet->heap_per_node, "< 4096 B");
        fmt::print("{:<62} {:>12.0f} B {:>12}\n", "    of which right after the nodes were added", quiet->heap_per_node_added, "");
        fmt::print("{:<62} {:>12.1f} ms {:>12}\n", "  CPU time in all", quiet->cpu_seconds * 1000, "");
        fmt::print("{:<62} {:>14}\n", "  keep-alives sent (one per peer and second)", quiet->keep_alives);
        fmt::print("{:<62} {:>14}\n", "  clock steps (each a pause of 1 ms per 100 ms)", quiet->steps);
        fmt::print("{:<62} {:>14}\n", "  disco pings sent / pongs received",
                   fmt::format("{} / {}", quiet->pings, quiet->pongs));
        fmt::print("{:<62} {:>14}\n", "  call-me-maybes sent", quiet->call_me_maybes);
        fmt::print("{:<62} {:>14}\n", "  heartbeats / address updates / network reports",
                   fmt::format("{} / {} / {}", quiet->heartbeats, quiet->updates, quiet->reports));
        fmt::print("{:<62} {:>14}\n", "  peers on a direct path at the end", fmt::format("{}/{}", quiet->direct_paths, peers));
    }
    std::string ratio = "not measured";
    if (moved.unrecovered) {
        fmt::print("{:<62} {:>14} {:>12}\n", "link change to echo again, magic socket", "> 60 s", "< new conn.");
        ratio = "none (no recovery within 60 s)";
    } else if (!moved.recovery_ms.empty()) {
        const double recovery = median(moved.recovery_ms);
        fmt::print("{:<62} {:>11.1f} ms {:>12}\n", fmt::format("link change to echo again, magic socket (median of {})", runs),
                   recovery, "< new conn.");
        if (!moved.fresh_ms.empty()) ratio = fmt::format("{:.2f}", recovery / median(moved.fresh_ms));
    }
    if (!moved.fresh_ms.empty()) {
        fmt::print("{:<62} {:>11.1f} ms {:>12}\n", "link change to first echo, new plain QUIC connection",
                   median(moved.fresh_ms), "");
    }
    fmt::print("\nrecovery after a link change as a ratio to a new plain QUIC connection: {}\n", ratio);
    return 0;
}
