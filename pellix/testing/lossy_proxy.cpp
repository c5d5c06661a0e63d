/*
 * Relays UDP between a client and `target` through two sockets bound to the target's address on
 * free ports: `front` faces the client and `back` faces the target. One thread runs the
 * io_context, so the receive handlers, `pass`, `send` and the delay timers all run there and share
 * `client` and `random`. `cut` and the counters are atomic because the test thread sets or reads
 * them.
 */
#include "pellix/testing/lossy_proxy.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace pellix::testing {

using boost::asio::ip::udp;

struct LossyProxy::Impl {
    Impl(udp::endpoint target_addr, Impairments imp, uint64_t seed)
        : target(target_addr),
          impairments(imp),
          random(seed),
          front(io, udp::endpoint(target_addr.address(), 0)),
          back(io, udp::endpoint(target_addr.address(), 0)) {}

    void start() {
        receive(front, true);
        receive(back, false);
        thread = std::thread([this] { io.run(); });
    }

    void receive(udp::socket& socket, bool from_client) {
        // A fresh 64 KiB buffer per receive holds any UDP payload and moves into `pass`. The
        // shared pointers keep it and the sender alive until the handler runs.
        auto buffer = std::make_shared<std::vector<uint8_t>>(65536);
        auto from = std::make_shared<udp::endpoint>();
        socket.async_receive_from(boost::asio::buffer(*buffer), *from,
                                  [this, &socket, from_client, buffer, from](boost::system::error_code ec, std::size_t n) {
                                      // Closing or cancelling the socket ends this loop; any other
                                      // error just re-arms it below.
                                      if (ec == boost::asio::error::operation_aborted) {
                                          return;
                                      }
                                      if (!ec) {
                                          buffer->resize(n);
                                          if (from_client) {
                                              // The latest sender on `front` is where answers go.
                                              // Answers that arrive on `back` before any client
                                              // wrote are dropped without being counted.
                                              client = *from;
                                              pass(back, target, std::move(*buffer));
                                          } else if (client) {
                                              pass(front, *client, std::move(*buffer));
                                          }
                                      }
                                      receive(socket, from_client);
                                  });
    }

    // A p of 0 returns false without drawing, so only enabled impairments consume numbers from the
    // seeded generator.
    bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(random) < p; }

    void pass(udp::socket& out, const udp::endpoint& to, std::vector<uint8_t> datagram) {
        if (cut.load() || chance(impairments.loss)) {
            counters.lost.fetch_add(1);
            return;
        }
        if (chance(impairments.corrupt) && !datagram.empty()) {
            // Flips one bit: for a 10-byte datagram `at` is 0..9, and a shift of 3 XORs that byte
            // with 0x08.
            const auto at = std::uniform_int_distribution<std::size_t>(0, datagram.size() - 1)(random);
            datagram[at] ^= static_cast<uint8_t>(1u << std::uniform_int_distribution<int>(0, 7)(random));
            counters.corrupted.fetch_add(1);
        }
        const int copies = chance(impairments.duplicate) ? 2 : 1;
        if (copies == 2) {
            counters.duplicated.fetch_add(1);
        }
        if (chance(impairments.reorder)) {
            counters.reordered.fetch_add(1);
            // Both copies wait for `delay` (3 ms by default) on a timer whose handler keeps the
            // timer and payload alive, so datagrams passed meanwhile go out first.
            auto timer = std::make_shared<boost::asio::steady_timer>(io, impairments.delay);
            auto held = std::make_shared<std::vector<uint8_t>>(std::move(datagram));
            timer->async_wait([this, &out, to, held, timer, copies](boost::system::error_code ec) {
                if (!ec) {
                    send(out, to, *held, copies);
                }
            });
            return;
        }
        send(out, to, datagram, copies);
    }

    void send(udp::socket& out, const udp::endpoint& to, const std::vector<uint8_t>& datagram, int copies) {
        for (int i = 0; i < copies; ++i) {
            boost::system::error_code ec;
            out.send_to(boost::asio::buffer(datagram), to, 0, ec);
            // Counts each copy, so a duplicated datagram adds 2 to `forwarded`.
            counters.forwarded.fetch_add(1);
        }
    }

    boost::asio::io_context io;
    udp::endpoint target;
    Impairments impairments;
    std::mt19937_64 random;
    udp::socket front;  // faces the client
    udp::socket back;   // faces the target
    std::optional<udp::endpoint> client;
    std::atomic<bool> cut{false};
    ProxyCounters counters;
    std::thread thread;
};

LossyProxy::LossyProxy(udp::endpoint target, Impairments impairments, uint64_t seed)
    : impl_(std::make_unique<Impl>(target, impairments, seed)) {
    boost::system::error_code ec;
    // Asks for 8 MiB (8 << 20) receive buffers; a refused option only sets `ec`, and construction
    // goes on.
    impl_->front.set_option(udp::socket::receive_buffer_size(8 << 20), ec);
    impl_->back.set_option(udp::socket::receive_buffer_size(8 << 20), ec);
    impl_->start();
}

LossyProxy::~LossyProxy() {
    // Stopping makes `io.run()` return so the join ends; handlers still pending are discarded with
    // the io_context.
    impl_->io.stop();
    impl_->thread.join();
}

udp::endpoint LossyProxy::address() const { return impl_->front.local_endpoint(); }
udp::endpoint LossyProxy::forward_address() const { return impl_->back.local_endpoint(); }
void LossyProxy::set_cut(bool cut) { impl_->cut.store(cut); }
const ProxyCounters& LossyProxy::counters() const { return impl_->counters; }

}  // namespace pellix::testing
