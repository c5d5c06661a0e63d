// Our QUIC against another implementation: the ngtcp2 example programs from
// Debian (gtlsserver, gtlsclient), which speak HTTP/3. Both sides use X.509
// node certificates, so the example programs carry a node's certificate and
// our side checks it as it checks any node. The test registers their ALPN
// ("h3") and speaks just enough HTTP/3 for one request.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "pellix/testing/impairment_proxy.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs our QUIC endpoint against the ngtcp2 example programs, each launched as a shell child
// process, and checks that one HTTP/3 request gets through in each direction. The helpers set up
// what a child needs: a scratch directory, a node certificate and key as PEM files, and a loopback
// UDP port. Requests and responses are HTTP/3 frames built by hand. Each test drives our endpoint
// inside `block_on` on a two-thread runtime, then reads back the output files and logs before the
// temporary directory deletes them. The server test waits a fixed time for the child to start and
// kills it by the PID it saved; the client test runs the client to completion under a time limit.
bool have(const char* program) {
    // `command -v` exits with 0 only when the program is found on PATH, so a missing tool makes
    // its test skip instead of fail.
    return std::system((std::string("command -v ") + program + " > /dev/null 2>&1").c_str()) == 0;
}

// Base64-encodes the DER three bytes at a time, padding a short last group with '=', and wraps the
// text at 64 characters between BEGIN/END lines; e.g. 4 bytes make two groups, and the second
// yields two characters plus "==", 8 characters in all.
std::string pem(std::string_view label, const std::vector<uint8_t>& der) {
    static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string b64;
    for (std::size_t i = 0; i < der.size(); i += 3) {
        uint32_t v = uint32_t{der[i]} << 16;
        if (i + 1 < der.size()) v |= uint32_t{der[i + 1]} << 8;
        if (i + 2 < der.size()) v |= der[i + 2];
        b64 += kB64[(v >> 18) & 63];
        b64 += kB64[(v >> 12) & 63];
        b64 += i + 1 < der.size() ? kB64[(v >> 6) & 63] : '=';
        b64 += i + 2 < der.size() ? kB64[v & 63] : '=';
    }
    std::string out = fmt::format("-----BEGIN {}-----\n", label);
    for (std::size_t i = 0; i < b64.size(); i += 64) {
        out += b64.substr(i, 64) + "\n";
    }
    return out + fmt::format("-----END {}-----\n", label);
}

struct TempDir {
    // The process id plus a per-process counter keeps two directories from colliding, whether they
    // belong to one test run or to test processes running side by side.
    TempDir() : path(fs::temp_directory_path() / fmt::format("pellix-interop-{}-{}", ::getpid(), counter++)) {
        fs::create_directories(path);
    }
    // Deletes the logs and downloads too, so every test reads them before `dir` goes out of scope.
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
    static inline int counter = 0;
};

void write_file(const fs::path& path, std::string_view text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A node certificate for `key`, written as the PEM files the examples read.
void write_node_identity(const SecretKey& key, const fs::path& dir) {
    auto generated = generate_node_certificate(key);
    write_file(dir / "cert.pem", pem("CERTIFICATE", generated.certificate));
    write_file(dir / "key.pem", pem("PRIVATE KEY", generated.private_key_pkcs8));
}

// Binds port 0 so the OS picks a free port, then closes the socket on return; the port is only
// likely to be still free when gtlsserver binds it later.
uint16_t free_udp_port() {
    boost::asio::io_context io;
    boost::asio::ip::udp::socket s(io, {boost::asio::ip::address_v4::loopback(), 0});
    return s.local_endpoint().port();
}

// HTTP/3 frames with QPACK's static table only.
std::vector<uint8_t> h3_get(std::string_view path) {
    // QPACK field section: a two-byte prefix with no dynamic-table references, then static-table
    // field lines.
    std::vector<uint8_t> fields;
    for (uint8_t b : {0x00, 0x00, 0xd1, 0xd7}) {  // no dynamic table; GET, https
        fields.push_back(b);
    }
    fields.push_back(0x51);  // :path, literal value
    // Lengths are written as one byte, so each string must stay short enough for a one-byte
    // prefixed integer.
    fields.push_back(static_cast<uint8_t>(path.size()));
    for (char c : path) {
        fields.push_back(static_cast<uint8_t>(c));
    }
    const std::string_view authority = "localhost";
    fields.push_back(0x50);  // :authority, literal value
    fields.push_back(static_cast<uint8_t>(authority.size()));
    for (char c : authority) {
        fields.push_back(static_cast<uint8_t>(c));
    }
    std::vector<uint8_t> frame;
    frame.reserve(fields.size() + 2);
    // A HEADERS frame whose length is a one-byte varint, which holds only below 64. For
    // "/hello.txt" the fields take 4 + 12 + 11 = 27 bytes, so the frame is 29 bytes.
    frame.push_back(0x01);
    frame.push_back(static_cast<uint8_t>(fields.size()));
    for (uint8_t b : fields) {
        frame.push_back(b);
    }
    return frame;
}

std::vector<uint8_t> h3_ok(std::string_view body) {
    std::vector<uint8_t> out;
    // A HEADERS frame of length 3: the QPACK prefix and one indexed field line.
    for (uint8_t b : {0x01, 0x03, 0x00, 0x00, 0xd9}) {  // HEADERS :status 200
        out.push_back(b);
    }
    out.push_back(0x00);  // DATA
    // The DATA length is one byte, so the body must be under 64 bytes; "hello from pellix" is 17
    // bytes, making 24 bytes of response.
    out.push_back(static_cast<uint8_t>(body.size()));
    for (char c : body) {
        out.push_back(static_cast<uint8_t>(c));
    }
    return out;
}

// Unidirectional stream type 0 (control), followed by a SETTINGS frame of type 4 and length 0.
const std::vector<uint8_t> kControlStream = {0x00, 0x04, 0x00};  // control stream, empty SETTINGS

// Answers exactly one request per connection with a fixed body and counts the requests it could
// read.
class Http3Answer final : public ProtocolHandler {
public:
    std::string debug_string() const override { return "Http3Answer"; }
    rt::awaitable<std::expected<void, Error>> accept(Connection conn) override {
        // A control stream that fails to open is tolerated; the request stream is still served.
        auto control = co_await conn.open_uni();
        if (control) {
            co_await control->write_all(kControlStream);
        }
        auto streams = co_await conn.accept_bi();
        if (!streams) {
            co_return std::unexpected(Error(streams.error().to_string()));
        }
        auto& [send, recv] = *streams;
        // The request's contents are never parsed; only a successful read, of up to 64 KiB, is
        // counted.
        auto request = co_await recv.read_to_end(1 << 16);
        requests.fetch_add(request ? 1 : 0);
        co_await send.write_all(h3_ok("hello from pellix"));
        send.finish();
        // Waits until the peer acknowledges or stops the response, then until it closes, so the
        // handler does not return while the client is still reading.
        co_await send.stopped_or_acked();
        co_await conn.closed();
        co_return std::expected<void, Error>();
    }
    rt::awaitable<void> shutdown() override { co_return; }
    std::atomic<int> requests{0};
};

TEST(Interop, OurClientAgainstTheNgtcp2ExampleServer) {
    if (!have("gtlsserver")) {
        GTEST_SKIP() << "gtlsserver (ngtcp2-server) is not installed";
    }
    TempDir dir;
    const auto server_key = SecretKey::generate();
    write_node_identity(server_key, dir.path);
    fs::create_directories(dir.path / "htdocs");
    write_file(dir.path / "htdocs" / "hello.txt", "hello from ngtcp2");
    const uint16_t port = free_udp_port();
    const auto pid_file = dir.path / "pid";
    std::system(fmt::format("gtlsserver -q -d {} 127.0.0.1 {} {} {} > {} 2>&1 & echo $! > {}", (dir.path / "htdocs").string(),
                            port, (dir.path / "key.pem").string(), (dir.path / "cert.pem").string(),
                            (dir.path / "server.log").string(), pid_file.string())
                    .c_str());
    // There is no readiness signal, so the server gets a fixed 300 ms to bind before we connect.
    std::this_thread::sleep_for(300ms);

    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    const auto body = runtime.block_on([&]() -> rt::awaitable<std::string> {
        auto ep = co_await Endpoint::builder()
                      .relay_mode(RelayMode::disabled())
                      .tls_auth(TlsAuthentication::X509)
                      .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                      .bind();
        EXPECT_TRUE(ep.has_value());
        NodeAddr addr(server_key.public_key());
        addr.direct_addresses.insert(*SocketAddr::parse(fmt::format("127.0.0.1:{}", port)));
        auto conn = co_await ep->connect(addr, "h3");
        EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().to_string());
        std::string text;
        if (conn) {
            EXPECT_EQ(conn->remote_node_id(), server_key.public_key());
            auto control = co_await conn->open_uni();
            co_await control->write_all(kControlStream);
            auto streams = co_await conn->open_bi();
            auto& [send, recv] = *streams;
            co_await send.write_all(h3_get("/hello.txt"));
            send.finish();
            auto response = co_await recv.read_to_end(1 << 16);
            EXPECT_TRUE(response.has_value());
            if (response) {
                text.assign(response->begin(), response->end());
            }
            conn->close(0x100, "");  // H3_NO_ERROR
        }
        co_await ep->close();
        co_return text;
    });
    // Runs after `block_on` returns, whether the exchange passed or not, so the server never
    // outlives the test.
    std::system(fmt::format("kill $(cat {}) 2>/dev/null", pid_file.string()).c_str());
    EXPECT_NE(body.find("hello from ngtcp2"), std::string::npos) << body << read_file(dir.path / "server.log");
}

TEST(Interop, TheNgtcp2ExampleClientAgainstOurServer) {
    if (!have("gtlsclient")) {
        GTEST_SKIP() << "gtlsclient (ngtcp2-client) is not installed";
    }
    TempDir dir;
    const auto client_key = SecretKey::generate();
    write_node_identity(client_key, dir.path);
    fs::create_directories(dir.path / "download");
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    auto handler = std::make_shared<Http3Answer>();
    const int status = runtime.block_on([&]() -> rt::awaitable<int> {
        auto ep = co_await Endpoint::builder()
                      .relay_mode(RelayMode::disabled())
                      .tls_auth(TlsAuthentication::X509)
                      .bind_addr_v4(*SocketAddr::parse("127.0.0.1:0"))
                      .bind();
        EXPECT_TRUE(ep.has_value());
        auto router = Router::builder(*ep).accept("h3", handler).spawn();
        // The example client speaks no disco, so our socket would take its
        // datagrams for a stranger's: it comes through a proxy whose address
        // our node is told for the client's node id.
        testing::ImpairmentProxy proxy(ep->bound_sockets().front().to_endpoint(), {}, 1);
        NodeAddr client_addr(client_key.public_key());
        client_addr.direct_addresses.insert(SocketAddr::from_endpoint(proxy.forward_address()));
        // Must succeed before the client starts, or its first datagrams arrive from an address our
        // node does not know.
        EXPECT_TRUE(ep->add_node_addr(client_addr).has_value());
        // `timeout 20` bounds a client that hangs, which then exits with a nonzero status; the
        // client dials the proxy's port, not our socket.
        const auto command =
            fmt::format("timeout 20 gtlsclient -q --exit-on-all-streams-close --key {} --cert {} --download {} "
                        "127.0.0.1 {} https://localhost/ > {} 2>&1",
                        (dir.path / "key.pem").string(), (dir.path / "cert.pem").string(),
                        (dir.path / "download").string(), proxy.address().port(), (dir.path / "client.log").string());
        // Runs on a blocking thread so that `std::system` does not hold a runtime worker while the
        // endpoint serves the connection.
        auto client = rt::spawn_blocking([command] { return std::system(command.c_str()); });
        auto done = co_await client.join();
        co_await router.shutdown();
        co_return done ? *done : -1;
    });
    EXPECT_EQ(status, 0) << read_file(dir.path / "client.log");
    EXPECT_EQ(handler->requests.load(), 1);
    EXPECT_EQ(read_file(dir.path / "download" / "index.html"), "hello from pellix");
}

}  // namespace
}  // namespace pellix
