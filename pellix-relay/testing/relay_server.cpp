/*
 * Implements the test relay on its own runtime. An accept loop spawns serve_connection per socket,
 * which does optional TLS, reads the request head and answers 200 or 101 per Behaviour, then hands
 * the stream to serve_client. serve_client verifies the ClientInfo signature, registers the client
 * in State::clients and runs a reading loop that forwards packets and answers pings. Meanwhile
 * write_loop drains the client's bounded Outgoing channel. Senders enqueue straight onto the
 * destination's channel; on disconnect, nodes that sent to it get PeerGone. State::all_stop
 * parents every client's stop token, so the destructor's single cancel ends them all.
 */
#include "pellix-relay/testing/relay_server.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <set>

#include "pellix-relay/client/conn.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"

namespace pellix::testing {

namespace asio = boost::asio;
namespace rt = selvras::rt;
using relay::Frame;

namespace {

// One frame in a client's outgoing queue: its encoded bytes, then, for a
// forwarded packet, the packet itself, still in the sender's receive buffer.
// An empty entry: close after what came before.
struct Outgoing {
    std::vector<uint8_t> head;
    Bytes body;
    // A default-constructed entry is the close marker write_loop looks for.
    bool empty() const { return head.empty() && body.empty(); }
};

Outgoing encode(const Frame& frame) {
    Outgoing out;
    (void)relay::write_to(frame, out.head);
    return out;
}

// A RecvPacket from `src` carrying `packet`, without copying the packet.
Outgoing forward(const NodeId& src, Bytes packet) {
    Outgoing out;
    // The header is encoded with an empty packet and its length field patched afterwards, so the
    // packet goes out as a separate piece.
    relay::frames::RecvPacket header_only{src, Bytes()};
    (void)relay::write_to(header_only, out.head);
    // The frame's length (big-endian, after its type byte) counts the packet.
    const auto length = static_cast<uint32_t>(out.head.size() - relay::FRAME_HEADER_LENGTH + packet.size());
    // Writes the length big-endian into bytes 1..4: 0x00012345 becomes 00 01 23 45.
    for (int i = 0; i < 4; ++i) {
        out.head[1 + i] = static_cast<uint8_t>(length >> (8 * (3 - i)));
    }
    out.body = std::move(packet);
    return out;
}

}  // namespace

// mutex guards behaviour, clients, requests and every Client's senders; the counters are atomics
// read without it.
struct RelayServer::State {
    struct Client {
        rt::Sender<Outgoing> out;
        // A child of all_stop, so disconnect_all or the destructor ends this client's reading.
        rt::CancellationToken stop;
        std::set<NodeId> senders;  // nodes that sent this one packets
    };

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Behaviour behaviour;
    std::map<NodeId, std::shared_ptr<Client>> clients;
    std::vector<std::string> requests;
    rt::CancellationToken all_stop;
    std::atomic<std::size_t> accepted{0};
    std::atomic<std::size_t> pings{0};
    std::atomic<std::uint64_t> forwarded_bytes{0};
    std::atomic<std::size_t> bad_signatures{0};

    // Returns a copy so callers act on one consistent Behaviour without holding the lock.
    Behaviour current() const {
        std::lock_guard lock(mutex);
        return behaviour;
    }
};

rt::awaitable<std::expected<std::pair<std::string, std::vector<uint8_t>>, Error>> read_request_head(
    relay::ByteStream& stream) {
    std::string head;
    std::vector<uint8_t> chunk(4096);
    for (;;) {
        auto n = co_await stream.read_some(chunk);
        if (!n) {
            co_return std::unexpected(n.error());
        }
        if (*n == 0) {
            co_return std::unexpected(Error("closed before the request head ended"));
        }
        head.append(reinterpret_cast<const char*>(chunk.data()), *n);
        // The search covers the whole accumulated head, so a terminator split across reads is
        // found; bytes after it, like a frame sent right behind the request, become the second
        // value.
        if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
            std::vector<uint8_t> rest(head.begin() + static_cast<std::ptrdiff_t>(end + 4), head.end());
            head.resize(end + 4);
            co_return std::pair{std::move(head), std::move(rest)};
        }
        // Checked after the search, so a head that ends inside the read crossing 64 KiB is still
        // accepted.
        if (head.size() > 64 * 1024) {
            co_return std::unexpected(Error("request head too long"));
        }
    }
}

namespace {

// Frames queued together go out in one gathered write, the packets straight
// from the buffers they were received into: copying them was most of this
// server's cost in relay_bench.
rt::awaitable<void> write_loop(std::shared_ptr<relay::ByteStream> stream, rt::Receiver<Outgoing> queue) {
    std::vector<Outgoing> batch;
    std::vector<std::span<const uint8_t>> pieces;
    for (;;) {
        // An empty result means the channel closed; the loop ends without shutting the stream.
        auto first = co_await queue.recv();
        if (!first) {
            co_return;
        }
        batch.clear();
        pieces.clear();
        bool close = first->empty();
        std::size_t size = 0;
        if (!close) {
            batch.push_back(std::move(*first));
            size += batch.back().head.size() + batch.back().body.size();
        }
        // Drains without waiting until a close marker, an empty queue or 256 KiB; the check
        // precedes each take, so three queued 100 KiB packets all go in one 300 KiB batch.
        while (!close && size < 256 * 1024) {
            auto more = queue.try_recv();
            if (!more) {
                break;
            }
            if (more->empty()) {
                close = true;
                break;
            }
            size += more->head.size() + more->body.size();
            batch.push_back(std::move(*more));
        }
        for (const auto& frame : batch) {
            // The spans point into batch, which is cleared only at the next iteration, after the
            // write completed.
            pieces.push_back(frame.head);
            if (!frame.body.empty()) {
                pieces.push_back(frame.body.span());
            }
        }
        if (!pieces.empty()) {
            auto written = co_await stream->write_all(std::span<const std::span<const uint8_t>>(pieces));
            if (!written) {
                co_return;
            }
        }
        // Entries queued after a close marker are never sent.
        if (close) {
            (void)co_await stream->shutdown();
            co_return;
        }
    }
}

// One client connection from the 101 on: the handshake, then frames.
rt::awaitable<void> serve_client(std::shared_ptr<RelayServer::State> state, std::shared_ptr<relay::ByteStream> stream) {
    relay::RelayConnReader reader(stream, KeyCache(64));
    auto first = co_await reader.next_frame();
    // A first frame that is not ClientInfo, a read error or an end of stream ends the connection
    // before registration.
    if (!first || !*first || !std::holds_alternative<relay::frames::ClientInfo>(**first)) {
        co_return;
    }
    const auto& info = std::get<relay::frames::ClientInfo>(**first);
    if (!info.client_public_key.verify(info.message, info.signature)) {
        ++state->bad_signatures;
        co_return;
    }
    const NodeId me = info.client_public_key;
    // With capacity 8, a full queue makes senders await in send, so a slow reader slows the
    // clients forwarding to it.
    auto [out_tx, out_rx] = rt::channel<Outgoing>(8);
    auto client = std::make_shared<RelayServer::State::Client>(
        RelayServer::State::Client{out_tx, state->all_stop.child_token(), {}});
    {
        std::lock_guard lock(state->mutex);
        // A second connection with the same key replaces the first; cleanup below checks it still
        // owns the entry.
        state->clients[me] = client;
        state->changed.notify_all();
    }
    rt::AbortOnDropHandle<void> writes(rt::spawn(write_loop(stream, std::move(out_rx))));

    bool ponged = false;
    auto reading = [&]() -> rt::awaitable<void> {
        for (;;) {
            auto frame = co_await reader.next_frame();
            if (!frame || !*frame) {
                co_return;
            }
            if (auto* packet = std::get_if<relay::frames::SendPacket>(&**frame)) {
                std::shared_ptr<RelayServer::State::Client> dst;
                {
                    std::lock_guard lock(state->mutex);
                    if (auto it = state->clients.find(packet->dst_key); it != state->clients.end()) {
                        dst = it->second;
                        // Recorded so the destination's cleanup can send this node PeerGone;
                        // packets to unknown keys are dropped and not counted.
                        dst->senders.insert(me);
                    }
                }
                if (dst) {
                    state->forwarded_bytes += packet->packet.size();
                    (void)co_await dst->out.send(forward(me, std::move(packet->packet)));
                }
            } else if (auto* ping = std::get_if<relay::frames::Ping>(&**frame)) {
                ++state->pings;
                const auto behaviour = state->current();
                // The ping is still counted but gets no pong.
                if (behaviour.withhold_pongs) {
                    continue;
                }
                Outgoing bytes = encode(relay::frames::Pong{ping->data});
                (void)co_await out_tx.send(std::move(bytes));
                // The pong is queued before the loop ends. A connection that ponged while the flag
                // was off keeps running if the flag is set later.
                if (behaviour.drop_after_first_pong && !ponged) {
                    co_return;
                }
                ponged = true;
            }
        }
    };
    (void)co_await client->stop.run_until_cancelled(reading());
    std::vector<std::shared_ptr<RelayServer::State::Client>> to_tell;
    {
        std::lock_guard lock(state->mutex);
        // Erased only if still this client, not a newer connection from the same node.
        if (auto it = state->clients.find(me); it != state->clients.end() && it->second == client) {
            state->clients.erase(it);
        }
        for (const NodeId& sender : client->senders) {
            if (auto it = state->clients.find(sender); it != state->clients.end()) {
                to_tell.push_back(it->second);
            }
        }
        state->changed.notify_all();
    }
    // Notices go out after the lock is released, to each node that sent this client packets and is
    // still registered.
    for (auto& other : to_tell) {
        (void)other->out.try_send(encode(relay::frames::PeerGone{me}));
    }
    // What was queued goes out, then the stream ends.
    (void)co_await out_tx.send(Outgoing{});
    (void)co_await writes.join();
}

rt::awaitable<void> serve_connection(std::shared_ptr<RelayServer::State> state,
                                     std::optional<relay::TlsServerIdentity> tls, asio::ip::tcp::socket socket) {
    socket.set_option(asio::ip::tcp::no_delay(true));
    std::unique_ptr<relay::ByteStream> stream = std::make_unique<relay::TcpStream>(std::move(socket));
    // A failed TLS handshake ends the connection before any request is logged.
    if (tls) {
        auto secured = co_await relay::tls_accept(std::move(stream), *tls);
        if (!secured) {
            co_return;
        }
        stream = std::move(*secured);
    }
    auto head = co_await read_request_head(*stream);
    if (!head) {
        co_return;
    }
    const auto behaviour = state->current();
    {
        std::lock_guard lock(state->mutex);
        // Logged before the behaviour applies, so stalled and refused requests also appear in
        // requests().
        state->requests.push_back(head->first);
    }
    if (behaviour.stall) {
        // Holds the connection open until the server is destroyed.
        co_await state->all_stop.cancelled();
        co_return;
    }
    std::string answer;
    // Any request line other than GET /relay gets 200 and a close, as does every request under
    // answer_200.
    if (behaviour.answer_200 || !head->first.starts_with("GET /relay HTTP/1.1\r\n")) {
        answer = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n";
        (void)co_await stream->write_all(std::span(reinterpret_cast<const uint8_t*>(answer.data()), answer.size()));
        (void)co_await stream->shutdown();
        co_return;
    }
    answer = "HTTP/1.1 101 Switching Protocols\r\nupgrade: pellix relay http\r\nconnection: upgrade\r\n\r\n";
    std::vector<uint8_t> bytes(answer.begin(), answer.end());
    if (behaviour.frame_with_101) {
        auto keep_alive = encode(relay::frames::KeepAlive{});
        // The KeepAlive bytes follow the 101 in one buffer, so both leave in one write.
        bytes.insert(bytes.end(), keep_alive.head.begin(), keep_alive.head.end());
    }
    auto written = co_await stream->write_all(bytes);
    if (!written) {
        co_return;
    }
    if (!head->second.empty()) {
        // Bytes read past the head are replayed before the socket's, so frames sent right after
        // the request reach the reader.
        stream = std::make_unique<relay::PrefixedStream>(std::move(head->second), std::move(stream));
    }
    co_await serve_client(state, std::shared_ptr<relay::ByteStream>(std::move(stream)));
}

}  // namespace

// options_ is declared before runtime_, so worker_threads is set when the runtime is built.
RelayServer::RelayServer(Options options)
    : options_(std::move(options)),
      runtime_(rt::Runtime::multi_thread({.worker_threads = options_.worker_threads, .thread_name = "relay-srv"})),
      state_(std::make_shared<State>()) {}

std::unique_ptr<RelayServer> RelayServer::start(Options options) {
    std::unique_ptr<RelayServer> server(new RelayServer(std::move(options)));
    auto acceptor = std::make_shared<asio::ip::tcp::acceptor>(
        server->runtime_.handle().executor(), asio::ip::tcp::endpoint(asio::ip::make_address(server->options_.ip), server->options_.port));
    // Read back so that port 0 reports the port actually bound.
    server->port_ = acceptor->local_endpoint().port();
    auto state = server->state_;
    auto tls = server->options_.tls;
    server->runtime_.spawn([acceptor, state, tls]() -> rt::awaitable<void> {
        for (;;) {
            auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec) {
                co_return;
            }
            // Counted before TLS or any request, so failed handshakes count too.
            ++state->accepted;
            rt::spawn(serve_connection(state, tls, std::move(socket)));
        }
    });
    return server;
}

RelayServer::~RelayServer() {
    // Cancelled before shutdown so stalled connections and client reading loops return on their
    // own.
    state_->all_stop.cancel();
    runtime_.shutdown();
}

RelayUrl RelayServer::url() const {
    return *RelayUrl::parse(fmt::format("{}://{}:{}/", options_.tls ? "https" : "http", options_.ip, port_));
}

uint16_t RelayServer::port() const { return port_; }

void RelayServer::set_behaviour(Behaviour behaviour) {
    std::lock_guard lock(state_->mutex);
    state_->behaviour = behaviour;
}

void RelayServer::send_to_all(const Frame& frame) {
    // Encoded once, outside the lock, for all clients.
    auto bytes = encode(frame);
    std::lock_guard lock(state_->mutex);
    for (auto& [id, client] : state_->clients) {
        (void)client->out.try_send(bytes);
    }
}

void RelayServer::disconnect_all() {
    std::lock_guard lock(state_->mutex);
    for (auto& [id, client] : state_->clients) {
        // Only cancels; each client leaves the map when its own coroutine cleans up, so
        // client_count falls afterwards.
        client->stop.cancel();
    }
}

std::size_t RelayServer::client_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->clients.size();
}

bool RelayServer::wait_for_clients(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    // Woken whenever a client registers or leaves; returns false if fewer than count are connected
    // when the timeout passes.
    return state_->changed.wait_for(lock, timeout, [&] { return state_->clients.size() >= count; });
}

std::vector<std::string> RelayServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::size_t RelayServer::connections_accepted() const { return state_->accepted; }
std::size_t RelayServer::pings_received() const { return state_->pings; }
std::uint64_t RelayServer::forwarded_bytes() const { return state_->forwarded_bytes; }
std::size_t RelayServer::bad_signatures() const { return state_->bad_signatures; }

}  // namespace pellix::testing
