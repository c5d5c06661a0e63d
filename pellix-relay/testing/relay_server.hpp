// A relay server for tests, written from the relay protocol: it answers the
// HTTP upgrade on "/relay", checks the signature of each client's ClientInfo
// frame, forwards SendPacket frames to their destinations as RecvPacket
// frames, answers pings, and tells the clients that sent packets to a node
// when that node has gone (PeerGone). Test code only.
//
// On command it misbehaves: answers 200 instead of 101, puts a frame into
// the same write as the 101, stalls after accepting, withholds pongs, drops a
// connection after its first pong, injects frames (keep-alive, health,
// restarting) and ends connections. It runs on a runtime of its own; any
// thread may call any member.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pellix-relay/client/stream.hpp"
#include "pellix-relay/protos/relay.hpp"
#include "pellix/base/node_addr.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::testing {

class RelayServer {
public:
    struct Options {
        // Serve TLS with this identity ("https" URLs), else plain ("http").
        std::optional<relay::TlsServerIdentity> tls;
        std::size_t worker_threads = 2;
        // The address it listens on (a namespace lab's public one in the
        // end-to-end tests).
        std::string ip = "127.0.0.1";
        uint16_t port = 0;  // 0: a free one
    };
    struct Behaviour {
        bool answer_200 = false;            // "200 OK" and close, no upgrade
        bool frame_with_101 = false;        // a KeepAlive in the same write as the 101
        bool stall = false;                 // accept, read the request, answer nothing
        bool withhold_pongs = false;        // read pings, answer none
        bool drop_after_first_pong = false; // end each connection after its first pong
    };

    static std::unique_ptr<RelayServer> start(Options options);
    static std::unique_ptr<RelayServer> start() { return start(Options{}); }
    ~RelayServer();

    // "http://<ip>:<port>/" or "https://<ip>:<port>/".
    RelayUrl url() const;
    uint16_t port() const;

    void set_behaviour(Behaviour behaviour);
    // Queues `frame` to every connected client.
    void send_to_all(const relay::Frame& frame);
    // Ends every connection (the clients read the end of the stream).
    void disconnect_all();

    std::size_t client_count() const;
    bool wait_for_clients(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    // Connections accepted so far (before any handshake).
    std::size_t connections_accepted() const;
    std::size_t pings_received() const;
    // Packet bytes carried from one client to another.
    std::uint64_t forwarded_bytes() const;
    // The request heads of the upgrades received, in order.
    std::vector<std::string> requests() const;
    // Handshakes refused for a bad ClientInfo signature.
    std::size_t bad_signatures() const;

    struct State;

private:
    explicit RelayServer(Options options);
    Options options_;
    selvras::rt::Runtime runtime_;
    std::shared_ptr<State> state_;
    uint16_t port_ = 0;
};

// The raw bytes of a request head ending in "\r\n\r\n" and what followed it.
selvras::rt::awaitable<std::expected<std::pair<std::string, std::vector<uint8_t>>, Error>> read_request_head(
    relay::ByteStream& stream);

}  // namespace pellix::testing
