#include "pellix/endpoint/rtt_actor.hpp"

#include <algorithm>
#include <vector>

#include "pellix/base/log.hpp"

namespace pellix {

namespace rt = selvras::rt;

namespace {

constexpr std::string_view kTarget = "pellix::endpoint::rtt";

rt::awaitable<void> watch(RttMessage message, std::shared_ptr<MagicsockMetrics> metrics) {
    bool was_direct_before = false;
    for (;;) {
        auto next = co_await message.conn_type_stream.updated();
        if (!next) {
            co_return;  // the node's state is gone
        }
        if (!message.connection.network_path_changed()) {
            co_return;  // the connection is gone
        }
        log::event(log::Level::debug, kTarget, "Congestion controller state reset{{node_id={} new_type={}}}",
                   message.node_id.short_hex(), next->to_string());
        if (next->kind == ConnectionType::Kind::Direct && !was_direct_before) {
            was_direct_before = true;
            metrics->connection_became_direct.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

// One watch per registered connection. The watches of connections that have
// closed are dropped (their tasks aborted) whenever the list has doubled
// since the last sweep: a peer that connects again and again leaves nothing
// behind, and the work stays constant per registration.
struct Watch {
    quic::WeakConnection connection;
    rt::AbortOnDropHandle<void> task;
};

rt::awaitable<void> run(rt::Receiver<RttMessage> rx, std::shared_ptr<MagicsockMetrics> metrics,
                        std::shared_ptr<std::atomic<std::size_t>> count) {
    std::vector<Watch> watches;
    std::size_t after_sweep = 0;
    for (;;) {
        auto message = co_await rx.recv();
        if (!message) {
            break;
        }
        if (watches.size() >= 2 * after_sweep + 16) {
            std::erase_if(watches, [](const Watch& w) { return w.task.is_finished() || !w.connection.alive(); });
            after_sweep = watches.size();
        }
        auto connection = message->connection;
        watches.push_back({std::move(connection), rt::AbortOnDropHandle<void>(rt::spawn(watch(std::move(*message), metrics)))});
        count->store(watches.size(), std::memory_order_relaxed);
        metrics->connection_handshake_success.fetch_add(1, std::memory_order_relaxed);
    }
    log::event(log::Level::debug, kTarget, "rtt-actor finished");
}

}  // namespace

RttHandle::RttHandle(std::shared_ptr<MagicsockMetrics> metrics) {
    auto [tx, rx] = rt::channel<RttMessage>(16);
    tx_.emplace(std::move(tx));
    task_ = rt::spawn(run(std::move(rx), std::move(metrics), watch_count_));
}

RttHandle::~RttHandle() {
    task_.abort();
    tx_.reset();
}

std::size_t RttHandle::watch_count() const { return watch_count_->load(std::memory_order_relaxed); }

std::expected<void, rt::TrySendError<RttMessage>> RttHandle::register_connection(RttMessage message) const {
    return tx_->try_send(std::move(message));
}

}  // namespace pellix
