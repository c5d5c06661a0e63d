#include "pellix-relay/client/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>

#include "pellix-relay/client/tls.hpp"
#include "pellix-relay/testing/connect_proxy.hpp"
#include "pellix-relay/testing/dns_responder.hpp"
#include "pellix-relay/testing/relay_server.hpp"
#include "platform/http/testing/test_certificates.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::relay {
namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;
using pellix::testing::ConnectProxy;
using pellix::testing::DnsResponder;
using pellix::testing::RelayServer;

TlsServerIdentity test_identity() {
    const auto& certs = selvras::http::testing::test_certificates();
    return {certs.server_certificate.string(), certs.server_key.string()};
}

class RelayClientTest : public ::testing::Test {
protected:
    DnsResolver resolver() {
        DnsResolverOptions options;
        options.resolv_conf = "/dev/null";
        options.name_servers = {dns_->server()};
        return DnsResolver(std::move(options));
    }

    ClientBuilder builder(const RelayUrl& url, const SecretKey& key = SecretKey::generate()) {
        return ClientBuilder(url, key, resolver());
    }

    template <class T>
    T run(rt::awaitable<T> task) {
        return runtime_.block_on(std::move(task));
    }

    std::expected<RelayClient, Error> connect(const ClientBuilder& b) { return run(b.connect()); }

    std::optional<std::expected<ReceivedMessage, Error>> next(RelayClient& client) {
        return run(rt::timeout(5s, client.reader.next())).value();
    }

    void send(RelayClient& client, SendMessage message) {
        auto sent = run([&]() -> rt::awaitable<std::expected<void, Error>> {
            auto queued = co_await client.writer.send(std::move(message));
            if (!queued) co_return queued;
            co_return co_await client.writer.flush();
        }());
        ASSERT_TRUE(sent) << sent.error().chain();
    }

    // Two clients exchange a packet and a ping through `url`.
    void exchange(const std::function<ClientBuilder(const SecretKey&)>& make) {
        const SecretKey a_key = SecretKey::generate();
        const SecretKey b_key = SecretKey::generate();
        auto a = connect(make(a_key));
        ASSERT_TRUE(a) << a.error().chain();
        auto b = connect(make(b_key));
        ASSERT_TRUE(b) << b.error().chain();
        // A pong from the server shows each handshake was taken.
        for (auto* client : {&*a, &*b}) {
            send(*client, messages::Ping{{1, 2, 3, 4, 5, 6, 7, 8}});
            auto pong = next(*client);
            ASSERT_TRUE(pong && *pong);
            ASSERT_TRUE(std::holds_alternative<messages::Pong>(**pong));
        }
        send(*a, messages::SendPacket{b_key.public_key(), Bytes(std::vector<uint8_t>{0x02, 0x00, 'h', 'i'})});
        auto got = next(*b);
        ASSERT_TRUE(got && *got) << (got ? got->error().chain() : "end");
        auto* packet = std::get_if<messages::ReceivedPacket>(&**got);
        ASSERT_NE(packet, nullptr);
        EXPECT_EQ(packet->remote_node_id, a_key.public_key());
        EXPECT_EQ(packet->data, Bytes(std::vector<uint8_t>{0x02, 0x00, 'h', 'i'}));
    }

    rt::Runtime runtime_ = rt::Runtime::multi_thread({.worker_threads = 2});
    std::unique_ptr<DnsResponder> dns_ = DnsResponder::start();
};

TEST_F(RelayClientTest, PlainTcpByNameWithTheUpgradeRequestAsSpecified) {
    auto server = RelayServer::start();
    dns_->add(dns::a_record("relay.test", {127, 0, 0, 1}, 60));
    auto url = *RelayUrl::parse(fmt::format("http://relay.test:{}/some/path", server->port()));
    exchange([&](const SecretKey& key) { return builder(url, key); });
    const auto requests = server->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0],
              fmt::format("GET /relay HTTP/1.1\r\nupgrade: pellix relay http\r\nhost: relay.test:{}\r\n\r\n", server->port()));
}

TEST_F(RelayClientTest, TlsTrustsOnlyKnownAuthorities) {
    auto server = RelayServer::start({.tls = test_identity()});
    auto untrusted = connect(builder(server->url()));
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(server->client_count(), 0u);
    add_test_trust_anchor(selvras::http::testing::test_certificates().ca_pem);
    exchange([&](const SecretKey& key) { return builder(server->url(), key); });
}

TEST_F(RelayClientTest, ThroughTheProxy) {
    add_test_trust_anchor(selvras::http::testing::test_certificates().ca_pem);
    auto plain = RelayServer::start();
    auto tls = RelayServer::start({.tls = test_identity()});
    auto proxy = ConnectProxy::start();
    proxy->set_behaviour({.status = 200, .credentials = "user:pa%20ss"});
    auto proxy_url = boost::urls::url(fmt::format("http://user:pa%20ss@127.0.0.1:{}", proxy->port()));
    for (RelayServer* server : {plain.get(), tls.get()}) {
        SCOPED_TRACE(server->url().text());
        exchange([&](const SecretKey& key) { return builder(server->url(), key).proxy_url(proxy_url); });
    }
    const auto requests = proxy->requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0], fmt::format("CONNECT 127.0.0.1:{0} HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: "
                                       "Keep-Alive\r\nProxy-Authorization: Basic dXNlcjpwYSUyMHNz\r\n\r\n",
                                       plain->port()));
}

TEST_F(RelayClientTest, ProxyAnswers) {
    auto server = RelayServer::start();
    auto proxy = ConnectProxy::start();
    auto proxy_url = boost::urls::url(fmt::format("http://127.0.0.1:{}", proxy->port()));
    struct Case {
        unsigned status;
        std::optional<std::string> credentials;
        std::string error;  // empty: connects
    };
    const Case cases[] = {
        {204, {}, ""},
        {200, "user:secret", "Failed to connect to proxy: 407 Proxy Authentication Required"},
        {302, {}, "Failed to connect to proxy: 302 Found"},
        {470, {}, "Failed to connect to proxy: 470 <unknown status code>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        proxy->set_behaviour({.status = c.status, .credentials = c.credentials});
        auto client = connect(builder(server->url()).proxy_url(proxy_url));
        EXPECT_EQ(client ? "" : client.error().chain(), c.error);
    }
    EXPECT_EQ(proxy->requests()[0],
              fmt::format("CONNECT 127.0.0.1:{} HTTP/1.1\r\nHost: 127.0.0.1\r\nProxy-Connection: Keep-Alive\r\n\r\n",
                          server->port()));
}

TEST_F(RelayClientTest, MisbehavingServers) {
    auto server = RelayServer::start();
    server->set_behaviour({.answer_200 = true});
    auto refused = connect(builder(server->url()));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().chain(), "Unexpected status code: expected 101 Switching Protocols, actual: 200 OK");

    // A frame in the same write as the 101 is the connection's first message.
    server->set_behaviour({.frame_with_101 = true});
    auto early = connect(builder(server->url()));
    ASSERT_TRUE(early) << early.error().chain();
    auto first = next(*early);
    ASSERT_TRUE(first && *first);
    EXPECT_TRUE(std::holds_alternative<messages::KeepAlive>(**first));

    // Injected frames arrive as their messages.
    ASSERT_TRUE(server->wait_for_clients(1));
    server->send_to_all(frames::Health{Bytes::copy_of(std::span(reinterpret_cast<const uint8_t*>("busy"), 4))});
    server->send_to_all(frames::Restarting{1500, 0});
    auto health = next(*early);
    ASSERT_TRUE(health && *health);
    EXPECT_EQ(std::get<messages::Health>(**health).problem, "busy");
    auto restarting = next(*early);
    ASSERT_TRUE(restarting && *restarting);
    EXPECT_EQ(debug_string(**restarting), "ServerRestarting { reconnect_in: 1.5s, try_for: 0s }");

    // A server that drops the connection ends the stream.
    server->disconnect_all();
    auto end = next(*early);
    EXPECT_FALSE(end.has_value());

    // After its first pong the server drops the connection.
    server->set_behaviour({.drop_after_first_pong = true});
    auto once = connect(builder(server->url()));
    ASSERT_TRUE(once);
    send(*once, messages::Ping{{9, 9, 9, 9, 9, 9, 9, 9}});
    auto pong = next(*once);
    ASSERT_TRUE(pong && *pong);
    EXPECT_TRUE(std::holds_alternative<messages::Pong>(**pong));
    EXPECT_FALSE(next(*once).has_value());

    // A server that stalls after accepting never completes the connect.
    server->set_behaviour({.stall = true});
    auto stalled = run(rt::timeout(300ms, builder(server->url()).connect()));
    EXPECT_FALSE(stalled.has_value());
}

TEST_F(RelayClientTest, PeerGoneAfterTheSenderOfAPacketLeft) {
    auto server = RelayServer::start();
    const SecretKey a_key = SecretKey::generate();
    const SecretKey b_key = SecretKey::generate();
    auto a = connect(builder(server->url(), a_key));
    auto b = connect(builder(server->url(), b_key));
    ASSERT_TRUE(a && b);
    ASSERT_TRUE(server->wait_for_clients(2));
    // B sent to A: when A leaves, B is told.
    send(*b, messages::SendPacket{a_key.public_key(), Bytes(std::vector<uint8_t>{0, 0})});
    ASSERT_TRUE(next(*a));
    run(a->writer.close());
    auto gone = next(*a);  // a's own stream ends
    EXPECT_FALSE(gone.has_value());
    auto note = next(*b);
    ASSERT_TRUE(note && *note);
    ASSERT_TRUE(std::holds_alternative<messages::NodeGone>(**note));
    EXPECT_EQ(std::get<messages::NodeGone>(**note).node, a_key.public_key());
}

// A TCP stream that keeps a copy of everything written through it.
class RecordingStream final : public ByteStream {
public:
    explicit RecordingStream(std::unique_ptr<ByteStream> inner) : inner_(std::move(inner)) {}
    rt::awaitable<std::expected<std::size_t, Error>> read_some(std::span<uint8_t> into) override {
        return inner_->read_some(into);
    }
    rt::awaitable<std::expected<void, Error>> write_all(std::span<const uint8_t> bytes) override {
        ++writes;
        written.insert(written.end(), bytes.begin(), bytes.end());
        return inner_->write_all(bytes);
    }
    rt::awaitable<std::expected<void, Error>> shutdown() override { return inner_->shutdown(); }
    boost::asio::ip::tcp::endpoint local_endpoint() const override { return inner_->local_endpoint(); }
    boost::asio::ip::tcp::endpoint peer_endpoint() const override { return inner_->peer_endpoint(); }

    int writes = 0;
    std::vector<uint8_t> written;

private:
    std::unique_ptr<ByteStream> inner_;
};

// The number of TLS records in `bytes` (5-byte headers: type, version, length).
std::size_t count_records(const std::vector<uint8_t>& bytes) {
    std::size_t count = 0;
    for (std::size_t at = 0; at + 5 <= bytes.size(); at += 5 + (std::size_t(bytes[at + 3]) << 8 | bytes[at + 4])) {
        ++count;
    }
    return count;
}

// Frames queued together (each a small header, then its packet) go out as
// full TLS records in one write, and the reader gets the bytes in order.
TEST(RelayTlsStream, GatheredPiecesLeaveInFullRecordsAndArriveInOrder) {
    namespace asio = boost::asio;
    add_test_trust_anchor(selvras::http::testing::test_certificates().ca_pem);
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    const std::vector<std::vector<std::size_t>> cases = {
        {37, 1200, 37, 1200, 37, 1200, 37, 1200, 37, 1200, 37, 1200, 37, 1200, 37, 1200, 37, 1200, 37, 1200,
         37, 1200, 37, 1200, 37, 1200, 37, 1200},  // relayed QUIC datagrams
        {37, 1200, 40000, 5, 16384},                  // a large piece between small ones
        {3},
    };
    for (const auto& sizes : cases) {
        std::vector<std::vector<uint8_t>> pieces;
        std::vector<uint8_t> expected;
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            pieces.emplace_back(sizes[i]);
            for (std::size_t j = 0; j < sizes[i]; ++j) pieces.back()[j] = static_cast<uint8_t>(i * 31 + j);
            expected.insert(expected.end(), pieces.back().begin(), pieces.back().end());
        }
        runtime.block_on([&]() -> rt::awaitable<void> {
            auto ex = co_await asio::this_coro::executor;
            asio::ip::tcp::acceptor acceptor(ex, {asio::ip::make_address("127.0.0.1"), 0});
            asio::ip::tcp::socket client_socket(ex);
            co_await client_socket.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
            auto server_socket = co_await acceptor.async_accept(asio::use_awaitable);
            auto recording = std::make_unique<RecordingStream>(std::make_unique<TcpStream>(std::move(client_socket)));
            auto* record = recording.get();
            const TlsServerIdentity identity = test_identity();  // outlives the handshake
            auto accepting = rt::spawn(tls_accept(std::make_unique<TcpStream>(std::move(server_socket)), identity));
            auto client = co_await tls_connect(std::move(recording), "localhost");
            auto server = co_await accepting.join();
            EXPECT_TRUE(client && server && *server);
            if (!client || !server || !*server) co_return;
            record->writes = 0;
            record->written.clear();

            std::vector<std::span<const uint8_t>> spans(pieces.begin(), pieces.end());
            auto sent = co_await (*client)->write_all(std::span<const std::span<const uint8_t>>(spans));
            EXPECT_TRUE(sent);
            EXPECT_EQ(record->writes, 1);
            EXPECT_EQ(count_records(record->written), (expected.size() + 16383) / 16384);

            std::vector<uint8_t> got;
            std::vector<uint8_t> buf(64 * 1024);
            while (got.size() < expected.size()) {
                auto n = co_await (**server)->read_some(buf);
                EXPECT_TRUE(n && *n > 0);
                if (!n || *n == 0) break;
                got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            }
            EXPECT_EQ(got, expected);
        }());
    }
}

TEST(RelayClientUnits, HostHeaderValue) {
    struct Case {
        const char* url;
        const char* host;
    };
    const Case cases[] = {
        {"https://relay.example/", "relay.example"},
        {"https://relay.example.:8443/", "relay.example:8443"},
        {"https://relay.example:443/", "relay.example"},
        {"http://relay.example:80/", "relay.example"},
        {"http://relay.example:443/", "relay.example:443"},
        {"https://[2001:db8::1]/", "[2001:db8::1]"},
        {"https://10.0.0.1:3340/", "10.0.0.1:3340"},
        {"unix:/x", "Invalid URL"},
    };
    for (const Case& c : cases) {
        auto value = host_header_value(*RelayUrl::parse(c.url));
        EXPECT_EQ(value ? *value : value.error().message(), c.host) << c.url;
    }
}

TEST(RelayClientUnits, ConnectRequest) {
    struct Case {
        const char* target;
        const char* proxy;
        const char* request;
    };
    const Case cases[] = {
        {"https://relay.example./", "http://p:1",
         "CONNECT relay.example.:443 HTTP/1.1\r\nHost: relay.example.\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
        {"https://[2001:db8::1]:8443/", "http://p:1",
         "CONNECT [2001:db8::1]:8443 HTTP/1.1\r\nHost: [2001:db8::1]\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
        {"http://r:80/", "http://alice@p:1",  // user without password: "alice:"
         "CONNECT r:80 HTTP/1.1\r\nHost: r\r\nProxy-Connection: Keep-Alive\r\nProxy-Authorization: Basic YWxpY2U6\r\n\r\n"},
        {"http://r:80/", "http://:secret@p:1",  // no user: no credentials
         "CONNECT r:80 HTTP/1.1\r\nHost: r\r\nProxy-Connection: Keep-Alive\r\n\r\n"},
    };
    for (const Case& c : cases) {
        boost::urls::url target(c.target);
        boost::urls::url proxy(c.proxy);
        auto request = connect_request(target, *effective_port(target), proxy);
        ASSERT_TRUE(request);
        EXPECT_EQ(*request, c.request) << c.target << " via " << c.proxy;
    }
    EXPECT_EQ(effective_port(boost::urls::url("wss://h/")), 443);
    EXPECT_EQ(effective_port(boost::urls::url("ws://h/")), 80);
    EXPECT_EQ(effective_port(boost::urls::url("quic://h/")), std::nullopt);
    EXPECT_TRUE(wants_tls(boost::urls::url("quic://h:1/")));
    EXPECT_FALSE(wants_tls(boost::urls::url("ws://h/")));
}

}  // namespace
}  // namespace pellix::relay
