/*
 * Exercises the endpoint end to end on loopback. Each test runs on a two-thread runtime, binds
 * endpoints with relays disabled, serves an Echo handler through a Router, and dials it by direct
 * address or through discovery. Shared helpers build endpoints (bind_local, serve), derive
 * dialable addresses (addr_of) and push patterned payloads through a stream and back
 * (echo_round_trip). The handlers count accepts and shutdowns, so tests can check router and close
 * behaviour. Tests cover raw-key and X.509 identities, handshake refusals, ALPN choice, connect
 * errors, close order, connection and stream limits, session resumption, key logging and handler
 * faults.
 */
#include "pellix/endpoint/endpoint.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "pellix/base/log.hpp"
#include "pellix/endpoint/router.hpp"
#include "pellix/quic/crypto.hpp"
#include "pellix/testing/log_capture.hpp"
#include "pellix/testing/memory_discovery.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;

constexpr std::string_view kAlpn = "/pellix-test/1";

// ASSERT_* for coroutines: records the failure and leaves the coroutine.
void assertion_failed(const char* what) { ADD_FAILURE() << "failed: " << what; }
// The do/while(0) wrapper makes the macro act as one statement even after an unbraced if; the bare
// co_return fits only coroutines returning void.
#define CO_ASSERT(cond)                 \
    do {                                \
        if (!(cond)) {                  \
            assertion_failed(#cond);    \
            co_return;                  \
        }                               \
    } while (0)

// Relays are disabled and both address families bind to loopback port 0, so the OS picks free
// ports and no traffic leaves the host.
rt::awaitable<Endpoint> bind_local(Builder builder = Endpoint::builder()) {
    auto ep = co_await std::move(builder)
                  .relay_mode(RelayMode::disabled())
                  .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                  .bind_addr_v6(*SocketAddr::parse("[::1]:0"))
                  .bind();
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().chain());
    co_return std::move(*ep);
}

// Only IPv4 bound sockets are advertised, giving the dialler one loopback path with the real ports
// the OS picked.
NodeAddr addr_of(const Endpoint& ep) {
    NodeAddr addr(ep.node_id());
    for (const auto& a : ep.bound_sockets()) {
        if (a.is_v4()) {
            addr.direct_addresses.insert(a);
        }
    }
    return addr;
}

// Echoes every bidirectional stream until the peer closes the connection.
class Echo final : public ProtocolHandler {
public:
    std::string debug_string() const override { return "Echo"; }
    // Counts the connection first, then records the peer id when the certificate yields one; the
    // mutex guards peers because the test body reads it from another task.
    rt::awaitable<std::expected<void, Error>> accept(Connection conn) override {
        accepted.fetch_add(1);
        if (auto id = conn.remote_node_id()) {
            std::lock_guard lock(mutex);
            peers.push_back(*id);
        }
        for (;;) {
            // A failed accept ends the loop with success, which is how a closed connection ends
            // the handler.
            auto streams = co_await conn.accept_bi();
            if (!streams) {
                co_return std::expected<void, Error>();
            }
            auto& [send, recv] = *streams;
            // Reads the whole stream, up to 64 MiB, before echoing, so the peer must finish its
            // sending side first.
            auto data = co_await recv.read_to_end(64 << 20);
            if (!data) {
                co_return std::unexpected(Error(data.error().to_string()));
            }
            auto written = co_await send.write_all(*data);
            if (!written) {
                co_return std::unexpected(Error(written.error().to_string()));
            }
            send.finish();
            // Waits until the peer has acknowledged or stopped the stream before accepting the
            // next one.
            co_await send.stopped_or_acked();
        }
    }
    rt::awaitable<void> shutdown() override {
        shutdowns.fetch_add(1);
        co_return;
    }
    std::atomic<int> accepted{0};
    std::atomic<int> shutdowns{0};
    std::mutex mutex;
    std::vector<NodeId> peers;
};

// Opens one stream, writes everything, finishes, then reads to the end. On failure it records the
// error and returns an empty vector, which the caller's comparison then reports.
rt::awaitable<std::vector<uint8_t>> echo_round_trip(const Connection& conn, std::vector<uint8_t> payload) {
    auto streams = co_await conn.open_bi();
    EXPECT_TRUE(streams.has_value());
    auto& [send, recv] = *streams;
    auto w = co_await send.write_all(payload);
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().to_string());
    send.finish();
    auto back = co_await recv.read_to_end(64 << 20);
    EXPECT_TRUE(back.has_value()) << (back ? "" : back.error().to_string());
    co_return back ? std::move(*back) : std::vector<uint8_t>{};
}

std::vector<uint8_t> pattern(std::size_t n) {
    std::vector<uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // The i>>9 term shifts the byte cycle every 512 bytes so long payloads do not repeat every
        // 256: i=256 gives 1792, byte 0 like i=0, but i=512 gives 3584+1, byte 1.
        v[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    }
    return v;
}

class EndpointTest : public ::testing::Test {
protected:
    // PELLIX_TEST_LOG=1 prints the diagnostic events of a run.
    void SetUp() override {
        // Any value of the variable enables the sink, which is installed again for each test.
        if (std::getenv("PELLIX_TEST_LOG") != nullptr) {
            log::set_sink([](log::Level level, std::string_view target, std::string_view text) {
                // Milliseconds of the steady clock modulo 100000, printed as five digits, which is
                // enough to order events within one run.
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::steady_clock::now().time_since_epoch())
                                    .count() %
                                100000;
                fmt::print(stderr, "{:05} {} {} {}\n", ms, log::to_string(level), target, text);
            });
        }
    }

    // Two worker threads let client and server coroutines run in parallel.
    rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 2});
};

TEST_F(EndpointTest, TwoNodesExchangeStreamsWithRawKeys) {
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto server = co_await bind_local();
        auto echo = std::make_shared<Echo>();
        // The router binds the Echo handler to kAlpn and accepts on the server endpoint.
        auto router = Router::builder(server).accept(std::string(kAlpn), echo).spawn();
        auto client = co_await bind_local();

        auto conn = co_await client.connect(addr_of(server), std::string(kAlpn));
        EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().to_string());
        if (!conn) co_return;
        EXPECT_EQ(conn->alpn(), kAlpn);
        EXPECT_EQ(conn->remote_node_id(), server.node_id());
        EXPECT_EQ(conn->peer_certificate_type(), quic::CertificateType::RawPublicKey);
        // Sizes run from empty to 3 MiB, each on a new stream of the same connection, which is why
        // the accept count below stays at 1.
        for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{5000}, std::size_t{3} << 20}) {
            auto payload = pattern(size);
            auto back = co_await echo_round_trip(*conn, payload);
            EXPECT_EQ(back, payload) << size;
        }
        EXPECT_EQ(echo->accepted.load(), 1);
        {
            std::lock_guard lock(echo->mutex);
            EXPECT_EQ(echo->peers, std::vector<NodeId>{client.node_id()});
        }
        conn->close(0, "");
        // The router's shutdown closes the server endpoint and calls the handler's shutdown once,
        // as the two checks after it assert.
        co_await router.shutdown();
        EXPECT_TRUE(server.is_closed());
        EXPECT_EQ(echo->shutdowns.load(), 1);
        co_await client.close();
    });
}


using pellix::testing::LogCapture;

struct Served {
    Endpoint endpoint;
    std::shared_ptr<Echo> echo;
    Router router;
};

// Every ALPN maps to the same Echo instance, so its counters cover all of the protocols.
rt::awaitable<Served> serve(Builder builder, std::vector<std::string> alpns) {
    auto ep = co_await bind_local(std::move(builder));
    auto echo = std::make_shared<Echo>();
    auto rb = Router::builder(ep);
    for (auto& alpn : alpns) {
        rb.accept(alpn, echo);
    }
    auto router = std::move(rb).spawn();
    co_return Served{ep, echo, std::move(router)};
}

// The default-argument form of a coroutine with a braced list does not
// compile with g++ 12, hence the overloads.
rt::awaitable<Served> serve(Builder builder) {
    std::vector<std::string> alpns;
    alpns.emplace_back(kAlpn);
    return serve(std::move(builder), std::move(alpns));
}
rt::awaitable<Served> serve() { return serve(Endpoint::builder()); }

// Dials around Endpoint::connect with a TLS identity built from a fresh P-256 key instead of the
// node key, so the certificate is well-formed but matches no node id. The server address is added
// first so its mapped address can be dialled directly, as connect would.
rt::awaitable<std::expected<quic::Connection, quic::ConnectionError>> ecdsa_attempt(const Endpoint& client,
                                                                                   const Endpoint& server) {
    auto ecdsa = quic::generate_p256_key();
    quic::TlsIdentity identity;
    identity.type = quic::CertificateType::RawPublicKey;
    identity.certificate = ecdsa->public_key_spki;
    identity.private_key_pkcs8 = ecdsa->private_key_pkcs8;
    auto context = quic::TlsContext::create(identity, std::make_shared<NodeVerifier>(TlsAuthentication::RawPublicKey));
    EXPECT_TRUE(context.has_value());
    quic::ClientConfig config;
    config.tls = *context;
    config.alpns.push_back(std::string(kAlpn));
    config.transport = std::make_shared<quic::TransportConfig>();
    EXPECT_TRUE(client.add_node_addr(addr_of(server)).has_value());
    const auto server_mapped = client.magic_sock().get_mapping_addr(server.node_id())->socket_addr();
    auto attempt = client.magic_sock().endpoint().connect(config, server_mapped, encode_server_name(server.node_id()));
    EXPECT_TRUE(attempt.has_value());
    co_return co_await attempt->handshake();
}

TEST_F(EndpointTest, HandshakesThatMustFail) {
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto server = co_await serve();
        auto client = co_await bind_local();

        // The server reached under another node's id: its key does not match.
        // (Through `connect`, such a server never answers at all: the disco
        // pings are sealed for the other id, so it cannot open them.)
        {
            EXPECT_TRUE(client.add_node_addr(addr_of(server.endpoint)).has_value());
            const auto mapped = client.magic_sock().get_mapping_addr(server.endpoint.node_id())->socket_addr();
            const auto& config = client.static_config();
            std::vector<std::string> alpns{std::string(kAlpn)};
            // The client config is built by hand so the server name is encoded from a freshly
            // generated key while the packets still reach the real server.
            auto attempt = client.magic_sock().endpoint().connect(
                config.tls_config.make_client_config(std::move(alpns), false, config.transport_config), mapped,
                encode_server_name(SecretKey::generate().public_key()));
            CO_ASSERT(attempt.has_value());
            auto r = co_await attempt->handshake();
            EXPECT_FALSE(r.has_value());
            if (!r) {
                EXPECT_TRUE(r.error().to_string().find("UnknownIssuer") != std::string::npos) << r.error().to_string();
            }
        }

        // A peer that only speaks X.509 certificates.
        auto x509_client = co_await bind_local(Endpoint::builder().tls_auth(TlsAuthentication::X509));
        // An X.509-only client against the default raw-key server is refused during the handshake,
        // and the QUIC error carries a TLS alert.
        auto x = co_await x509_client.connect(addr_of(server.endpoint), std::string(kAlpn));
        EXPECT_FALSE(x.has_value());
        if (!x) {
            EXPECT_EQ(x.error().kind, ConnectError::Kind::Handshake);
            if (!x.error().connection) co_return;
            EXPECT_TRUE(x.error().connection->tls_alert().has_value()) << x.error().to_string();
        }

        // A raw ECDSA key, which signs its handshake correctly but names no node.
        // The client's side of a TLS 1.3 handshake ends before the server has
        // checked its certificate: the refusal arrives as the connection's end.
        auto done = co_await ecdsa_attempt(client, server.endpoint);
        quic::ConnectionError refusal;
        // The client may finish its handshake and see the close afterwards, or fail outright; both
        // outcomes are folded into one error to check.
        if (done) {
            refusal = co_await done->closed();
        } else {
            refusal = done.error();
        }
        EXPECT_EQ(refusal.kind, quic::ConnectionError::Kind::ConnectionClosed) << refusal.to_string();
        EXPECT_TRUE(refusal.tls_alert() == std::optional<uint8_t>(42)) << refusal.to_string();  // bad_certificate
        // None of the refused attempts ever reached a handler.
        EXPECT_EQ(server.echo->accepted.load(), 0);

        co_await server.router.shutdown();
        co_await client.close();
        co_await x509_client.close();
    });
}

TEST_F(EndpointTest, X509NodeCertificatesBothWays) {
    runtime.block_on([&]() -> rt::awaitable<void> {
        // With X.509 on both sides, the certificate type, the node id and the echo are all checked
        // over that identity path too.
        auto server = co_await serve(Endpoint::builder().tls_auth(TlsAuthentication::X509));
        auto client = co_await bind_local(Endpoint::builder().tls_auth(TlsAuthentication::X509));
        auto conn = co_await client.connect(addr_of(server.endpoint), std::string(kAlpn));
        EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().to_string());
        if (conn) {
            EXPECT_EQ(conn->peer_certificate_type(), quic::CertificateType::X509);
            EXPECT_EQ(conn->remote_node_id(), server.endpoint.node_id());
            EXPECT_EQ(co_await echo_round_trip(*conn, pattern(100000)), pattern(100000));
            std::lock_guard lock(server.echo->mutex);
            EXPECT_EQ(server.echo->peers, std::vector<NodeId>{client.node_id()});
        }
        co_await server.router.shutdown();
        co_await client.close();
    });
}

TEST_F(EndpointTest, AlpnSelectionAndRefusal) {
    runtime.block_on([&]() -> rt::awaitable<void> {
        std::vector<std::string> alpns;
        for (const char* a : {"/b", "/a", "/a/longer"}) {
            alpns.emplace_back(a);
        }
        auto server = co_await serve(Endpoint::builder(), std::move(alpns));
        auto client = co_await bind_local();
        const auto addr = addr_of(server.endpoint);

        auto b = co_await client.connect(addr, "/b");
        EXPECT_TRUE(b && b->alpn() == "/b");
        // The server's order wins: "/a" sorts before "/b".
        ConnectOptions options;
        options.additional_alpns.emplace_back("/a");
        auto both = co_await client.connect_with_opts(addr, "/b", std::move(options));
        EXPECT_TRUE(both.has_value());
        if (both) {
            auto conn = co_await both->complete();
            EXPECT_TRUE(conn && conn->alpn() == "/a");
        }
        // /c matches none of the server's protocols, so the handshake fails with an alert.
        auto none = co_await client.connect(addr, "/c");
        EXPECT_FALSE(none.has_value());
        if (!none) {
            CO_ASSERT(none.error().connection.has_value());
            EXPECT_EQ(none.error().connection->tls_alert(), 120) << none.error().to_string();  // no_application_protocol
        }
        co_await server.router.shutdown();
        co_await client.close();
    });
}

TEST_F(EndpointTest, ConnectByIdThroughDiscoveryAndTheErrorsOfConnecting) {
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto lookup = testing::MemoryLookup::create();
        // Both endpoints take a factory from one MemoryLookup, and connecting by id alone must go
        // through it exactly once, as the check below counts.
        auto server = co_await serve(Endpoint::builder().discovery(lookup->builder()));
        auto client = co_await bind_local(Endpoint::builder().discovery(lookup->builder()));
        auto conn = co_await client.connect(NodeAddr(server.endpoint.node_id()), std::string(kAlpn));
        EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().to_string());
        EXPECT_EQ(lookup->lookups(), 1u);
        if (conn) {
            EXPECT_EQ(co_await echo_round_trip(*conn, pattern(1000)), pattern(1000));
        }

        // lonely has no discovery service, so dialling by id alone fails with the full error chain
        // asserted below.
        auto lonely = co_await bind_local();
        auto missing = co_await lonely.connect(NodeAddr(server.endpoint.node_id()), std::string(kAlpn));
        EXPECT_FALSE(missing.has_value());
        if (!missing) {
            EXPECT_EQ(missing.error().kind, ConnectError::Kind::NoAddressingInfo);
            EXPECT_EQ(missing.error().to_string(),
                      fmt::format("No addressing information for NodeId({}), unable to connect: Discovery service "
                                  "required due to missing addressing information: No discovery services configured",
                                  server.endpoint.node_id().short_hex()));
        }
        auto self = co_await client.connect(NodeAddr(client.node_id()), std::string(kAlpn));
        EXPECT_FALSE(self.has_value());
        if (!self) {
            EXPECT_EQ(self.error().kind, ConnectError::Kind::SelfConnect);
            EXPECT_EQ(self.error().to_string(),
                      fmt::format("Connecting to ourself is not supported ({} is the node id of this node)",
                                  client.node_id().short_hex()));
        }
        // Only our own address: nothing is left to add.
        NodeAddr own(server.endpoint.node_id());
        // Gives the server's id only lonely's own direct addresses; add_node_addr prunes them all
        // and refuses the empty result.
        const auto mine = lonely.magic_sock().direct_addresses().get();
        for (const auto& a : *mine) {
            own.direct_addresses.insert(a.addr);
        }
        auto pruned = co_await lonely.connect(own, std::string(kAlpn));
        EXPECT_FALSE(pruned.has_value());
        if (!pruned) {
            EXPECT_EQ(pruned.error().kind, ConnectError::Kind::AddNodeAddr);
            EXPECT_EQ(pruned.error().to_string(),
                      fmt::format("empty addressing info, {} direct addresses have been pruned", own.direct_addresses.size()));
        }
        co_await server.router.shutdown();
        co_await client.close();
        co_await lonely.close();
    });
}

TEST_F(EndpointTest, CloseOrderAndThePeerSeesCodeZero) {
    // Captures log events for the whole block, so the close messages can be checked after the
    // runtime has finished.
    LogCapture logs;
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto server = co_await serve();
        auto client = co_await bind_local();
        auto conn = co_await client.connect(addr_of(server.endpoint), std::string(kAlpn));
        EXPECT_TRUE(conn.has_value());
        if (!conn) co_return;
        // Once the server has the connection too, its close carries code 0.
        EXPECT_EQ(co_await echo_round_trip(*conn, pattern(10)), pattern(10));
        co_await server.router.shutdown();
        EXPECT_TRUE(server.endpoint.is_closed());
        EXPECT_EQ(server.echo->shutdowns.load(), 1);
        auto why = co_await conn->closed();
        EXPECT_EQ(why.kind, quic::ConnectionError::Kind::ApplicationClosed) << why.to_string();
        EXPECT_EQ(why.code, 0u);
        EXPECT_EQ(why.reason, "");
        // A second close of a closed endpoint returns at once.
        co_await server.endpoint.close();
        co_await client.close();
    });
    EXPECT_TRUE(logs.contains("Connections closed"));
    EXPECT_TRUE(logs.contains("magicsock closed"));
    EXPECT_TRUE(logs.contains("Shutting down remaining tasks"));
}

TEST_F(EndpointTest, ClosedConnectionsLeaveNoWatchesBehind) {
    // A peer that connects again and again: each connection is registered
    // with both ends' rtt actors, and the closed ones must not pile up there.
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto server = co_await serve();
        auto client = co_await bind_local();
        // Sixty connections against bounds of 20 and 40 watches, so anything near sixty would show
        // that closed connections are being kept.
        constexpr int kConnections = 60;
        for (int i = 0; i < kConnections; ++i) {
            auto conn = co_await client.connect(addr_of(server.endpoint), std::string(kAlpn));
            EXPECT_TRUE(conn.has_value());
            if (!conn) co_return;
            EXPECT_EQ(co_await echo_round_trip(*conn, pattern(16)), pattern(16));
            conn->close(0, "");
        }
        EXPECT_LE(client.rtt_actor().watch_count(), 20u);
        EXPECT_LT(server.endpoint.rtt_actor().watch_count(), 40u);
        co_await server.router.shutdown();
        co_await client.close();
    });
}

TEST_F(EndpointTest, SessionsResumeUntilTheEndpointIsRebuilt) {
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto server = co_await serve();
        const auto key = SecretKey::generate();
        auto client = co_await bind_local(Endpoint::builder().secret_key(key));
        auto first = co_await client.connect(addr_of(server.endpoint), std::string(kAlpn));
        EXPECT_TRUE(first && !first->session_resumed());
        co_await echo_round_trip(*first, pattern(10));  // the ticket arrives after the handshake
        auto second = co_await client.connect(addr_of(server.endpoint), std::string(kAlpn));
        EXPECT_TRUE(second.has_value());
        EXPECT_TRUE(second && second->session_resumed());
        EXPECT_EQ(second->remote_node_id(), server.endpoint.node_id());
        // The client's first bound address, reused below so the rebuilt endpoint sits where the
        // old one was.
        const auto at = client.bound_sockets().front();
        co_await client.close();

        // On the address it had: the server's path to it stays good.
        auto bound = co_await Endpoint::builder()
                         .secret_key(key)
                         .relay_mode(RelayMode::disabled())
                         .bind_addr_v4(at)
                         .bind_addr_v6(*SocketAddr::parse("[::1]:0"))
                         .bind();
        CO_ASSERT(bound.has_value());
        auto& rebuilt = *bound;
        // Same key and same address, but the new endpoint holds none of the old one's tickets, so
        // the session is not resumed.
        auto third = co_await rebuilt.connect(addr_of(server.endpoint), std::string(kAlpn));
        EXPECT_TRUE(third && !third->session_resumed());
        co_await server.router.shutdown();
        co_await rebuilt.close();
    });
}

TEST_F(EndpointTest, KeyLogFileIsNeverWritten) {
    // The file name carries the process id so concurrent test processes do not collide, and it is
    // removed first so a leftover file cannot fail the check. SSLKEYLOGFILE is set before either
    // endpoint binds with keylog on, so any key logging would target this path.
    const auto path = std::filesystem::temp_directory_path() / ("pellix-keylog-" + std::to_string(::getpid()));
    std::filesystem::remove(path);
    ::setenv("SSLKEYLOGFILE", path.c_str(), 1);
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto server = co_await serve(Endpoint::builder().keylog(true));
        auto client = co_await bind_local(Endpoint::builder().keylog(true));
        auto conn = co_await client.connect(addr_of(server.endpoint), std::string(kAlpn));
        EXPECT_TRUE(conn.has_value());
        co_await server.router.shutdown();
        co_await client.close();
    });
    ::unsetenv("SSLKEYLOGFILE");
    // Passes when the file is absent or empty.
    EXPECT_FALSE(std::filesystem::exists(path) && std::filesystem::file_size(path) > 0);
    std::filesystem::remove(path);
}

TEST_F(EndpointTest, ConnectionsBeyondTheLimitAreRefused) {
    runtime.block_on([&]() -> rt::awaitable<void> {
        // The server allows at most two connections and two handshakes, so the third connect must
        // be refused.
        auto server = co_await serve(Endpoint::builder().limits({.max_connections = 2, .max_handshakes = 2}));
        auto client = co_await bind_local();
        std::vector<Connection> kept;
        for (int i = 0; i < 2; ++i) {
            auto conn = co_await client.connect(addr_of(server.endpoint), std::string(kAlpn));
            EXPECT_TRUE(conn.has_value());
            if (conn) kept.push_back(std::move(*conn));
        }
        auto refused = co_await client.connect(addr_of(server.endpoint), std::string(kAlpn));
        EXPECT_FALSE(refused.has_value());
        if (!refused) {
            CO_ASSERT(refused.error().connection.has_value());
            EXPECT_EQ(refused.error().connection->kind, quic::ConnectionError::Kind::ConnectionClosed);
            EXPECT_EQ(refused.error().connection->code, 0x2u);  // CONNECTION_REFUSED
        }
        // Room again once one is gone.
        kept.front().close(0, "");
        kept.erase(kept.begin());
        const auto& quic = server.endpoint.magic_sock().endpoint();
        // Polls up to 200 times at 50 ms, ten seconds in all, until the server counts fewer than
        // two connections.
        for (int i = 0; i < 200 && quic.connection_count() >= 2; ++i) {
            co_await rt::sleep(50ms);  // until its closing period is over
        }
        auto again = co_await client.connect(addr_of(server.endpoint), std::string(kAlpn));
        EXPECT_TRUE(again.has_value()) << (again ? "" : again.error().to_string());
        co_await server.router.shutdown();
        co_await client.close();
    });
}

// The peer's stream limit bounds the streams open at once, not those of a
// connection's life: each closed stream makes room for another.
TEST_F(EndpointTest, ClosedStreamsMakeRoomUnderThePeersStreamLimit) {
    runtime.block_on([&]() -> rt::awaitable<void> {
        quic::TransportConfig transport;
        transport.max_concurrent_bidi_streams = 2;
        auto server = co_await serve(Endpoint::builder().transport_config(transport));
        auto client = co_await bind_local();
        auto conn = co_await client.connect(addr_of(server.endpoint), std::string(kAlpn));
        CO_ASSERT(conn.has_value());
        // Six sequential round trips against a limit of two open streams. Each round trip is
        // bounded by 10 s, so a stuck stream fails the test instead of hanging it.
        for (std::size_t i = 0; i < 3 * transport.max_concurrent_bidi_streams; ++i) {
            auto payload = pattern(100 + i);
            auto back = co_await rt::timeout(10s, echo_round_trip(*conn, payload));
            CO_ASSERT(back.has_value());
            EXPECT_EQ(*back, payload) << i;
        }
        conn->close(0, "");
        co_await server.router.shutdown();
        co_await client.close();
    });
}

// Throws out of its first accept; serves the others.
class Faulty final : public ProtocolHandler {
public:
    std::string debug_string() const override { return "Faulty"; }
    rt::awaitable<std::expected<void, Error>> accept(Connection conn) override {
        // fetch_add returns the previous count, so only the first call, which sees 0, throws;
        // later calls are delegated to the embedded Echo.
        if (calls.fetch_add(1) == 0) {
            throw std::runtime_error("handler fault");
        }
        co_return co_await echo.accept(std::move(conn));
    }
    rt::awaitable<void> shutdown() override { co_return; }
    std::atomic<int> calls{0};
    Echo echo;
};

TEST_F(EndpointTest, AFaultInOneConnectionLeavesTheRouterServing) {
    LogCapture logs;
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto server = co_await bind_local();
        auto handler = std::make_shared<Faulty>();
        auto router = Router::builder(server).accept(std::string(kAlpn), handler).spawn();
        auto client = co_await bind_local();
        auto first = co_await client.connect(addr_of(server), std::string(kAlpn));
        EXPECT_TRUE(first.has_value());
        if (first) {
            // The connection whose handler threw is closed by the application side rather than
            // left open.
            auto why = co_await first->closed();
            EXPECT_EQ(why.kind, quic::ConnectionError::Kind::ApplicationClosed);
        }
        auto second = co_await client.connect(addr_of(server), std::string(kAlpn));
        EXPECT_TRUE(second.has_value());
        if (second) {
            EXPECT_EQ(co_await echo_round_trip(*second, pattern(5000)), pattern(5000));
        }
        // Neither the endpoint nor the router stopped because of the fault, as the second round
        // trip already showed.
        EXPECT_FALSE(server.is_closed());
        EXPECT_FALSE(router.is_finished());
        co_await router.shutdown();
        co_await client.close();
    });
    // The exception's text reaches the log under the task-panicked message.
    EXPECT_TRUE(logs.contains("Task panicked: handler fault"));
}
}  // namespace
}  // namespace pellix
