#include "pellix/endpoint/rtt_actor.hpp"

#include "pellix/base/log.hpp"
#include "platform/runtime/task_group.hpp"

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
            continue;
        }
        log::event(log::Level::debug, kTarget, "Congestion controller state reset{{node_id={} new_type={}}}",
                   message.node_id.short_hex(), next->to_string());
        if (next->kind == ConnectionType::Kind::Direct && !was_direct_before) {
            was_direct_before = true;
            metrics->connection_became_direct.fetch_add(1, std::memory_order_relaxed);
        }
    }
}

rt::awaitable<void> run(rt::Receiver<RttMessage> rx, std::shared_ptr<MagicsockMetrics> metrics) {
    rt::TaskGroup<void> watches;
    for (;;) {
        auto message = co_await rx.recv();
        if (!message) {
            break;
        }
        watches.spawn(watch(std::move(*message), metrics));
        metrics->connection_handshake_success.fetch_add(1, std::memory_order_relaxed);
    }
    log::event(log::Level::debug, kTarget, "rtt-actor finished");
}

}  // namespace

RttHandle::RttHandle(std::shared_ptr<MagicsockMetrics> metrics) {
    auto [tx, rx] = rt::channel<RttMessage>(16);
    tx_.emplace(std::move(tx));
    task_ = rt::spawn(run(std::move(rx), std::move(metrics)));
}

RttHandle::~RttHandle() {
    task_.abort();
    tx_.reset();
}

std::expected<void, rt::TrySendError<RttMessage>> RttHandle::register_connection(RttMessage message) const {
    return tx_->try_send(std::move(message));
}

}  // namespace pellix
