// The network report against three loopback relays in a private network
// namespace: time to a first (full) report and to an incremental one, and the
// CPU each takes, beside coturn's turnutils_stunclient making one binding
// request per relay in sequence. The program re-runs itself under
// `unshare --net`, so nothing leaves the namespace's loopback.
//
// Headline (last line): the full report's time over the sequential STUN
// requests' time plus the report's fixed wait (the abort after twice the
// slowest relay's latency).
//
// An incremental report waits once the slowest latency where a full one
// waits twice, after the same first round of answers: with equal latencies
// it takes at least two thirds of a full one, and on loopback the work both
// share (sockets, interface list, tasks) is most of either.
#include <sys/resource.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "pellix-relay/clock_timeout.hpp"
#include "pellix/netreport/net_report.hpp"
#include "pellix/netreport/testing/stun_server.hpp"

namespace rt = selvras::rt;
using namespace pellix;
using namespace pellix::netreport;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 5;
constexpr uint16_t kStunPorts[] = {3478, 3479, 3480};

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](timeval t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

double children_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    auto ms = [](timeval t) { return double(t.tv_sec) * 1e3 + double(t.tv_usec) / 1e3; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

RelayMap relays() {
    std::vector<RelayNode> nodes;
    for (int i = 0; i < 3; ++i) {
        nodes.push_back(RelayNode{*RelayUrl::parse(fmt::format("https://127.0.0.1:{}/", 4431 + i)), false, kStunPorts[i], std::nullopt});
    }
    return RelayMap::from_nodes(nodes);
}

struct Timed {
    double ms = 0;
    double cpu = 0;
    double fixed_ms = 0;  // twice the slowest latency (the abort wait of a full report), or once
};

}  // namespace

int main(int argc, char** argv) {
    if (std::getenv("SELVRAS_NETREPORT_BENCH_INNER") == nullptr) {
        setenv("SELVRAS_NETREPORT_BENCH_INNER", "1", 1);
        // The report probes IPv4 only where an interface holds an address
        // outside 127/8: one more on the loopback keeps every packet there.
        std::string command = fmt::format(
            "unshare --net -- bash -c 'ip link set lo up && ip addr add 198.18.0.1/32 dev lo && exec \"$0\" \"$@\"' {}",
            argv[0]);
        for (int i = 1; i < argc; ++i) command += fmt::format(" {}", argv[i]);
        return std::system(command.c_str()) == 0 ? 0 : 1;
    }
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);

    std::vector<std::unique_ptr<testing::StunServer>> servers;
    for (uint16_t port : kStunPorts) servers.push_back(std::make_unique<testing::StunServer>(SocketAddr::v4({127, 0, 0, 1}, port)));

    // The peer: one binding request per relay, in sequence, by coturn's client.
    std::vector<double> peer_ms;
    double peer_cpu = 0;
    const bool have_peer = std::system("command -v turnutils_stunclient >/dev/null") == 0;
    for (int run = 0; have_peer && run < kRuns; ++run) {
        const double cpu0 = children_cpu_ms();
        const auto t0 = Clock::now();
        for (uint16_t port : kStunPorts) {
            if (std::system(fmt::format("turnutils_stunclient -p {} 127.0.0.1 >/dev/null 2>&1", port).c_str()) != 0) {
                std::printf("turnutils_stunclient failed\n");
                return 1;
            }
        }
        peer_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        peer_cpu += children_cpu_ms() - cpu0;
    }

    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    auto socket = std::make_shared<testing::NodeSocket>(SocketAddr::v4({127, 0, 0, 1}, 0));
    std::vector<Timed> full, incremental;
    bool ok = true;
    std::string failure;
    runtime.block_on([&]() -> rt::awaitable<void> {
        DnsResolverOptions dns;
        dns.name_servers = {{boost::asio::ip::make_address("127.0.0.1"), 53}};
        for (int run = 0; run < kRuns && ok; ++run) {
            // A fresh client: its first report is a full one, the next incremental.
            NetReportClient client(nullptr, DnsResolver(dns), std::nullopt, std::make_shared<NetReportMetrics>());
            socket->forward_to(client.addr());
            for (bool is_full : {true, false}) {
                Options options = Options{}.with_stun_sock_v4(socket);
                options.icmp_v6 = false;
                const double cpu0 = cpu_ms();
                const auto t0 = Clock::now();
                auto reply = co_await client.request_report(relays(), options);
                rt::SystemClock clock;
                auto answer = co_await clock_timeout(clock, std::chrono::seconds(10), reply->recv());
                const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
                if (!answer || !*answer || !**answer || (***answer)->relay_latency.size() != 3) {
                    failure = !answer ? "no report within 10 s"
                              : !*answer ? "the reply channel closed"
                              : !**answer ? (**answer).error().chain()
                                          : fmt::format("{} relay latencies", (***answer)->relay_latency.size());
                    ok = false;
                    break;
                }
                const Report& report = ****answer;
                const double slowest = std::chrono::duration<double, std::milli>(report.relay_latency.highest()).count();
                (is_full ? full : incremental).push_back({elapsed, cpu_ms() - cpu0, slowest * (is_full ? 2 : 1)});
            }
        }
    });
    if (!ok) {
        std::printf("a report failed: %s\n", failure.c_str());
        return 1;
    }
    auto col = [](const std::vector<Timed>& v, double Timed::*f) {
        std::vector<double> out;
        for (const auto& t : v) out.push_back(t.*f);
        return median(out);
    };
    const double full_ms = col(full, &Timed::ms), inc_ms = col(incremental, &Timed::ms);
    const double fixed = col(full, &Timed::fixed_ms);
    std::printf("netreport_bench: three loopback relays in a private namespace, medians of %d runs\n", kRuns);
    std::printf("load average at the start (shared machine): %s\n", load.c_str());
    std::printf("%-58s %12s %12s\n", "measure", "ms", "CPU ms");
    if (have_peer) {
        std::printf("%-58s %12.3f %12.3f\n", "turnutils_stunclient, one request per relay, in sequence", median(peer_ms),
                    peer_cpu / kRuns);
    }
    std::printf("%-58s %12.3f %12.3f\n", "full report (first of a client)", full_ms, col(full, &Timed::cpu));
    std::printf("%-58s %12.3f %12.3f\n", "  of which its fixed wait (2 x slowest relay latency)", fixed, 0.0);
    std::printf("%-58s %12.3f %12.3f\n", "incremental report (second)", inc_ms, col(incremental, &Timed::cpu));
    std::printf("%-58s %12.2f\n", "incremental / full (target < 0.5)", inc_ms / full_ms);
    if (!have_peer) {
        std::printf("turnutils_stunclient is not installed (Debian's coturn): no ratio\n");
        return 0;
    }
    std::printf("full report / (sequential STUN requests + fixed wait): %.2fx (target <= 1.2x)\n",
                full_ms / (median(peer_ms) + fixed));
    return 0;
}
