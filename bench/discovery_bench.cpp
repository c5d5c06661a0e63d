// Address discovery on loopback, beside its peers:
// - 10,000 node-info lookups against the test record server's DNS side, by
//   our resolver (staggered lookups, many in flight) and by `dig -f` reading
//   the same 10,000 names from a file, asking the same server;
// - the time from "connect by node id" to the first echoed byte, through the
//   published record and a DNS lookup, beside connecting with the address
//   given; and how long a fresh node takes to publish its record.
//
//   discovery_bench [--names N] [--runs R]
//
// Medians of R runs (3 by default). The last line is the resolve throughput
// as a ratio to dig -f.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "pellix/base/base32.hpp"
#include "pellix/discovery/dns.hpp"
#include "pellix/discovery/node_info.hpp"
#include "pellix/discovery/pkarr.hpp"
#include "pellix/discovery/testing/record_server.hpp"
#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_group.hpp"

namespace {

namespace rt = selvras::rt;
using namespace pellix;
using Clock = std::chrono::steady_clock;

// The same string is registered by node_builder, accepted by the echo router and asked for in
// first_byte, so server and client meet on it.
constexpr std::string_view kAlpn = "/discovery-bench/0";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Takes the vector by value so sorting leaves the caller's samples in run order. For even sizes it
// picks the upper middle, e.g. {1,2,3,4} gives v[2] = 3; an empty vector gives 0.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// One-minute load average, or 0 when getloadavg does not return exactly one sample.
double load_average() {
    double load[1] = {0};
    return getloadavg(load, 1) == 1 ? load[0] : 0;
}

// Our side: every name looked up, `in_flight` at a time; lookups that fail
// are counted.
double resolve_ours(rt::Runtime& runtime, const DnsResolver& resolver, const std::vector<NodeId>& nodes,
                    const std::string& origin, std::size_t& failures) {
    // Cap on concurrent lookups; the loop below refills a slot each time one finishes.
    constexpr std::size_t in_flight = 64;
    resolver.clear_cache();
    const auto start = Clock::now();
    // The coroutine's failure count lands in the caller's `failures`, and the measured time spans
    // the whole block_on.
    failures = runtime.block_on([&]() -> rt::awaitable<std::size_t> {
        std::size_t next = 0;
        std::size_t failed = 0;
        rt::TaskGroup<bool> group;
        // Takes the next name and advances `next`. The node id is copied into the task, while
        // resolver and origin are referenced, since both outlive block_on.
        auto start_one = [&] {
            const NodeId node = nodes[next++];
            group.spawn([&resolver, node, &origin]() -> rt::awaitable<bool> {
                auto info = co_await lookup_node_staggered(resolver, node, origin);
                // A lookup counts as a success only when it returned node info with at least one
                // direct address.
                co_return info.has_value() && !info->data.direct_addresses().empty();
            });
        };
        while (next < nodes.size() && next < in_flight) start_one();
        // join_next yields until the group is empty. A failure is counted when the joined result
        // holds no value or is false, and each finished task is replaced by the next name.
        while (auto done = co_await group.join_next()) {
            if (!*done || !**done) ++failed;
            if (next < nodes.size()) start_one();
        }
        co_return failed;
    });
    return seconds_since(start);
}

// dig -f: one process, the names one after another; answers counted.
double resolve_dig(const std::string& names_file, uint16_t port, std::size_t& answers) {
    // +tries=1 +time=2 gives one attempt with a two-second wait per name; +noall +answer prints
    // only answer records, so each printed line is one answer.
    const auto command = fmt::format("dig @127.0.0.1 -p {} +tries=1 +time=2 +noall +answer -f {}", port, names_file);
    const auto start = Clock::now();
    FILE* out = popen(command.c_str(), "r");
    answers = 0;
    char line[1024];
    // When popen returns null no line is read, so answers stays 0.
    while (out != nullptr && std::fgets(line, sizeof line, out) != nullptr) {
        // Counts lines, so a name answered with several TXT records adds one per record.
        if (std::string_view(line).find("TXT") != std::string_view::npos) ++answers;
    }
    if (out != nullptr) pclose(out);
    return seconds_since(start);
}

// For each incoming bidirectional stream it reads up to 64 KiB to the end, writes the bytes back
// and finishes the stream. It returns once accept_bi yields no more streams.
class Echo final : public ProtocolHandler {
public:
    std::string debug_string() const override { return "Echo"; }
    rt::awaitable<std::expected<void, Error>> accept(Connection conn) override {
        while (auto streams = co_await conn.accept_bi()) {
            auto& [send, recv] = *streams;
            auto data = co_await recv.read_to_end(1 << 16);
            if (data) {
                (void)co_await send.write_all(*data);
            }
            send.finish();
        }
        co_return std::expected<void, Error>();
    }
    rt::awaitable<void> shutdown() override { co_return; }
};

// Relays are off and the socket binds an ephemeral loopback port, so all traffic stays local. One
// discovery uploads the node's signed record to the server's pkarr URL; the other resolves ids
// under the server's origin. url and origin are captured by value because the builder calls the
// lambdas after this function returns.
Builder node_builder(const testing::RecordServer& server) {
    DnsResolverOptions options;
    options.name_servers = {server.dns_server()};
    const auto url = server.pkarr_url();
    const auto origin = server.origin();
    std::vector<std::string> alpns{std::string(kAlpn)};
    return Endpoint::builder()
        .relay_mode(RelayMode::disabled())
        .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
        .alpns(std::move(alpns))
        .dns_resolver(DnsResolver(options))
        .discovery([url](const SecretKey& key) { return std::make_shared<PkarrPublisher>(key, boost::urls::url(url)); })
        .discovery([origin](const SecretKey&) { return std::make_shared<DnsDiscovery>(origin); });
}

// A fresh node connects (by address or by id alone), sends one byte and
// waits for its echo; seconds from the connect call to the byte.
double first_byte(rt::Runtime& runtime, const testing::RecordServer& server, const NodeAddr& target) {
    return runtime.block_on([&]() -> rt::awaitable<double> {
        // The clock starts only after bind, so the figure is connect plus one echo round trip.
        auto ep = co_await node_builder(server).bind();
        if (!ep) co_return -1;
        const auto start = Clock::now();
        double took = -1;
        auto conn = co_await ep->connect(target, std::string(kAlpn));
        if (conn) {
            if (auto streams = co_await conn->open_bi()) {
                auto& [send, recv] = *streams;
                const uint8_t byte = 7;
                (void)co_await send.write_all(std::span(&byte, 1));
                send.finish();
                auto echo = co_await recv.read(1);
                // Success needs a read that returned non-empty data; otherwise took stays -1.
                if (echo && *echo && !(*echo)->empty()) took = seconds_since(start);
            }
            conn->close(0, "");
        } else {
            fmt::print(stderr, "connect failed: {}\n", conn.error().to_string());
        }
        co_await ep->close();
        co_return took;
    });
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t names = 10'000;
    int runs = 3;
    // Flags are read in pairs. Unknown flags have their value skipped, and a trailing flag without
    // a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string_view a = argv[i];
        if (a == "--names") names = std::stoul(argv[i + 1]);
        if (a == "--runs") runs = std::stoi(argv[i + 1]);
    }
    const double load_before = load_average();
    auto server = testing::RecordServer::start();
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});

    // The records: one signed packet per node, kept by the server.
    std::vector<NodeId> nodes;
    std::vector<SignedPacket> packets;
    const auto names_file = std::filesystem::temp_directory_path() / fmt::format("discovery-bench-{}.txt", getpid());
    {
        std::ofstream out(names_file);
        for (std::size_t i = 0; i < names; ++i) {
            const auto key = SecretKey::generate();
            const NodeInfo info{key.public_key(),
                                NodeData(std::nullopt, {SocketAddr::v4({10, 0, 0, 1}, static_cast<uint16_t>(1 + i % 60000))})};
            packets.push_back(*to_signed_packet(info, key, 30));
            nodes.push_back(key.public_key());
            // One dig -f line per node: the query name followed by type TXT, matching the names
            // the resolver asks.
            out << "_pellix." << z32_encode(key.public_key().as_bytes()) << "." << server->origin() << " TXT\n";
        }
    }
    // All records are on the server before the first lookup of either side.
    server->put_all(packets);

    DnsResolverOptions options;
    options.name_servers = {server->dns_server()};
    const DnsResolver resolver(options);
    std::vector<double> ours, dig;
    std::size_t failures = 0;
    std::size_t dig_answers = 0;
    for (int r = 0; r < runs; ++r) {
        // failures and dig_answers are overwritten each run, so the report shows the last run's
        // counts.
        ours.push_back(resolve_ours(runtime, resolver, nodes, server->origin(), failures));
        dig.push_back(resolve_dig(names_file.string(), server->dns_server().second, dig_answers));
    }
    std::filesystem::remove(names_file);

    // Connecting: A serves and publishes; fresh nodes connect to it.
    std::vector<double> by_addr, by_id, publish;
    std::optional<Endpoint> a;
    std::optional<Router> router;
    for (int r = 0; r < runs; ++r) {
        runtime.block_on([&]() -> rt::awaitable<void> {
            // Publish time runs from before bind until the server's upload counter moves, polled
            // every 200 µs and capped at 10 s.
            const auto before = server->upload_requests();
            const auto start = Clock::now();
            auto ep = co_await node_builder(*server).bind();
            if (!ep) co_return;
            while (server->upload_requests() == before && seconds_since(start) < 10) {
                co_await rt::sleep(std::chrono::microseconds(200));
            }
            publish.push_back(seconds_since(start));
            // The previous run's router is shut down before being replaced, so only the newest A
            // serves.
            if (router) co_await router->shutdown();
            a = *ep;
            router = Router::builder(*ep).accept(std::string(kAlpn), std::make_shared<Echo>()).spawn();
        });
        // Stops only when no run so far has bound A; a later failed bind leaves the previous A and
        // router in place.
        if (!a) break;
        NodeAddr with_addr(a->node_id());
        // with_addr carries A's first bound socket, so no lookup is needed; by_id below carries
        // only the id, so the connect must go through discovery.
        with_addr.direct_addresses.insert(a->bound_sockets().front());
        by_addr.push_back(first_byte(runtime, *server, with_addr));
        by_id.push_back(first_byte(runtime, *server, NodeAddr(a->node_id())));
    }
    if (router) {
        runtime.block_on([&]() -> rt::awaitable<void> { co_await router->shutdown(); });
    }

    // Rate is names over median seconds, e.g. 10,000 names in 0.5 s gives 20,000 lookups/s.
    const double ours_rate = static_cast<double>(names) / median(ours);
    const double dig_rate = static_cast<double>(names) / median(dig);
    fmt::print("{:<52} {:>12} {:>14}\n", fmt::format("{} node-info lookups, loopback, {} run(s)", names, runs),
               "seconds", "lookups/s");
    fmt::print("{:<52} {:>12.3f} {:>14.0f}\n", "pellix (c-ares, staggered, 64 in flight)", median(ours), ours_rate);
    fmt::print("{:<52} {:>12.3f} {:>14.0f}\n", "dig -f (one process, same names, same server)", median(dig), dig_rate);
    fmt::print("  failed lookups (ours, last run): {}; dig answers (last run): {}\n", failures, dig_answers);
    fmt::print("{:<52} {:>12}\n", "connect to first echoed byte, fresh node", "ms");
    fmt::print("{:<52} {:>12.2f}\n", "with the address given", median(by_addr) * 1e3);
    fmt::print("{:<52} {:>12.2f}\n", "by node id (published record, DNS lookup)", median(by_id) * 1e3);
    // The difference of the two medians is the time discovery adds to a connect.
    fmt::print("{:<52} {:>12.2f}\n", "by node id minus with address", (median(by_id) - median(by_addr)) * 1e3);
    fmt::print("{:<52} {:>12.2f}\n", "bind to record uploaded (publish)", median(publish) * 1e3);
    fmt::print("load average {:.0f} before, {:.0f} after, on {} logical processors\n", load_before, load_average(),
               std::thread::hardware_concurrency());
    // Above 1 means our resolver finished the names faster than dig -f.
    fmt::print("resolve throughput ratio to dig -f: {:.2f}x\n", ours_rate / dig_rate);
    return 0;
}
