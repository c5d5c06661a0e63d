// Two nodes behind two NAT routers in the namespace lab (pellix/testing/
// nat_lab.hpp): the time from the first dial to a direct path once both
// nodes know their addresses, and the throughput of one patterned stream
// (every byte checked) direct through both NATs (endpoint-independent
// mapping) and relayed (router a drops UDP, so the relay over TLS carries
// it), each beside iperf3 over the same namespaces: UDP for the direct
// path, TCP for the relayed one. Medians of NAT_BENCH_RUNS runs (3);
// NAT_BENCH_BYTES per stream (1 GiB); NAT_BENCH_ONLY=direct or =relayed
// runs one half; NAT_BENCH_WARNINGS=1 counts the stack's warnings. Needs
// root and iperf3.
//
// Last line: direct throughput as a ratio to iperf3's UDP on the same path.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pellix/base/log.hpp"
#include "pellix/testing/lab_node.hpp"

namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;
using pellix::ConnectionType;
using pellix::NodeAddr;
using pellix::testing::LabNode;
using pellix::testing::Nat;
using pellix::testing::NatLab;
using Clock = std::chrono::steady_clock;

const std::string kAlpn(pellix::testing::kPatternAlpn);

uint64_t env_or(const char* name, uint64_t fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::strtoull(v, nullptr, 10) : fallback;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// iperf3's port on host b; router b forwards it from its public address.
constexpr uint16_t kIperfPort = 5201;

std::unique_ptr<NatLab> make_lab(Nat router_a) {
    std::string why;
    auto lab = NatLab::create({.router_a = router_a, .router_b = Nat::endpoint_independent}, why);
    if (!lab) {
        std::printf("skipped: %s\n", why.c_str());
        std::exit(0);
    }
    lab->forward_to_host_b(kIperfPort);
    return lab;
}

// Two bound nodes that know their addresses; b checks the pattern.
struct Pair {
    LabNode b, a;
    Pair(NatLab& lab) : b(lab, lab.host_b()), a(lab, lab.host_a()) {
        for (auto* n : {&b, &a}) {
            if (auto bound = n->bind(n == &b); !bound) {
                std::printf("bind failed in %s: %s\n", n->ns().c_str(), bound.error().c_str());
                std::exit(1);
            }
        }
        // Both on the relay too: a dial before the peer is there loses its
        // first call-me-maybe, which is not what this measures.
        if (!b.wait_ready(15s) || !a.wait_ready(15s) || !lab.relay().wait_for_clients(2, 15s)) {
            std::printf("the nodes found no home relay, addresses or relay connection in 15 s\n");
            std::exit(1);
        }
    }
};

// Milliseconds from the dial to Direct, with a small stream carrying it.
double time_to_direct(NatLab& lab) {
    Pair p(lab);
    const auto peer = p.b.endpoint().node_id();
    const auto start = Clock::now();
    auto task = p.a.spawn(pellix::testing::send_pattern(p.a.endpoint(), NodeAddr(peer, lab.relay_url(), {}), kAlpn, 64 << 10));
    while (p.a.conn_type(peer).kind != ConnectionType::Kind::Direct) {
        if (Clock::now() - start > 30s) {
            std::printf("no direct path within 30 s:\n%s", p.a.summary(peer).c_str());
            std::exit(1);
        }
        std::this_thread::sleep_for(1ms);
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    (void)task.join_blocking();
    return ms;
}

// MB/s of one checked stream of `bytes`; a first small stream settles the
// path (Direct where the NATs allow it) before the clock starts.
double stream_rate(NatLab& lab, uint64_t bytes, ConnectionType::Kind want) {
    Pair p(lab);
    const auto peer = p.b.endpoint().node_id();
    const NodeAddr to(peer, lab.relay_url(), {});
    (void)p.a.run(pellix::testing::send_pattern(p.a.endpoint(), to, kAlpn, 64 << 10));
    const auto settle = Clock::now();
    while (p.a.conn_type(peer).kind != want && Clock::now() - settle < 10s) std::this_thread::sleep_for(5ms);
    const auto start = Clock::now();
    auto result = p.a.run(pellix::testing::send_pattern(p.a.endpoint(), to, kAlpn, bytes));
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!result.error.empty() || result.good != bytes) {
        std::printf("the stream failed: %s (%llu of %llu bytes good)\n", result.error.c_str(),
                    static_cast<unsigned long long>(result.good), static_cast<unsigned long long>(bytes));
        std::exit(1);
    }
    if (p.a.conn_type(peer).kind != want) {
        std::printf("warning: the path ended as %s\n", p.a.conn_type(peer).debug_string().c_str());
    }
    return double(bytes) / seconds / 1e6;
}

// iperf3 from host a to host b through both routers: received MB/s.
double iperf3_rate(NatLab& lab, uint64_t bytes, bool udp) {
    constexpr uint16_t kPort = kIperfPort;
    lab.netns().spawn(lab.host_b(), fmt::format("exec iperf3 -s -1 -p {}", kPort));
    lab.netns().wait_for_socket(lab.host_b(), "tcp", fmt::format(":{}", kPort));
    const std::string json = lab.netns().capture(
        lab.host_a(), fmt::format("iperf3 -c 198.51.100.2 -p {} -n {} -J {}", kPort, bytes, udp ? "-u -b 0 -l 1200" : ""));
    auto doc = nlohmann::json::parse(json, nullptr, false);
    const char* total = udp ? "sum" : "sum_received";
    if (doc.is_discarded() || !doc.contains("end") || !doc["end"].contains(total) || !doc["end"][total].is_object()) {
        std::printf("iperf3 (%s) said: %s\n", udp ? "UDP" : "TCP", json.substr(0, 600).c_str());
        return 0;
    }
    const auto& end = doc["end"];
    if (udp) {
        // The receiver's goodput: what was sent less what was lost.
        const auto& sum = end.at("sum");
        const double seconds = sum.value("seconds", 1.0);
        const double lost = sum.value("lost_percent", 0.0);
        return sum.value("bytes", 0.0) * (1 - lost / 100) / seconds / 1e6;
    }
    return end.at("sum_received").value("bits_per_second", 0.0) / 8 / 1e6;
}

}  // namespace

int main() {
    if (std::system("command -v iperf3 >/dev/null 2>&1") != 0) {
        std::printf("skipped: iperf3 is not installed (scripts/setup installs it)\n");
        return 0;
    }
    const uint64_t bytes = env_or("NAT_BENCH_BYTES", 1ull << 30);
    const int runs = int(std::max<uint64_t>(1, env_or("NAT_BENCH_RUNS", 3)));
    std::string load;
    std::getline(std::ifstream("/proc/loadavg"), load);

    if (std::getenv("NAT_BENCH_WARNINGS")) {
        // Counts of the stack's warnings (dropped relay datagrams and the like) at the end.
        static std::mutex mutex;
        static std::map<std::string, int> counts;
        pellix::log::set_sink(
            [](pellix::log::Level, std::string_view, std::string_view text) {
                std::lock_guard lock(mutex);
                ++counts[std::string(text.substr(0, 60))];
            },
            pellix::log::Level::warn);
        std::atexit([] {
            for (const auto& [text, n] : counts) std::printf("warning x%d: %s\n", n, text.c_str());
        });
    }
    const char* only_env = std::getenv("NAT_BENCH_ONLY");
    const std::string only = only_env ? only_env : "";
    std::vector<double> direct_ms, direct, relayed, iperf_udp, iperf_tcp;
    if (only != "relayed") {
        auto lab = make_lab(Nat::endpoint_independent);
        for (int i = 0; i < runs; ++i) direct_ms.push_back(time_to_direct(*lab));
        for (int i = 0; i < runs; ++i) direct.push_back(stream_rate(*lab, bytes, ConnectionType::Kind::Direct));
        for (int i = 0; i < runs; ++i) iperf_udp.push_back(iperf3_rate(*lab, bytes, true));
    }
    if (only != "direct") {
        auto lab = make_lab(Nat::udp_dropped);
        for (int i = 0; i < runs; ++i) relayed.push_back(stream_rate(*lab, bytes, ConnectionType::Kind::Relay));
        for (int i = 0; i < runs; ++i) iperf_tcp.push_back(iperf3_rate(*lab, bytes, false));
    }

    std::printf("load average at the start (shared machine): %s\n", load.c_str());
    std::printf("%llu bytes per stream, medians of %d runs\n\n", static_cast<unsigned long long>(bytes), runs);
    std::printf("%-40s %12s %14s %8s %8s\n", "path", "ours MB/s", "iperf3 MB/s", "ratio", "target");
    const double d = median(direct), u = median(iperf_udp), r = median(relayed), t = median(iperf_tcp);
    std::printf("%-40s %12.1f %14.1f %8.2f %8s\n", "direct, two NATs (iperf3 UDP)", d, u, u > 0 ? d / u : 0, ">= 0.5");
    std::printf("%-40s %12.1f %14.1f %8.2f %8s\n", "relayed over TLS (iperf3 TCP, same NAT)", r, t, t > 0 ? r / t : 0,
                ">= 0.3");
    std::printf("\ntime from the first dial to Direct, fresh addresses: median %.0f ms (target 1000 ms); runs:", median(direct_ms));
    for (double ms : direct_ms) std::printf(" %.0f", ms);
    std::printf("\n");
    std::printf("direct throughput / iperf3 UDP: %.2f\n", u > 0 ? d / u : 0);
}
