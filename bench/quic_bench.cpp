// QUIC throughput, cost and handshakes: one stream carrying --size bytes from
// memory to memory over loopback between two of our endpoints, beside
// Debian's ngtcp2 example server and client (same library, same TLS)
// carrying a file of the same size, and iperf3 over TCP as the ceiling; then
// full handshakes per second on one worker thread and the memory of an idle
// connection.
//
// The machine may be shared, so wall-clock speed alone is noisy: each row
// also shows the CPU time (user + system, both ends together) spent per GiB
// carried, from getrusage for our endpoints (both in this process) and from
// wait4 for the peers' processes. With --runs N the transfers alternate N
// times and each figure is the median. The last line is our throughput's
// ratio to the ngtcp2 examples.
//
//   quic_bench [--size BYTES] [--runs N] [--handshakes N] [--idle N]
//              [--only ours|examples|tcp|handshakes|idle]
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/peer_runs.hpp"
#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_group.hpp"

namespace {

namespace rt = selvras::rt;
namespace fs = std::filesystem;
using namespace pellix;
using namespace bench;

constexpr std::string_view kAlpn = "/pellix-bench/0";

class Sink final : public ProtocolHandler {
public:
    std::string debug_string() const override { return "Sink"; }
    rt::awaitable<std::expected<void, Error>> accept(Connection conn) override {
        for (;;) {
            auto streams = co_await conn.accept_bi();
            if (!streams) {
                co_return std::expected<void, Error>();
            }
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

// One stream of `size` bytes from a client endpoint to a server endpoint in
// this process; the cost covers the transfer only (both ends).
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
        std::vector<uint8_t> block(256 * 1024, 0x5a);
        const double cpu0 = self_cpu();
        const auto start = Clock::now();
        auto streams = co_await conn->open_bi();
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
        Cost cost{std::chrono::duration<double>(Clock::now() - start).count(), self_cpu() - cpu0};
        uint64_t received = 0;
        for (int i = 0; i < 8; ++i) received |= uint64_t{answer[static_cast<std::size_t>(i)]} << (8 * i);
        if (received != size) {
            fmt::print(stderr, "the server counted {} bytes of {}\n", received, size);
            std::exit(1);
        }
        conn->close(0, "");
        co_await router.shutdown();
        co_await client.close();
        co_return cost;
    });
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
                       "[--only ours|examples|tcp|handshakes|idle]\n",
                       stderr);
            return 2;
        }
    }
    auto wanted = [&](std::string_view part) { return only.empty() || only == part; };
    const double load_before = load_average();
    const auto dir = fs::temp_directory_path() / fmt::format("quic-bench-{}", getpid());
    fs::create_directories(dir);
    auto files = wanted("examples") ? prepare_examples(dir) : ExampleFiles{dir, false};
    if (files.ok) {
        std::ofstream(dir / "htdocs" / "blob", std::ios::binary).close();
        fs::resize_file(dir / "htdocs" / "blob", size);  // sparse: read back as zeros from memory
    }
    Row us, examples, tcp;
    for (int r = 0; r < runs; ++r) {
        if (wanted("ours")) us.add(ours(size), size);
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
    fmt::print("{:<44} {:>10} {:>12}\n", fmt::format("one stream, {} MiB over loopback, {} run(s)", size >> 20, runs),
               "MB/s", "CPU s/GiB");
    if (wanted("ours")) {
        fmt::print("{:<44} {:>10} {:>12}\n", "pellix (ngtcp2 + GnuTLS, raw keys)", cell(us, false), cell(us, true));
    }
    if (wanted("examples")) {
        fmt::print("{:<44} {:>10} {:>12}\n", "ngtcp2 examples (gtlsserver/gtlsclient)", cell(examples, false),
                   cell(examples, true));
    }
    if (wanted("tcp")) {
        fmt::print("{:<44} {:>10} {:>12}\n", "iperf3 over TCP (ceiling)", cell(tcp, false), cell(tcp, true));
    }
    if (wanted("handshakes")) {
        const auto inner = handshakes(hs);
        fmt::print("{:<44} {:>10.0f}\n", "full handshakes/s, both ends on one thread", hs / inner.wall);
        fmt::print("{:<44} {:>10.0f}\n", "full handshakes per CPU-second (both ends)", hs / inner.cpu);
    }
    if (wanted("idle")) {
        fmt::print("{:<44} {:>10.0f}\n", "KiB per idle connection", idle_memory(idle) / 1024);
    }
    fmt::print("load average {:.0f} before, {:.0f} after, on {} logical processors\n", load_before, load_average(),
               std::thread::hardware_concurrency());
    if (!us.empty() && !examples.empty()) {
        fmt::print("CPU per GiB relative to the ngtcp2 examples: {:.2f}x\n", us.cpu() / examples.cpu());
        fmt::print("throughput ratio to the ngtcp2 examples: {:.2f}x\n", us.rate() / examples.rate());
    } else {
        fmt::print("throughput ratio to the ngtcp2 examples: n/a\n");
    }
    return 0;
}
