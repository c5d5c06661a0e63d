// QUIC throughput and handshakes: one stream carrying --size bytes from
// memory to memory over loopback between two of our endpoints, beside
// Debian's ngtcp2 example server and client (same library, same TLS)
// carrying a file of the same size, and iperf3 over TCP as the ceiling;
// then full handshakes per second on one worker thread and the memory of an
// idle connection. The last line is our throughput's ratio to the ngtcp2
// examples.
//
//   quic_bench [--size BYTES] [--handshakes N] [--idle N]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_group.hpp"

namespace {

namespace rt = selvras::rt;
namespace fs = std::filesystem;
using namespace pellix;
using Clock = std::chrono::steady_clock;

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

double ours(uint64_t size) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 4});
    return runtime.block_on([&]() -> rt::awaitable<double> {
        auto server = co_await bind_loopback();
        auto router = Router::builder(server).accept(std::string(kAlpn), std::make_shared<Sink>()).spawn();
        auto client = co_await bind_loopback();
        auto conn = co_await client.connect(addr_of(server), std::string(kAlpn));
        if (!conn) {
            fmt::print(stderr, "connect failed: {}\n", conn.error().to_string());
            std::exit(1);
        }
        std::vector<uint8_t> block(256 * 1024, 0x5a);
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
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        conn->close(0, "");
        co_await router.shutdown();
        co_await client.close();
        co_return static_cast<double>(size) / seconds;
    });
}

// Full handshakes (connect, then close) from 8 concurrent loops, with both
// endpoints on one worker thread.
double handshakes(int count) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 1});
    return runtime.block_on([&]() -> rt::awaitable<double> {
        auto server = co_await bind_loopback();
        auto router = Router::builder(server).accept(std::string(kAlpn), std::make_shared<Sink>()).spawn();
        auto client = co_await bind_loopback();
        const auto target = addr_of(server);
        const int loops = 8;
        const auto start = Clock::now();
        rt::TaskGroup<void> group;
        for (int l = 0; l < loops; ++l) {
            group.spawn([&, l]() -> rt::awaitable<void> {
                for (int i = l; i < count; i += loops) {
                    auto conn = co_await client.connect(target, std::string(kAlpn));
                    if (conn) conn->close(0, "");
                }
            });
        }
        for (;;) {
            auto next = co_await group.join_next();
            if (!next) break;
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
        co_await router.shutdown();
        co_await client.close();
        co_return count / seconds;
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

std::string run_capture(const std::string& command) {
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

bool have(const char* program) {
    return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

uint16_t some_port(int offset) { return static_cast<uint16_t>(20000 + (getpid() % 20000) + offset); }

std::optional<double> ngtcp2_examples(uint64_t size, const fs::path& dir) {
    if (!have("gtlsserver") || !have("gtlsclient") || !have("openssl")) {
        return std::nullopt;
    }
    fs::create_directories(dir / "htdocs");
    {
        std::ofstream f(dir / "htdocs" / "blob", std::ios::binary);
    }
    fs::resize_file(dir / "htdocs" / "blob", size);  // sparse: read back as zeros from memory
    std::system(fmt::format("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout {0}/key.pem "
                            "-out {0}/cert.pem -subj /CN=localhost -days 1 > /dev/null 2>&1",
                            dir.string())
                    .c_str());
    const auto port = some_port(1);
    std::system(fmt::format("gtlsserver -q -d {0}/htdocs 127.0.0.1 {1} {0}/key.pem {0}/cert.pem > /dev/null 2>&1 & "
                            "echo $! > {0}/server.pid",
                            dir.string(), port)
                    .c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto start = Clock::now();
    const int rc = std::system(fmt::format("gtlsclient -q --exit-on-all-streams-close 127.0.0.1 {} "
                                           "https://localhost/blob > /dev/null 2>&1",
                                           port)
                                   .c_str());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::system(fmt::format("kill $(cat {}/server.pid) 2>/dev/null", dir.string()).c_str());
    if (rc != 0) {
        return std::nullopt;
    }
    return static_cast<double>(size) / seconds;
}

std::optional<double> iperf3(uint64_t size) {
    if (!have("iperf3")) {
        return std::nullopt;
    }
    const auto port = some_port(2);
    std::system(fmt::format("iperf3 -s -1 -p {} > /dev/null 2>&1 &", port).c_str());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto out = run_capture(fmt::format("iperf3 -c 127.0.0.1 -p {} -n {} -f m 2>&1", port, size));
    const auto receiver = out.rfind("receiver");
    if (receiver == std::string::npos) return std::nullopt;
    const auto line_start = out.rfind('\n', receiver);
    const auto mbits = out.find("Mbits/sec", line_start);
    if (mbits == std::string::npos) return std::nullopt;
    const auto num_end = out.rfind(' ', mbits - 1);
    const auto num_start = out.rfind(' ', num_end - 1);
    return std::stod(out.substr(num_start + 1, num_end - num_start - 1)) * 1e6 / 8;
}

}  // namespace

int main(int argc, char** argv) {
    uint64_t size = 4ull << 30;
    int hs = 2000;
    int idle = 500;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view a = argv[i];
        if (a == "--size") size = std::stoull(argv[i + 1]);
        else if (a == "--handshakes") hs = std::stoi(argv[i + 1]);
        else if (a == "--idle") idle = std::stoi(argv[i + 1]);
        else {
            std::fputs("usage: quic_bench [--size BYTES] [--handshakes N] [--idle N]\n", stderr);
            return 2;
        }
    }
    const auto dir = fs::temp_directory_path() / fmt::format("quic-bench-{}", getpid());
    fs::create_directories(dir);
    auto mb = [](double bytes_per_s) { return bytes_per_s / 1e6; };
    const double our_rate = ours(size);
    const auto peer_rate = ngtcp2_examples(size, dir);
    const auto tcp_rate = iperf3(size);
    fs::remove_all(dir);
    fmt::print("{:<42} {:>12}\n", fmt::format("one stream, {} MiB over loopback", size >> 20), "MB/s");
    fmt::print("{:<42} {:>12.0f}\n", "pellix (ngtcp2 + GnuTLS, raw keys)", mb(our_rate));
    fmt::print("{:<42} {:>12}\n", "ngtcp2 examples (gtlsserver/gtlsclient)",
               peer_rate ? fmt::format("{:.0f}", mb(*peer_rate)) : "n/a");
    fmt::print("{:<42} {:>12}\n", "iperf3 over TCP (ceiling)", tcp_rate ? fmt::format("{:.0f}", mb(*tcp_rate)) : "n/a");
    const double hs_rate = handshakes(hs);
    fmt::print("{:<42} {:>12.0f}\n", "full handshakes/s on one worker thread", hs_rate);
    fmt::print("{:<42} {:>12.0f}\n", "KiB per idle connection", idle_memory(idle) / 1024);
    if (peer_rate) {
        fmt::print("throughput ratio to the ngtcp2 examples: {:.2f}x\n", our_rate / *peer_rate);
    } else {
        fmt::print("throughput ratio to the ngtcp2 examples: n/a (examples not installed)\n");
    }
    return 0;
}
