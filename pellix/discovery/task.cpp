/*
 * Runs discovery lookups as spawned coroutines and reports the first outcome through a one-shot
 * channel. `start` and `start_after_delay` check the endpoint's discovery service, spawn `run` (or
 * `run_after`, which sleeps and then checks again whether a lookup is needed), and wrap the task
 * in an abort-on-drop handle together with the receiving end. `run` passes each non-empty address
 * to the node map and to discovery subscribers and sends at most one report. `discovery_needed`
 * judges staleness from the node map's remote info.
 */
#include "pellix/discovery/task.hpp"

#include <fmt/format.h>

#include "pellix/base/log.hpp"
#include "pellix/endpoint/endpoint.hpp"

namespace pellix {

namespace rt = selvras::rt;

namespace {

constexpr std::string_view kTarget = "pellix::discovery";

using Report = std::expected<void, Error>;

// Each exit path sends on `first` unless it was already used. It sends an error when there is no
// service or no stream, success after the first address, or a "no results" error when the stream
// ends first.
rt::awaitable<void> run(Endpoint ep, NodeId node, rt::OneShotSender<Report> first) {
    const auto span = fmt::format("discovery{{me={} node={}}}", ep.node_id().short_hex(), node.short_hex());
    const auto& service = ep.magic_sock().discovery();
    if (!service) {
        (void)first.send(std::unexpected(Error("No discovery service configured")));
        co_return;
    }
    auto stream = service->resolve(ep, node);
    if (!stream) {
        (void)first.send(
            std::unexpected(Error(fmt::format("No discovery service can resolve node {}", node.display_hex()))));
        co_return;
    }
    log::event(log::Level::debug, kTarget, "{}: starting", span);
    // Held in an optional so the success report goes out once, on the first non-empty address;
    // later addresses only reach the node map and the subscribers.
    std::optional<rt::OneShotSender<Report>> pending(std::move(first));
    while (auto next = co_await stream->next()) {
        if (!*next) {
            log::event(log::Level::warn, kTarget, "{}: discovery service produced error{{err={:#}}}", span,
                       next->error());
            // A service error ends the whole lookup. If no address came before it, the report sent
            // is the "no results" error below, not this error.
            break;
        }
        const DiscoveryItem& item = **next;
        auto addr = item.node_addr();
        if (addr.is_empty()) {
            log::event(log::Level::debug, kTarget, "{}: empty address found{{provenance={}}}", span, item.provenance);
            // Empty addresses neither report success nor reach subscribers.
            continue;
        }
        log::event(log::Level::debug, kTarget, "{}: new address found{{provenance={} addr={}}}", span,
                   item.provenance, addr.debug_string());
        // A refused add (our own id, our own addresses) still counts: the
        // connect that waits then finds no address and says so.
        (void)ep.add_node_addr_with_source(std::move(addr), std::string(item.provenance));
        if (pending) {
            (void)pending->send(Report());
            pending.reset();
        }
        ep.magic_sock().discovery_subscribers().send(item);
    }
    if (pending) {
        (void)pending->send(
            std::unexpected(Error(fmt::format("Discovery produced no results for {}", node.short_hex()))));
    }
}

rt::awaitable<void> run_after(Endpoint ep, NodeId node, rt::OneShotSender<Report> first,
                              std::chrono::milliseconds delay) {
    co_await rt::sleep(delay);
    // Checked again after the sleep because the node map may hold fresh paths by now. In that case
    // the lookup is skipped and reported as a success.
    if (!discovery_needed(ep, node)) {
        log::event(log::Level::debug, kTarget, "discovery{{me={} node={}}}: no discovery needed, abort",
                   ep.node_id().short_hex(), node.short_hex());
        (void)first.send(Report());
        co_return;
    }
    co_await run(std::move(ep), node, std::move(first));
}

}  // namespace

bool discovery_needed(const std::optional<RemoteNodeInfo>& info) {
    if (!info) {
        return true;
    }
    std::optional<std::chrono::nanoseconds> direct;
    for (const auto& a : info->addrs) {
        if (a.last_payload && a.last_alive) {
            // A path's age is the smaller of its two ages, and paths missing either age are
            // ignored. For 3s since payload and 12s since alive, the path counts as 3s old, which
            // is fresh.
            const auto age = std::min(*a.last_payload, *a.last_alive);
            direct = direct ? std::min(*direct, age) : age;
        }
    }
    const auto relay = info->relay_url ? info->relay_url->last_alive : std::nullopt;
    const auto stale = [](std::chrono::nanoseconds age) { return age > kDiscoveryStaleness; };
    // A lookup is needed only when every known kind of path is stale. Direct at 12s and relay at
    // 4s gives false, because the relay is still fresh. With neither kind known the answer is
    // true.
    if (direct && relay) {
        return stale(*direct) && stale(*relay);
    }
    if (direct) {
        return stale(*direct);
    }
    if (relay) {
        return stale(*relay);
    }
    return true;
}

bool discovery_needed(const Endpoint& endpoint, const NodeId& node) {
    return discovery_needed(endpoint.magic_sock().node_map().remote_info(node));
}

std::expected<DiscoveryTask, Error> DiscoveryTask::start(const Endpoint& endpoint, const NodeId& node) {
    // The same check runs again inside `run`; this one fails the call before anything is spawned.
    if (!endpoint.magic_sock().discovery()) {
        return std::unexpected(Error("No discovery services configured"));
    }
    auto [tx, rx] = rt::oneshot<Report>();
    auto task = rt::spawn(run(endpoint, node, std::move(tx)));
    return DiscoveryTask(rt::AbortOnDropHandle<void>(std::move(task)), std::move(rx));
}

std::expected<std::optional<DiscoveryTask>, Error> DiscoveryTask::start_after_delay(
    const Endpoint& endpoint, const NodeId& node, std::optional<std::chrono::milliseconds> delay) {
    if (!discovery_needed(endpoint, node)) {
        return std::optional<DiscoveryTask>();
    }
    if (!endpoint.magic_sock().discovery()) {
        return std::unexpected(Error("No discovery services configured"));
    }
    auto [tx, rx] = rt::oneshot<Report>();
    auto task = delay ? rt::spawn(run_after(endpoint, node, std::move(tx), *delay))
                      : rt::spawn(run(endpoint, node, std::move(tx)));
    return std::optional<DiscoveryTask>(DiscoveryTask(rt::AbortOnDropHandle<void>(std::move(task)), std::move(rx)));
}

rt::awaitable<std::expected<void, Error>> DiscoveryTask::wait_first_result() {
    auto report = co_await first_.recv();
    // No report arrives when the sending side went away without sending.
    if (!report) {
        co_return std::unexpected(Error("discovery task ended without a result"));
    }
    co_return std::move(*report);
}

}  // namespace pellix
