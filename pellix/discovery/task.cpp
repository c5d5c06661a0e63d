#include "pellix/discovery/task.hpp"

#include <fmt/format.h>

#include "pellix/base/log.hpp"

namespace pellix {

namespace rt = selvras::rt;

namespace {

constexpr auto kRecentPath = std::chrono::seconds(10);
constexpr std::string_view kTarget = "pellix::discovery";

using Report = std::expected<void, Error>;

rt::awaitable<void> resolve(MagicSock msock, NodeId node, rt::OneShotSender<Report> first,
                            std::optional<std::chrono::milliseconds> delay) {
    if (delay) {
        co_await rt::sleep(*delay);
        if (!needs_discovery(msock, node)) {
            log::event(log::Level::debug, kTarget, "no discovery needed, abort");
            first.send(Report());
            co_return;
        }
    }
    std::optional<rt::OneShotSender<Report>> pending(std::move(first));
    auto results = msock.discovery()->resolve(node);
    if (results) {
        for (;;) {
            auto item = co_await results->recv();
            if (!item) {
                break;
            }
            if (!*item) {
                log::event(log::Level::debug, kTarget, "discovery{{node={}}}: {:#}", node.short_hex(), item->error());
                continue;
            }
            auto added = msock.add_node_addr((*item)->node_addr, Source::discovery((*item)->provenance));
            if (added && pending) {
                pending->send(Report());
                pending.reset();
            }
        }
    }
    if (pending) {
        pending->send(std::unexpected(Error(fmt::format("Discovery produced no results for {}", node.short_hex()))));
    }
}

}  // namespace

bool needs_discovery(const MagicSock& msock, const NodeId& node) {
    auto info = msock.node_map().remote_info(node);
    if (!info) {
        return true;
    }
    std::optional<std::chrono::nanoseconds> direct;
    for (const auto& a : info->addrs) {
        if (a.last_payload && a.last_alive) {
            const auto t = std::min(*a.last_payload, *a.last_alive);
            direct = direct ? std::min(*direct, t) : t;
        }
    }
    const auto relay = info->relay_url ? info->relay_url->last_alive : std::nullopt;
    if (!direct && !relay) {
        return true;
    }
    if (direct && relay) {
        return *direct > kRecentPath && *relay > kRecentPath;
    }
    return (direct ? *direct : *relay) > kRecentPath;
}

std::expected<DiscoveryTask, Error> DiscoveryTask::start(const MagicSock& msock, const NodeId& node) {
    if (!msock.discovery()) {
        return std::unexpected(Error("No discovery services configured"));
    }
    auto [tx, rx] = rt::oneshot<Report>();
    auto task = rt::spawn(resolve(msock, node, std::move(tx), std::nullopt));
    return DiscoveryTask(rt::AbortOnDropHandle<void>(std::move(task)), std::move(rx));
}

std::expected<std::optional<DiscoveryTask>, Error> DiscoveryTask::start_after_delay(
    const MagicSock& msock, const NodeId& node, std::optional<std::chrono::milliseconds> delay) {
    if (!needs_discovery(msock, node)) {
        return std::optional<DiscoveryTask>();
    }
    if (!msock.discovery()) {
        return std::unexpected(Error("No discovery services configured"));
    }
    auto [tx, rx] = rt::oneshot<Report>();
    auto task = rt::spawn(resolve(msock, node, std::move(tx), delay));
    return std::optional<DiscoveryTask>(DiscoveryTask(rt::AbortOnDropHandle<void>(std::move(task)), std::move(rx)));
}

rt::awaitable<std::expected<void, Error>> DiscoveryTask::first_arrived() {
    auto report = co_await first_.recv();
    if (!report) {
        co_return std::unexpected(Error("discovery task ended without a result"));
    }
    co_return std::move(*report);
}

}  // namespace pellix
