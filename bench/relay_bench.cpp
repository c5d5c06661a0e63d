// Relay throughput and dial time: --bytes bytes (1 GiB by default) from one
// relay client to another through the tests' relay server on loopback, as
// 64 KiB relay packets, plain and with TLS, beside socat piping the same
// bytes through one plain TCP hop; then the time of one relay dial (TCP,
// TLS, upgrade and handshake) on loopback, median of --dials.
//
// Each transfer runs --runs times (default 3); figures are medians. Give the
// load average beside the figures: the machine may be shared. Direct QUIC
// over UDP on the same loopback is quic_bench's "ours" row.
//
//   relay_bench [--bytes N] [--runs N] [--dials N]
//
// The last line is relayed plain throughput as a ratio to the socat hop.
#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <vector>

#include "pellix-relay/client/client.hpp"
#include "pellix-relay/client/stream.hpp"
#include "pellix-relay/testing/relay_server.hpp"
#include "platform/http/testing/test_certificates.hpp"
#include "platform/runtime/runtime.hpp"

extern char** environ;

namespace {

namespace asio = boost::asio;
namespace rt = selvras::rt;
using namespace pellix;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kPacket = relay::MAX_PACKET_SIZE;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string load_average() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

// Seconds to carry `bytes` from a relay client to another through `url`.
double relay_transfer(rt::Runtime& runtime, const RelayUrl& url, std::size_t bytes) {
    DnsResolver resolver;
    const SecretKey a_key = SecretKey::generate();
    const SecretKey b_key = SecretKey::generate();
    auto a = runtime.block_on(relay::ClientBuilder(url, a_key, resolver).connect());
    auto b = runtime.block_on(relay::ClientBuilder(url, b_key, resolver).connect());
    if (!a || !b) {
        fmt::print(stderr, "relay connect failed: {}\n", (!a ? a.error() : b.error()).chain());
        std::exit(1);
    }
    // The receiver must be known to the server before packets go to it.
    runtime.block_on([&]() -> rt::awaitable<void> {
        relay::messages::Ping ping{{1}};
        (void)co_await b->writer.send(ping);
        (void)co_await b->writer.flush();
        (void)co_await b->reader.next();
    }());
    const auto start = Clock::now();
    auto receiving = runtime.spawn([&]() -> rt::awaitable<std::size_t> {
        std::size_t got = 0;
        while (got < bytes) {
            auto message = co_await b->reader.next();
            if (!message || !*message) break;
            if (auto* p = std::get_if<relay::messages::ReceivedPacket>(&**message)) got += p->data.size();
        }
        co_return got;
    });
    runtime.block_on([&]() -> rt::awaitable<void> {
        const Bytes payload(std::vector<uint8_t>(kPacket, 0x5A));
        for (std::size_t sent = 0; sent < bytes; sent += kPacket) {
            relay::messages::SendPacket packet{b_key.public_key(), payload.slice(0, std::min(kPacket, bytes - sent))};
            (void)co_await a->writer.send(std::move(packet));
        }
        (void)co_await a->writer.flush();
    }());
    const auto got = receiving.join_blocking();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!got || *got < bytes) {
        fmt::print(stderr, "relay transfer short\n");
        std::exit(1);
    }
    return seconds;
}

// Seconds to carry `bytes` through socat listening on one port and
// forwarding to a sink on another.
double socat_transfer(std::size_t bytes) {
    asio::io_context io;
    asio::ip::tcp::acceptor sink(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
    const auto hop_port = probe.local_endpoint().port();
    probe.close();
    const std::string listen = fmt::format("TCP-LISTEN:{},bind=127.0.0.1,reuseaddr", hop_port);
    const std::string forward = fmt::format("TCP:127.0.0.1:{}", sink.local_endpoint().port());
    const char* argv[] = {"socat", "-b", "262144", listen.c_str(), forward.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, "socat", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        fmt::print(stderr, "socat not found (apt-get install socat)\n");
        std::exit(1);
    }
    asio::ip::tcp::socket out(io);
    for (int i = 0; i < 200; ++i) {
        boost::system::error_code ec;
        out.connect({asio::ip::make_address("127.0.0.1"), hop_port}, ec);
        if (!ec) break;
        out = asio::ip::tcp::socket(io);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    auto in = sink.accept();
    const auto start = Clock::now();
    std::thread reader([&] {
        std::vector<uint8_t> buf(256 * 1024);
        std::size_t got = 0;
        boost::system::error_code ec;
        while (got < bytes && !ec) got += in.read_some(asio::buffer(buf), ec);
    });
    std::vector<uint8_t> chunk(kPacket, 0x5A);
    for (std::size_t sent = 0; sent < bytes; sent += chunk.size()) {
        asio::write(out, asio::buffer(chunk.data(), std::min(chunk.size(), bytes - sent)));
    }
    reader.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    return seconds;
}

double dial_ms(rt::Runtime& runtime, const RelayUrl& url) {
    DnsResolver resolver;
    relay::ClientBuilder builder(url, SecretKey::generate(), resolver);
    const auto start = Clock::now();
    auto client = runtime.block_on(builder.connect());
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!client) {
        fmt::print(stderr, "dial failed: {}\n", client.error().chain());
        std::exit(1);
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t bytes = std::size_t{1} << 30;
    int runs = 3;
    int dials = 21;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string flag = argv[i];
        if (flag == "--bytes") bytes = std::stoull(argv[i + 1]);
        else if (flag == "--runs") runs = std::stoi(argv[i + 1]);
        else if (flag == "--dials") dials = std::stoi(argv[i + 1]);
    }
    const auto& certs = selvras::http::testing::test_certificates();
    relay::add_test_trust_anchor(certs.ca_pem);
    auto plain = testing::RelayServer::start({.worker_threads = 2});
    auto tls = testing::RelayServer::start(
        {.tls = relay::TlsServerIdentity{certs.server_certificate.string(), certs.server_key.string()},
         .worker_threads = 2});
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});

    std::vector<double> socat, relay_plain, relay_tls;
    for (int r = 0; r < runs; ++r) {
        socat.push_back(socat_transfer(bytes));
        relay_plain.push_back(relay_transfer(runtime, plain->url(), bytes));
        relay_tls.push_back(relay_transfer(runtime, tls->url(), bytes));
    }
    std::vector<double> dial_plain, dial_tls;
    for (int d = 0; d < dials; ++d) {
        dial_plain.push_back(dial_ms(runtime, plain->url()));
        dial_tls.push_back(dial_ms(runtime, tls->url()));
    }
    const double mib = static_cast<double>(bytes) / (1024.0 * 1024.0);
    const double socat_rate = mib / median(socat);
    const double plain_rate = mib / median(relay_plain);
    const double tls_rate = mib / median(relay_tls);
    fmt::print("relay_bench: {:.0f} MiB, median of {} runs, load average {}\n", mib, runs, load_average());
    fmt::print("{:<34} {:>10} {:>10}\n", "transfer", "MiB/s", "x socat");
    fmt::print("{:<34} {:>10.0f} {:>10.2f}\n", "socat, one TCP hop", socat_rate, 1.0);
    fmt::print("{:<34} {:>10.0f} {:>10.2f}\n", "relay, plain TCP", plain_rate, plain_rate / socat_rate);
    fmt::print("{:<34} {:>10.0f} {:>10.2f}\n", "relay, TLS", tls_rate, tls_rate / socat_rate);
    fmt::print("{:<34} {:>10.2f} ms (median of {})\n", "dial, plain (TCP, upgrade, handshake)", median(dial_plain), dials);
    fmt::print("{:<34} {:>10.2f} ms (median of {})\n", "dial, TLS", median(dial_tls), dials);
    fmt::print("targets: relayed plain >= 0.8x socat, TLS >= 0.6x, dial < 15 ms\n");
    fmt::print("relayed plain / socat: {:.2f}\n", plain_rate / socat_rate);
    return 0;
}
