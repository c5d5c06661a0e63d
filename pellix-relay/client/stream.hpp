// The byte streams under a relay connection: a TCP socket, TLS over another
// stream (GnuTLS), and a stream whose first bytes come from a buffer read
// ahead by an HTTP exchange (a proxy's CONNECT answer, the 101 of the
// upgrade). Both ends of the relay protocol use them: the client and the
// tests' relay server.
//
// Errors are values; a cancelled wait throws operation_aborted as every wait
// of the runtime kit does. One reader and one writer may use a stream at the
// same time (from one task or two); reads never overlap other reads, writes
// never overlap other writes.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "pellix/base/error.hpp"
#include "platform/runtime/awaitable.hpp"

namespace pellix::relay {

class ByteStream {
public:
    virtual ~ByteStream() = default;
    // Some bytes into `into`; 0 at the end of the stream.
    virtual selvras::rt::awaitable<std::expected<std::size_t, Error>> read_some(std::span<uint8_t> into) = 0;
    virtual selvras::rt::awaitable<std::expected<void, Error>> write_all(std::span<const uint8_t> bytes) = 0;
    // Writes `pieces` one after the other, in as few writes as the stream can.
    virtual selvras::rt::awaitable<std::expected<void, Error>> write_all(
        std::span<const std::span<const uint8_t>> pieces);
    // Ends the sending side (the peer reads the end of the stream).
    virtual selvras::rt::awaitable<std::expected<void, Error>> shutdown() = 0;
    // The TCP socket's addresses (for a tunnel: the socket to the proxy).
    virtual boost::asio::ip::tcp::endpoint local_endpoint() const = 0;
    virtual boost::asio::ip::tcp::endpoint peer_endpoint() const = 0;
};

class TcpStream final : public ByteStream {
public:
    explicit TcpStream(boost::asio::ip::tcp::socket socket);
    selvras::rt::awaitable<std::expected<std::size_t, Error>> read_some(std::span<uint8_t> into) override;
    selvras::rt::awaitable<std::expected<void, Error>> write_all(std::span<const uint8_t> bytes) override;
    selvras::rt::awaitable<std::expected<void, Error>> write_all(
        std::span<const std::span<const uint8_t>> pieces) override;
    selvras::rt::awaitable<std::expected<void, Error>> shutdown() override;
    boost::asio::ip::tcp::endpoint local_endpoint() const override;
    boost::asio::ip::tcp::endpoint peer_endpoint() const override;

private:
    boost::asio::ip::tcp::socket socket_;
    bool non_blocking_ = false;  // set once here, before reader and writer share the socket
};

// Delivers `read_ahead` first, then reads `inner`; writes go to `inner`.
class PrefixedStream final : public ByteStream {
public:
    PrefixedStream(std::vector<uint8_t> read_ahead, std::unique_ptr<ByteStream> inner)
        : read_ahead_(std::move(read_ahead)), inner_(std::move(inner)) {}
    selvras::rt::awaitable<std::expected<std::size_t, Error>> read_some(std::span<uint8_t> into) override;
    selvras::rt::awaitable<std::expected<void, Error>> write_all(std::span<const uint8_t> bytes) override {
        return inner_->write_all(bytes);
    }
    selvras::rt::awaitable<std::expected<void, Error>> write_all(
        std::span<const std::span<const uint8_t>> pieces) override {
        return inner_->write_all(pieces);
    }
    selvras::rt::awaitable<std::expected<void, Error>> shutdown() override { return inner_->shutdown(); }
    boost::asio::ip::tcp::endpoint local_endpoint() const override { return inner_->local_endpoint(); }
    boost::asio::ip::tcp::endpoint peer_endpoint() const override { return inner_->peer_endpoint(); }

private:
    std::vector<uint8_t> read_ahead_;
    std::size_t taken_ = 0;
    std::unique_ptr<ByteStream> inner_;
};

// Trust for TLS to relay servers and proxies: the system's store of public
// root authorities (Debian's ca-certificates), plus, for tests only, extra
// authorities given here. Any thread; meant for test set-up.
void add_test_trust_anchor(std::string ca_pem);

// The credentials of a TLS server (the tests' relay server and proxy).
struct TlsServerIdentity {
    std::string certificate_file;  // PEM
    std::string key_file;          // PEM
};

// Runs a TLS client handshake over `inner`, verifying the server's
// certificate for `server_name` (a host name, with or without a final dot,
// or an IP address). "tls handshake eof" when the stream ends first.
selvras::rt::awaitable<std::expected<std::unique_ptr<ByteStream>, Error>> tls_connect(
    std::unique_ptr<ByteStream> inner, std::string server_name);
// The server side, for the tests' servers.
selvras::rt::awaitable<std::expected<std::unique_ptr<ByteStream>, Error>> tls_accept(
    std::unique_ptr<ByteStream> inner, const TlsServerIdentity& identity);

// Turns an Asio error code into our error; rethrows operation_aborted so a
// cancelled task unwinds.
Error io_error(const boost::system::error_code& ec);

}  // namespace pellix::relay
