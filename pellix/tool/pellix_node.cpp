// pellix-node: one node per process, to try two nodes on one machine.
//
//   pellix-node serve [--bind IP:PORT] [--alpn ALPN] [--x509] [--verbose]
//       prints "node-id <64 hex digits>" and "addr <ip:port>", then echoes
//       every stream under ALPN until interrupted (SIGINT or SIGTERM)
//   pellix-node connect <node-id> [<ip:port>] [--alpn ALPN] [--x509] [--bytes N] [--verbose]
//       connects (without an address, the node is found through discovery),
//       sends N bytes (default 1 MiB) on one stream, checks the echo and
//       prints "ok <bytes> bytes in <ms> ms"
//
// Both publish their addresses and look nodes up with the default discovery
// set-up; for tests, --pkarr-relay URL and --dns-origin NAME replace its
// record server and origin domain, and --dns-server IP:PORT its name server.
//
// Exit code 0 on success, 1 on a failure (its text on standard error), 2 on
// bad arguments.
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pellix/base/log.hpp"
#include "pellix/discovery/dns.hpp"
#include "pellix/discovery/pkarr.hpp"
#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "platform/runtime/runtime.hpp"

namespace {

namespace rt = selvras::rt;
using namespace pellix;

// The protocol name both modes use unless --alpn gives another; serve and connect must agree on it
// for the router to hand the connection to Echo.
constexpr std::string_view kDefaultAlpn = "/pellix-node/echo/0";

// Set only by the signal handler and polled by serve's main thread; sig_atomic_t is the type a
// handler may write.
volatile std::sig_atomic_t stop_requested = 0;
void on_signal(int) { stop_requested = 1; }

struct Options {
    std::string mode;
    std::vector<std::string> positional;
    std::string alpn{kDefaultAlpn};
    std::optional<SocketAddr> bind;
    bool x509 = false;
    bool verbose = false;
    // 1 << 20 = 1048576 bytes unless --bytes is given.
    uint64_t bytes = 1 << 20;
    std::optional<std::string> pkarr_relay;
    std::optional<std::string> dns_origin;
    std::optional<SocketAddr> dns_server;
};

int usage() {
    std::fputs("usage: pellix-node serve [--bind IP:PORT] [--alpn ALPN] [--x509] [--verbose]\n"
               "       pellix-node connect <node-id> [<ip:port>] [--alpn ALPN] [--x509] [--bytes N] [--verbose]\n"
               "       (both: [--pkarr-relay URL] [--dns-origin NAME] [--dns-server IP:PORT])\n",
               stderr);
    return 2;
}

// Returns nullopt for a missing mode, a flag without its value, an unparsable address or URL, or
// an unknown --flag; main turns that into the usage text and exit code 2. The mode itself is
// checked later, in main.
std::optional<Options> parse(int argc, char** argv) {
    if (argc < 2) {
        return std::nullopt;
    }
    Options o;
    o.mode = argv[1];
    for (int i = 2; i < argc; ++i) {
        const std::string_view a = argv[i];
        // Consumes the next argument as the flag's value by advancing i, so the outer loop skips
        // it.
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= argc) {
                return std::nullopt;
            }
            return std::string(argv[++i]);
        };
        if (a == "--alpn") {
            auto v = value();
            if (!v) return std::nullopt;
            o.alpn = *v;
        } else if (a == "--bind") {
            auto v = value();
            if (!v || !(o.bind = SocketAddr::parse(*v))) return std::nullopt;
        } else if (a == "--bytes") {
            auto v = value();
            if (!v) return std::nullopt;
            o.bytes = std::stoull(*v);
        } else if (a == "--pkarr-relay") {
            if (!(o.pkarr_relay = value()) || !boost::urls::parse_uri(*o.pkarr_relay)) return std::nullopt;
        } else if (a == "--dns-origin") {
            if (!(o.dns_origin = value())) return std::nullopt;
        } else if (a == "--dns-server") {
            auto v = value();
            if (!v || !(o.dns_server = SocketAddr::parse(*v))) return std::nullopt;
        } else if (a == "--x509") {
            o.x509 = true;
        } else if (a == "--verbose") {
            o.verbose = true;
        } else if (a.starts_with("--")) {
            return std::nullopt;
        } else {
            // Anything not starting with -- is positional, wherever it appears among the flags.
            o.positional.emplace_back(a);
        }
    }
    return o;
}

// Only lower-case digits are accepted, so upper-case hex fails here. Each pair of characters makes
// one byte, high nibble first, so "a7" becomes 0xA7. The 32 bytes must also pass
// PublicKey::from_bytes.
std::optional<NodeId> parse_node_id(std::string_view hex) {
    if (hex.size() != 64) {
        return std::nullopt;
    }
    std::array<uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned v = 0;
        for (std::size_t k = 0; k < 2; ++k) {
            const char c = hex[2 * i + k];
            v <<= 4;
            if (c >= '0' && c <= '9') v |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') v |= static_cast<unsigned>(c - 'a' + 10);
            else return std::nullopt;
        }
        bytes[i] = static_cast<uint8_t>(v);
    }
    auto key = PublicKey::from_bytes(bytes);
    if (!key) {
        return std::nullopt;
    }
    return *key;
}

class Echo final : public ProtocolHandler {
public:
    std::string debug_string() const override { return "Echo"; }
    rt::awaitable<std::expected<void, Error>> accept(Connection conn) override {
        for (;;) {
            // Loops over every bidirectional stream the peer opens; a failed accept ends the
            // connection's handling as success.
            auto streams = co_await conn.accept_bi();
            if (!streams) {
                co_return std::expected<void, Error>();
            }
            auto& [send, recv] = *streams;
            for (;;) {
                auto chunk = co_await recv.read(1 << 20);
                if (!chunk) {
                    co_return std::unexpected(Error(chunk.error().to_string()));
                }
                // An empty chunk is the end of the stream: finish the echo and wait for the next
                // stream.
                if (!*chunk) {
                    break;
                }
                auto w = co_await send.write_all(**chunk);
                if (!w) {
                    co_return std::unexpected(Error(w.error().to_string()));
                }
            }
            send.finish();
        }
    }
    rt::awaitable<void> shutdown() override { co_return; }
};

// Each step takes the builder and hands it on (a builder assigned from
// itself would lose its lists).
Builder with_discovery(Builder b, const Options& o) {
    if (!o.pkarr_relay && !o.dns_origin) {
        return std::move(b).add_default_discovery();
    }
    // Giving either flag replaces the default set with a publisher and a DNS lookup; the flag not
    // given keeps its default value.
    const auto url = o.pkarr_relay.value_or(default_pkarr_relay_url());
    const auto origin = o.dns_origin.value_or(default_dns_origin());
    return std::move(b)
        .discovery([url](const SecretKey& key) { return std::make_shared<PkarrPublisher>(key, boost::urls::url(url)); })
        .discovery([origin](const SecretKey&) { return std::make_shared<DnsDiscovery>(origin); });
}

Builder builder_for(const Options& o) {
    // With relays disabled, a peer must be reached at a direct address, either given or
    // discovered.
    Builder b = with_discovery(Endpoint::builder().relay_mode(RelayMode::disabled()), o);
    if (o.dns_server) {
        DnsResolverOptions resolver;
        // The resolver asks only the one name server given, which lets a test point lookups at its
        // own server.
        resolver.name_servers = {{o.dns_server->to_endpoint().address(), o.dns_server->port()}};
        b = Builder(std::move(b).dns_resolver(DnsResolver(resolver)));
    }
    if (o.bind) {
        b = Builder(std::move(b).bind_addr_v4(*o.bind));
    }
    if (o.x509) {
        b = Builder(std::move(b).tls_auth(TlsAuthentication::X509));
    }
    return b;
}

int serve(const Options& o) {
    // Two worker threads run the endpoint while the main thread waits for a signal outside the
    // runtime.
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    auto started = runtime.block_on([&]() -> rt::awaitable<std::expected<std::pair<Endpoint, Router>, Error>> {
        auto ep = co_await builder_for(o).bind();
        if (!ep) {
            co_return std::unexpected(ep.error());
        }
        // Incoming connections that negotiate o.alpn go to one shared Echo handler.
        auto router = Router::builder(*ep).accept(o.alpn, std::make_shared<Echo>()).spawn();
        co_return std::make_pair(*ep, std::move(router));
    });
    if (!started) {
        fmt::print(stderr, "pellix-node: {:#}\n", started.error());
        return 1;
    }
    auto& [ep, router] = *started;
    // These line formats are what pellix_node_test reads from the pipe.
    fmt::print("node-id {}\n", ep.node_id().display_hex());
    for (const auto& a : ep.bound_sockets()) {
        fmt::print("addr {}\n", a.to_string());
    }
    // Standard output is fully buffered when it is a pipe, so without this flush a reader would
    // wait for lines that stay in the buffer until exit.
    std::fflush(stdout);
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    // The handler only sets the flag; this loop notices it within about 100 ms.
    while (!stop_requested) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Shutting the router down before returning lets the process exit with 0 after SIGINT or
    // SIGTERM.
    runtime.block_on([&]() -> rt::awaitable<void> { co_await router.shutdown(); });
    return 0;
}

int connect(const Options& o) {
    if (o.positional.empty() || o.positional.size() > 2) {
        return usage();
    }
    auto id = parse_node_id(o.positional[0]);
    // With two positional arguments the second must parse as ip:port; with one, the address stays
    // empty and discovery has to find the node.
    auto addr = o.positional.size() == 2 ? SocketAddr::parse(o.positional[1]) : std::optional<SocketAddr>();
    if (!id || (o.positional.size() == 2 && !addr)) {
        std::fputs("pellix-node: a node id is 64 lower-case hex digits, an address ip:port\n", stderr);
        return 2;
    }
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    auto outcome = runtime.block_on([&]() -> rt::awaitable<std::expected<double, std::string>> {
        auto ep = co_await builder_for(o).bind();
        if (!ep) {
            co_return std::unexpected(ep.error().chain());
        }
        // The target carries the id and, when given, one direct address.
        NodeAddr target(*id);
        if (addr) {
            target.direct_addresses.insert(*addr);
        }
        // Timing starts before connect, so the reported milliseconds include connection set-up,
        // not only the transfer.
        const auto start = std::chrono::steady_clock::now();
        auto conn = co_await ep->connect(target, o.alpn);
        if (!conn) {
            co_await ep->close();
            co_return std::unexpected(conn.error().to_string());
        }
        auto streams = co_await conn->open_bi();
        if (!streams) {
            co_return std::unexpected(streams.error().to_string());
        }
        auto& [send, recv] = *streams;
        // The writer runs as its own task so that the echo is read while it is still being sent.
        // Writing everything before reading could leave both sides waiting once unread echo data
        // fills the stream's buffers.
        auto writer = rt::spawn([&]() -> rt::awaitable<bool> {
            std::vector<uint8_t> block(64 * 1024);
            for (uint64_t sent = 0; sent < o.bytes;) {
                const auto n = static_cast<std::size_t>(std::min<uint64_t>(block.size(), o.bytes - sent));
                for (std::size_t i = 0; i < n; ++i) {
                    // Byte i is (i * 131) mod 256; for example, offset 2 gives 262 - 256 = 6. The
                    // reader below checks the same formula.
                    block[i] = static_cast<uint8_t>((sent + i) * 131);
                }
                auto w = co_await send.write_all(std::span<const uint8_t>(block).first(n));
                if (!w) co_return false;
                sent += n;
            }
            // Finishing tells Echo the stream is complete, which makes it finish its side and ends
            // the read loop below.
            co_return send.finish().has_value();
        });
        uint64_t received = 0;
        bool intact = true;
        for (;;) {
            auto chunk = co_await recv.read(1 << 20);
            if (!chunk) {
                co_return std::unexpected(chunk.error().to_string());
            }
            if (!*chunk) break;
            for (uint8_t b : **chunk) {
                // Once one byte differs, intact stays false, but counting continues so the error
                // can report how many bytes came back.
                intact = intact && b == static_cast<uint8_t>(received * 131);
                ++received;
            }
        }
        // Joining before leaving the coroutine keeps send and o, captured by reference, alive
        // while the writer uses them. A failed join or a false result counts as a failure.
        auto wrote = co_await writer.join();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        conn->close(0, "");
        co_await ep->close();
        // Success needs a clean write, every byte matching and exactly o.bytes back; a short echo
        // with correct bytes still fails.
        if (!wrote || !*wrote || !intact || received != o.bytes) {
            co_return std::unexpected(fmt::format("echo differs: {} of {} bytes back", received, o.bytes));
        }
        co_return ms;
    });
    if (!outcome) {
        fmt::print(stderr, "pellix-node: {}\n", outcome.error());
        return 1;
    }
    fmt::print("ok {} bytes in {:.1f} ms\n", o.bytes, *outcome);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    auto options = parse(argc, argv);
    if (!options) {
        return usage();
    }
    // With --verbose every log record goes to standard error as level, target and text; without it
    // no sink is set here.
    if (options->verbose) {
        log::set_sink([](log::Level level, std::string_view target, std::string_view text) {
            fmt::print(stderr, "{} {} {}\n", log::to_string(level), target, text);
        });
    }
    if (options->mode == "serve") {
        return serve(*options);
    }
    if (options->mode == "connect") {
        return connect(*options);
    }
    // An unknown mode prints the usage and exits with 2.
    return usage();
}
