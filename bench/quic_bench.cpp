// QUIC throughput, cost and handshakes: one stream carrying --size bytes from
// memory to memory over loopback between two of our endpoints, each on its
// magic socket (the way the system runs), and the same between two bare QUIC
// endpoints on plain UDP sockets (the direct-UDP mode: what the magic socket
// costs is the difference), beside Debian's ngtcp2 example server and client
// (same library, same TLS) carrying a file of the same size, and iperf3
// over TCP as the ceiling; then full handshakes per second on one worker
// thread, the memory of an idle connection, the heap allocations per
// datagram of both socket modes, and the time to seal and open one disco
// message.
//
// The machine may be shared, so wall-clock speed alone is noisy: each row
// also shows the CPU time (user + system, both ends together) spent per GiB
// carried, from getrusage for our endpoints (both in this process) and from
// wait4 for the peers' processes. With --runs N the transfers alternate N
// times and each figure is the median. The last line is the magic socket's
// throughput as a ratio to the ngtcp2 examples.
//
//   quic_bench [--size BYTES] [--runs N] [--handshakes N] [--idle N]
//              [--only ours|direct|examples|tcp|handshakes|idle|disco]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bench/bare_quic.hpp"
#include "bench/peer_runs.hpp"
#include "pellix/disco/disco.hpp"
#include "pellix/disco/shared_secret.hpp"
#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "pellix/magicsock/core.hpp"
#include "platform/net/udp_socket.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_group.hpp"
#include "platform/runtime/waker.hpp"

// Every heap allocation of the process is counted, to tell the allocations
// per datagram of each socket mode.
namespace {
std::atomic<uint64_t> allocations{0};
}
void* operator new(std::size_t n) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace rt = selvras::rt;
namespace fs = std::filesystem;
using namespace pellix;
using namespace bench;

constexpr std::string_view kAlpn = "/pellix-bench/0";

// Counts what arrives on each stream and answers with the count (eight
// bytes, least significant first), until the connection ends.
rt::awaitable<void> sink_streams(quic::Connection conn) {
    for (;;) {
        auto streams = co_await conn.accept_bi();
        if (!streams) co_return;
        auto& [send, recv] = *streams;
        uint64_t total = 0;
        for (;;) {
            auto chunk = co_await recv.read(1 << 20);
            if (!chunk || !*chunk) break;
            total += (*chunk)->size();
        }
        std::array<uint8_t, 8> answer{};
        for (int i = 0; i < 8; ++i) answer[static_cast<std::size_t>(i)] = static_cast<uint8_t>(total >> (8 * i));
        co_await send.write_all(answer);
        send.finish();
    }
}

// The sink as our endpoints' protocol handler.
class Sink final : public ProtocolHandler {
public:
    std::string debug_string() const override { return "Sink"; }
    rt::awaitable<std::expected<void, Error>> accept(Connection conn) override {
        co_await sink_streams(std::move(conn));
        co_return std::expected<void, Error>();
    }
    rt::awaitable<void> shutdown() override { co_return; }
};

rt::awaitable<Endpoint> bind_loopback() {
    auto ep = co_await Endpoint::builder()
                  .relay_mode(RelayMode::disabled())
                  .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                  .bind_addr_v6(*SocketAddr::parse("[::1]:0"))
                  .bind();
    if (!ep) {
        fmt::print(stderr, "bind failed: {:#}\n", ep.error());
        std::exit(1);
    }
    co_return std::move(*ep);
}

NodeAddr addr_of(const Endpoint& ep) {
    NodeAddr addr(ep.node_id());
    addr.direct_addresses.insert(ep.bound_sockets().front());
    return addr;
}

// Sends `size` bytes on one stream of `conn` and waits for the peer's count;
// the cost covers the transfer only (both ends, this process).
rt::awaitable<Cost> send_stream(quic::Connection& conn, uint64_t size) {
    std::vector<uint8_t> block(256 * 1024, 0x5a);
    const double cpu0 = self_cpu();
    const uint64_t allocs0 = allocations.load();
    const auto start = Clock::now();
    auto streams = co_await conn.open_bi();
    auto& [send, recv] = *streams;
    for (uint64_t sent = 0; sent < size;) {
        const auto n = static_cast<std::size_t>(std::min<uint64_t>(block.size(), size - sent));
        auto w = co_await send.write_all(std::span<const uint8_t>(block).first(n));
        if (!w) {
            fmt::print(stderr, "write failed: {}\n", w.error().to_string());
            std::exit(1);
        }
        sent += n;
    }
    send.finish();
    std::array<uint8_t, 8> answer{};
    co_await recv.read_exact(answer);
    Cost cost{std::chrono::duration<double>(Clock::now() - start).count(), self_cpu() - cpu0,
              allocations.load() - allocs0, 0};
    uint64_t received = 0;
    for (int i = 0; i < 8; ++i) received |= uint64_t{answer[static_cast<std::size_t>(i)]} << (8 * i);
    if (received != size) {
        fmt::print(stderr, "the server counted {} bytes of {}\n", received, size);
        std::exit(1);
    }
    co_return cost;
}

// Two endpoints on their magic sockets, the way the system runs.
Cost ours(uint64_t size) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 4});
    return runtime.block_on([&]() -> rt::awaitable<Cost> {
        auto server = co_await bind_loopback();
        auto router = Router::builder(server).accept(std::string(kAlpn), std::make_shared<Sink>()).spawn();
        auto client = co_await bind_loopback();
        auto conn = co_await client.connect(addr_of(server), std::string(kAlpn));
        if (!conn) {
            fmt::print(stderr, "connect failed: {}\n", conn.error().to_string());
            std::exit(1);
        }
        auto received = [&] {
            return client.metrics().magicsock->recv_datagrams.load() + server.metrics().magicsock->recv_datagrams.load();
        };
        const uint64_t datagrams0 = received();
        auto cost = co_await send_stream(*conn, size);
        cost.datagrams = received() - datagrams0;
        conn->close(0, "");
        co_await router.shutdown();
        co_await client.close();
        co_return cost;
    });
}

// The same transfer between two bare QUIC endpoints on plain UDP sockets.
Cost direct(uint64_t size) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 4});
    return runtime.block_on([&]() -> rt::awaitable<Cost> {
        quic::TransportConfig settings;
        settings.keep_alive_interval = std::chrono::seconds(1);
        auto transport = std::make_shared<const quic::TransportConfig>(settings);
        BareEndpoint server(rt::Handle::current(), transport, kAlpn), client(rt::Handle::current(), transport, kAlpn);
        auto serving = rt::spawn([&]() -> rt::awaitable<void> {
            auto incoming = co_await server.quic->accept();
            if (!incoming) co_return;
            auto conn = co_await std::move(*incoming).accept().handshake();
            if (conn) co_await sink_streams(std::move(*conn));
        });
        std::vector<std::string> alpns{std::string(kAlpn)};
        auto attempt = client.quic->connect(client.tls.make_client_config(std::move(alpns), false, transport),
                                            server.socket->local_addr(), encode_server_name(server.key.public_key()));
        if (!attempt) {
            fmt::print(stderr, "direct connect failed: {}\n", attempt.error());
            std::exit(1);
        }
        auto conn = co_await attempt->handshake();
        if (!conn) {
            fmt::print(stderr, "direct connect failed\n");
            std::exit(1);
        }
        auto received = [&] { return client.socket->datagrams.load() + server.socket->datagrams.load(); };
        const uint64_t datagrams0 = received();
        auto cost = co_await send_stream(*conn, size);
        cost.datagrams = received() - datagrams0;
        conn->close(0, "");
        client.quic->close_all(0, "");
        server.quic->close_all(0, "");
        co_await client.quic->wait_idle();
        co_await server.quic->wait_idle();
        serving.abort();
        co_return cost;
    });
}

// Sealing and opening one ping, as the socket does it (through its key cache).
std::pair<double, double> disco_seal_open_ns(int iterations) {
    const auto a = SecretKey::generate(), b = SecretKey::generate();
    const auto own_a = disco::EncryptionKey::from_secret_key(a), own_b = disco::EncryptionKey::from_secret_key(b);
    DiscoSecrets cache_a(16), cache_b(16);
    const auto body = disco::Message(disco::Ping{disco::TransactionId::random(), a.public_key()}).as_bytes();
    std::vector<std::vector<uint8_t>> boxes(static_cast<std::size_t>(iterations), body);
    for (auto& box : boxes) box.reserve(body.size() + 64);
    std::vector<uint8_t> warm = body;
    cache_a.seal(own_a, b.public_key(), warm);
    (void)cache_b.open(own_b, a.public_key(), warm);  // both keys cached, as in a running socket
    auto t0 = Clock::now();
    for (auto& box : boxes) cache_a.seal(own_a, b.public_key(), box);
    auto t1 = Clock::now();
    for (auto& box : boxes) {
        if (!cache_b.open(own_b, a.public_key(), box)) std::exit(1);
    }
    auto t2 = Clock::now();
    auto per = [&](auto d) { return std::chrono::duration<double, std::nano>(d).count() / iterations; };
    return {per(t1 - t0), per(t2 - t1)};
}

// Full handshakes (connect, then close) from 8 concurrent loops, with both
// endpoints on one worker thread. The CPU time counts both ends.
Cost handshakes(int count) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 1});
    return runtime.block_on([&]() -> rt::awaitable<Cost> {
        auto server = co_await bind_loopback();
        auto router = Router::builder(server).accept(std::string(kAlpn), std::make_shared<Sink>()).spawn();
        auto client = co_await bind_loopback();
        const auto target = addr_of(server);
        const int loops = 8;
        int failed = 0;
        const double cpu0 = self_cpu();
        const auto start = Clock::now();
        rt::TaskGroup<void> group;
        for (int l = 0; l < loops; ++l) {
            group.spawn([&, l]() -> rt::awaitable<void> {
                for (int i = l; i < count; i += loops) {
                    auto conn = co_await client.connect(target, std::string(kAlpn));
                    if (conn) {
                        conn->close(0, "");
                    } else {
                        if (failed++ == 0) fmt::print(stderr, "handshake failed: {}\n", conn.error().to_string());
                    }
                }
            });
        }
        for (;;) {
            auto next = co_await group.join_next();
            if (!next) break;
        }
        Cost cost{std::chrono::duration<double>(Clock::now() - start).count(), self_cpu() - cpu0};
        if (failed > 0) {
            fmt::print(stderr, "{} of {} handshakes failed\n", failed, count);
        }
        co_await router.shutdown();
        co_await client.close();
        co_return cost;
    });
}

long rss_bytes() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * sysconf(_SC_PAGESIZE);
}

// Memory of `count` idle connections (both ends in this process), per connection.
double idle_memory(int count) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    return runtime.block_on([&]() -> rt::awaitable<double> {
        auto server = co_await bind_loopback();
        auto router = Router::builder(server).accept(std::string(kAlpn), std::make_shared<Sink>()).spawn();
        auto client = co_await bind_loopback();
        const auto target = addr_of(server);
        std::vector<Connection> conns;
        auto warm = co_await client.connect(target, std::string(kAlpn));
        co_await rt::sleep(std::chrono::milliseconds(200));
        const long before = rss_bytes();
        for (int i = 0; i < count; ++i) {
            auto conn = co_await client.connect(target, std::string(kAlpn));
            if (conn) conns.push_back(std::move(*conn));
        }
        co_await rt::sleep(std::chrono::milliseconds(500));
        const long after = rss_bytes();
        conns.clear();
        co_await router.shutdown();
        co_await client.close();
        // Both ends of each connection live here: half is one connection's.
        co_return static_cast<double>(after - before) / count / 2;
    });
}

// The examples' files with a sparse "blob" of `size` bytes (read back as
// zeros from memory).
ExampleFiles prepare_examples(uint64_t size, const fs::path& dir) {
    auto files = bench::prepare_examples(dir);
    if (files.ok) {
        { std::ofstream f(dir / "htdocs" / "blob", std::ios::binary); }
        fs::resize_file(dir / "htdocs" / "blob", size);
    }
    return files;
}

std::optional<Cost> iperf3(uint64_t size) {
    if (!have("iperf3")) {
        return std::nullopt;
    }
    const auto port = std::to_string(free_port());
    Child server({"iperf3", "-s", "-1", "-p", port});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto start = Clock::now();
    Child client({"iperf3", "-c", "127.0.0.1", "-p", port, "-n", std::to_string(size)});
    const int rc = client.wait();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    server.wait();
    if (rc != 0) {
        return std::nullopt;
    }
    return Cost{wall, client.cpu() + server.cpu()};
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t size = 4ull << 30;
    int runs = 1;
    int hs = 2000;
    int idle = 500;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view a = argv[i];
        if (a == "--size") size = std::stoull(argv[i + 1]);
        else if (a == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
        else if (a == "--handshakes") hs = std::stoi(argv[i + 1]);
        else if (a == "--idle") idle = std::stoi(argv[i + 1]);
        else if (a == "--only") only = argv[i + 1];
        else {
            std::fputs("usage: quic_bench [--size BYTES] [--runs N] [--handshakes N] [--idle N] "
                       "[--only ours|direct|examples|tcp|handshakes|idle|disco]\n",
                       stderr);
            return 2;
        }
    }
    auto wanted = [&](std::string_view part) { return only.empty() || only == part; };
    const double load_before = load_average();
    const auto dir = fs::temp_directory_path() / fmt::format("quic-bench-{}", getpid());
    fs::create_directories(dir);
    const auto files = wanted("examples") ? prepare_examples(size, dir) : ExampleFiles{dir, false};
    Row us, bare, examples, tcp;
    for (int r = 0; r < runs; ++r) {
        if (wanted("ours")) us.add(ours(size), size);
        if (wanted("direct")) bare.add(direct(size), size);
        if (auto c = ngtcp2_examples(files)) examples.add(*c, size);
        if (wanted("tcp")) {
            if (auto c = iperf3(size)) tcp.add(*c, size);
        }
    }
    fs::remove_all(dir);

    auto cell = [](const Row& row, bool cpu) {
        if (row.empty()) return std::string("n/a");
        return cpu ? fmt::format("{:.2f}", row.cpu()) : fmt::format("{:.0f}", row.rate() / 1e6);
    };
    auto allocs = [](const Row& row) {
        return row.empty() ? std::string("") : fmt::format("{:.3f}", row.allocations_per_datagram());
    };
    fmt::print("{:<48} {:>10} {:>12} {:>14}\n", fmt::format("one stream, {} MiB over loopback, {} run(s)", size >> 20, runs),
               "MB/s", "CPU s/GiB", "allocs/dgram");
    if (wanted("ours")) {
        fmt::print("{:<48} {:>10} {:>12} {:>14}\n", "pellix on the magic socket (UDP path)", cell(us, false),
                   cell(us, true), allocs(us));
    }
    if (wanted("direct")) {
        fmt::print("{:<48} {:>10} {:>12} {:>14}\n", "pellix QUIC on plain UDP (direct-UDP mode)", cell(bare, false),
                   cell(bare, true), allocs(bare));
    }
    if (wanted("examples")) {
        fmt::print("{:<48} {:>10} {:>12}\n", "ngtcp2 examples (gtlsserver/gtlsclient)", cell(examples, false),
                   cell(examples, true));
    }
    if (wanted("tcp")) {
        fmt::print("{:<48} {:>10} {:>12}\n", "iperf3 over TCP (ceiling)", cell(tcp, false), cell(tcp, true));
    }
    if (wanted("handshakes")) {
        const auto inner = handshakes(hs);
        fmt::print("{:<48} {:>10.0f}\n", "full handshakes/s, both ends on one thread", hs / inner.wall);
        fmt::print("{:<48} {:>10.0f}\n", "full handshakes per CPU-second (both ends)", hs / inner.cpu);
    }
    if (wanted("idle")) {
        fmt::print("{:<48} {:>10.0f}\n", "KiB per idle connection", idle_memory(idle) / 1024);
    }
    if (wanted("disco")) {
        const auto [seal, open] = disco_seal_open_ns(200'000);
        fmt::print("{:<48} {:>10.0f}\n", "disco ping sealed (ns, key cached)", seal);
        fmt::print("{:<48} {:>10.0f}\n", "disco ping opened (ns, key cached)", open);
    }
    fmt::print("load average {:.0f} before, {:.0f} after, on {} logical processors\n", load_before, load_average(),
               std::thread::hardware_concurrency());
    if (!us.empty() && !bare.empty()) {
        fmt::print("magic socket throughput relative to plain UDP: {:.2f}x\n", us.rate() / bare.rate());
    }
    if (!us.empty() && !examples.empty()) {
        fmt::print("CPU per GiB relative to the ngtcp2 examples: {:.2f}x\n", us.cpu() / examples.cpu());
        fmt::print("magic socket throughput ratio to the ngtcp2 examples: {:.2f}x\n", us.rate() / examples.rate());
    } else {
        fmt::print("magic socket throughput ratio to the ngtcp2 examples: n/a\n");
    }
    return 0;
}
