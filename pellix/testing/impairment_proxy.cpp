/*
 * Forwards UDP datagrams between a client and a target through two sockets, damaging them on the
 * way. Every socket and timer handler runs on the one thread running `io`, so the lanes, the
 * random generator and the remembered client are touched only there; only `cut` and the counters
 * are shared with other threads. Each received datagram goes through `pass`, which rules on loss,
 * departure time, corruption, duplication and reordering, then sends it, holds it on a timer of
 * its own, or queues it on its lane for `arm` to release.
 */
#include "pellix/testing/impairment_proxy.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <deque>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace pellix::testing {

using boost::asio::ip::udp;
using Clock = std::chrono::steady_clock;

struct ImpairmentProxy::Impl {
    struct Pending {
        Clock::time_point at;
        udp::endpoint to;
        std::vector<uint8_t> datagram;
        int copies;
    };
    // One direction: when its link is next free, and the datagrams waiting
    // to leave in departure order. Departures only grow (a fixed delay, a
    // link that frees up later and later), so one timer for the head keeps
    // them in order however late the timer fires; separate timers would
    // not (timers that are due together fire in no set order).
    struct Lane {
        explicit Lane(boost::asio::io_context& io) : timer(io) {}
        Clock::time_point free_at{};
        std::deque<Pending> waiting;
        boost::asio::steady_timer timer;
    };

    Impl(udp::endpoint target_addr, Impairments imp, uint64_t seed, const Binds& binds)
        : target(target_addr), impairments(imp), random(seed), front(io, binds.front), back(io, binds.back),
          upstream(io), downstream(io) {}

    void start() {
        receive(front, true);
        receive(back, false);
        // Both receives are queued first so that `io.run` has work and does not return at once.
        thread = std::thread([this] { io.run(); });
    }

    void receive(udp::socket& socket, bool from_client) {
        // Buffer and sender address live on the heap, held by the handler until the receive
        // completes; each receive gets a fresh 64 KiB buffer.
        auto buffer = std::make_shared<std::vector<uint8_t>>(65536);
        auto from = std::make_shared<udp::endpoint>();
        socket.async_receive_from(boost::asio::buffer(*buffer), *from,
                                  [this, &socket, from_client, buffer, from](boost::system::error_code ec, std::size_t n) {
                                      // An aborted receive is not re-armed, which ends this
                                      // socket's loop; any other error forwards nothing and
                                      // re-arms.
                                      if (ec == boost::asio::error::operation_aborted) {
                                          return;
                                      }
                                      if (!ec) {
                                          buffer->resize(n);
                                          if (from_client) {
                                              // The client is whichever address last wrote to the
                                              // front socket; the target's datagrams that arrive
                                              // before any client has written are dropped.
                                              client = *from;
                                              pass(back, upstream, target, std::move(*buffer));
                                          } else if (client) {
                                              pass(front, downstream, *client, std::move(*buffer));
                                          }
                                      }
                                      receive(socket, from_client);
                                  });
    }

    // With `p` at 0 no number is drawn, so a seeded run's sequence depends only on the impairments
    // switched on.
    bool chance(double p) { return p > 0 && std::uniform_real_distribution<double>(0, 1)(random) < p; }

    // When a datagram of `bytes` that arrived `now` leaves, or none when the
    // lane's queue is full.
    std::optional<Clock::time_point> departure(Lane& lane, Clock::time_point now, std::size_t bytes) {
        // The link serves one datagram at a time: `start` is when the one before it finishes, and
        // `queued` is the bytes still ahead. At 50 000 B/s with `queue_bytes` 20 000, 1000-byte
        // datagrams arriving together start 20 ms apart; the 20th sees 19 000 queued and just
        // fits, the 21st sees 20 000 and is refused.
        const auto ready = now + impairments.delay;
        // Without a rate `free_at` never advances, so only the fixed delay applies.
        if (impairments.rate == 0) {
            return ready;
        }
        const auto start = std::max(ready, lane.free_at);
        const double queued = std::chrono::duration<double>(start - ready).count() * double(impairments.rate);
        if (queued + double(bytes) > double(impairments.queue_bytes)) {
            return std::nullopt;
        }
        lane.free_at = start + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(double(bytes) / double(impairments.rate)));
        return start;
    }

    void pass(udp::socket& out, Lane& lane, const udp::endpoint& to, std::vector<uint8_t> datagram) {
        // Cut and lost datagrams return before `departure`, so they use no link time.
        if (cut.load() || chance(impairments.loss)) {
            counters.lost.fetch_add(1);
            return;
        }
        auto at = departure(lane, Clock::now(), datagram.size());
        if (!at) {
            counters.overflowed.fetch_add(1);
            return;
        }
        if (chance(impairments.corrupt) && !datagram.empty()) {
            const auto byte = std::uniform_int_distribution<std::size_t>(0, datagram.size() - 1)(random);
            datagram[byte] ^= static_cast<uint8_t>(1u << std::uniform_int_distribution<int>(0, 7)(random));
            counters.corrupted.fetch_add(1);
        }
        const int copies = chance(impairments.duplicate) ? 2 : 1;
        if (copies == 2) {
            counters.duplicated.fetch_add(1);
        }
        if (chance(impairments.reorder)) {
            // Held back on a timer of its own, so that later datagrams overtake it.
            counters.reordered.fetch_add(1);
            // The timer is captured in its own handler to stay alive; the datagram took its link
            // time in `departure` but skips the lane queue.
            auto timer = std::make_shared<boost::asio::steady_timer>(io, *at + impairments.reorder_by);
            auto held = std::make_shared<std::vector<uint8_t>>(std::move(datagram));
            timer->async_wait([this, &out, to, held, timer, copies](boost::system::error_code ec) {
                if (!ec) send(out, to, *held, copies);
            });
            return;
        }
        // Sent at once only when due and nothing waits ahead of it; otherwise it queues behind the
        // others so departure order holds.
        if (*at <= Clock::now() && lane.waiting.empty()) {
            send(out, to, datagram, copies);
            return;
        }
        lane.waiting.push_back(Pending{*at, to, std::move(datagram), copies});
        // Only a push into an empty lane arms the timer; a non-empty lane already has one pending,
        // which re-arms itself for each new head.
        if (lane.waiting.size() == 1) arm(out, lane);
    }

    void arm(udp::socket& out, Lane& lane) {
        lane.timer.expires_at(lane.waiting.front().at);
        lane.timer.async_wait([this, &out, &lane](boost::system::error_code ec) {
            if (ec) return;
            const auto now = Clock::now();
            // Everything due when the timer fires leaves head first, so a late timer sends its
            // backlog in order.
            while (!lane.waiting.empty() && lane.waiting.front().at <= now) {
                const Pending& p = lane.waiting.front();
                send(out, p.to, p.datagram, p.copies);
                lane.waiting.pop_front();
            }
            if (!lane.waiting.empty()) arm(out, lane);
        });
    }

    void send(udp::socket& out, const udp::endpoint& to, const std::vector<uint8_t>& datagram, int copies) {
        for (int i = 0; i < copies; ++i) {
            boost::system::error_code ec;
            // Send errors are ignored, and each copy still counts as forwarded.
            out.send_to(boost::asio::buffer(datagram), to, 0, ec);
            counters.forwarded.fetch_add(1);
        }
    }

    boost::asio::io_context io;
    udp::endpoint target;
    Impairments impairments;
    std::mt19937_64 random;
    udp::socket front;  // faces the client
    udp::socket back;   // faces the target
    Lane upstream;      // client to target
    Lane downstream;    // target to client
    std::optional<udp::endpoint> client;
    std::atomic<bool> cut{false};
    ProxyCounters counters;
    std::thread thread;
};

ImpairmentProxy::ImpairmentProxy(udp::endpoint target, Impairments impairments, uint64_t seed,
                                 std::optional<Binds> binds)
    : impl_(std::make_unique<Impl>(target, impairments, seed,
                                   binds.value_or(Binds{udp::endpoint(target.address(), 0), udp::endpoint(target.address(), 0)}))) {
    boost::system::error_code ec;
    // 8 MiB receive buffers let bursts wait in the kernel for the single thread; failure to set
    // them is ignored.
    impl_->front.set_option(udp::socket::receive_buffer_size(8 << 20), ec);
    impl_->back.set_option(udp::socket::receive_buffer_size(8 << 20), ec);
    impl_->start();
}

ImpairmentProxy::~ImpairmentProxy() {
    // Stopping `io` makes `run` return; the join finishes before `impl_` and its sockets are
    // destroyed.
    impl_->io.stop();
    impl_->thread.join();
}

udp::endpoint ImpairmentProxy::address() const { return impl_->front.local_endpoint(); }
udp::endpoint ImpairmentProxy::forward_address() const { return impl_->back.local_endpoint(); }
void ImpairmentProxy::set_cut(bool cut) { impl_->cut.store(cut); }
const ProxyCounters& ImpairmentProxy::counters() const { return impl_->counters; }

}  // namespace pellix::testing
