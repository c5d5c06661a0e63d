// Direct-address updates: the request (`re_stun`), the actor's start and end
// of an update, the network report it asks for and the task that waits for
// it, the report's results, and the collection of our direct addresses.
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "pellix/base/log.hpp"
#include "pellix/magicsock/actor.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {

namespace rt = selvras::rt;
namespace net = selvras::net;
using log::Level;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Log target shared by every event this file emits, so all direct-address logs can be filtered
// together.
constexpr std::string_view kTarget = "pellix::magicsock";

bool is_unspecified(const SocketAddr& addr) {
    return std::ranges::all_of(addr.ip_bytes(), [](uint8_t b) { return b == 0; });
}

SocketAddr at_port(const boost::asio::ip::address& ip, uint16_t port) {
    return SocketAddr::from_endpoint({ip, port});
}

// Waits at most 10 s of the socket's clock for the report and hands the
// outcome to the actor, waiting for room in its queue. Runs detached.
rt::awaitable<void> wait_for_net_report(rt::OneShotReceiver<netreport::ReportResult> reply,
                                        rt::Sender<SocketActorMessage> actor, std::string_view reason,
                                        std::shared_ptr<rt::Clock> clock) {
    // Races the one-shot reply against the clock's sleep; the operator cancels the loser, and
    // index 0 of the resulting variant means the reply finished first.
    auto got = co_await (reply.recv() ||
                         clock->sleep(std::chrono::duration_cast<std::chrono::milliseconds>(kNetReportWait)));
    // Starts as the timeout error so that only a reply that actually arrived replaces it.
    netreport::ReportResult result = std::unexpected(Error("net_report report timeout: Elapsed(())"));
    if (got.index() == 0) {
        auto& answer = std::get<0>(got);
        // A receive that yields no value means the reply side went away without answering, which
        // is reported as its own error rather than as a timeout.
        if (answer) {
            result = std::move(*answer);
        } else {
            result = std::unexpected(Error("net_report report not received"));
        }
    }
    // Named, not a temporary of the co_await: g++ 12 destroys such a
    // temporary twice.
    SocketActorMessage message = ActorNetReport{std::move(result), reason};
    (void)co_await actor.send(std::move(message));
}

// Completes a collection: the interface addresses for sockets bound to an
// unspecified address (read on the blocking pool), the bound addresses of
// the others; stores the set and releases the queued call-me-maybes.
rt::awaitable<void> collect_local_addrs_task(std::shared_ptr<MagicSock::Core> msock,
                                             std::map<SocketAddr, DirectAddrType> addrs, SocketAddr local_v4,
                                             std::optional<SocketAddr> local_v6) {
    // Unspecified binds are not reachable addresses by themselves, so they need the machine's
    // interface list; a socket with no v6 side never counts as unspecified.
    const bool any_v4 = is_unspecified(local_v4);
    const bool any_v6 = local_v6 && is_unspecified(*local_v6);
    if (any_v4 || any_v6) {
        // Reading the interfaces may block, so it runs on the blocking pool; if the join fails or
        // yields no state, the whole collection is abandoned, and neither the stored set nor the
        // queued call-me-maybes are touched.
        auto state = co_await rt::Handle::current().spawn_blocking([] { return net::InterfaceState::read(); }).join();
        if (!state || !*state) {
            log::event(Level::warn, kTarget, "spawn panicked");
            co_return;
        }
        std::vector<boost::asio::ip::address> regular;
        std::vector<boost::asio::ip::address> loopback;
        (*state)->usable_ips(regular, loopback);
        const auto& ips = regular.empty() && addrs.empty() ? loopback : regular;
        // An IP is kept only for a family whose socket is unspecified; emplace keeps an earlier
        // type, so an interface address already found by STUN stays Stun.
        for (const auto& ip : ips) {
            if (ip.is_v4() && any_v4) {
                addrs.emplace(at_port(ip, local_v4.port()), DirectAddrType::Local);
            } else if (ip.is_v6() && any_v6) {
                addrs.emplace(at_port(ip, local_v6->port()), DirectAddrType::Local);
            }
        }
    }
    // A socket bound to a concrete address advertises exactly that address, port included.
    if (!any_v4) {
        addrs.emplace(local_v4, DirectAddrType::Local);
    }
    if (local_v6 && !any_v6) {
        addrs.emplace(*local_v6, DirectAddrType::Local);
    }
    std::set<DirectAddr> out;
    for (const auto& [addr, typ] : addrs) {
        out.insert(DirectAddr{addr, typ});
    }
    // Storing comes first because send_queued_call_me_maybes reads the set just stored and sends
    // it to every waiting peer.
    msock->store_direct_addresses(std::move(out));
    msock->send_queued_call_me_maybes();
}

}  // namespace

// A running update is never interrupted: a request arriving meanwhile only overwrites want_update,
// so several requests collapse into one follow-up carrying the latest reason, while the counter
// still counts every call. Otherwise setting update_running to the reason is what starts an
// update.
void MagicSock::Core::re_stun(std::string_view reason) {
    log::event(Level::debug, kTarget, "re_stun: {}", reason);
    m.re_stun_calls.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(update_mutex);
    if (update_running.get()) {
        want_update = reason;
    } else {
        (void)update_running.set(reason);
    }
}

// Clears per-node path state in the node map, logging our short id.
void MagicSock::Core::reset_endpoint_states() {
    log::event(Level::info, kTarget, "reset_endpoint_states{{me={}}}", me_short);
    node_map.reset_node_states();
}

// Starts an update once update_running carries a reason; the port mapper is only asked for a
// mapping here, and whatever it finds is read later through port_mapped_addr in
// collect_direct_addrs.
rt::awaitable<void> SocketActor::refresh_direct_addrs(std::string_view reason) {
    s_.m.update_direct_addrs.fetch_add(1, std::memory_order_relaxed);
    log::event(Level::debug, kTarget, "starting direct addr update ({})", reason);
    if (s_.port_mapper) {
        s_.port_mapper->procure_mapping();
    }
    co_await update_net_info(reason);
}

// Every path ends the update through finish_direct_addr_update, directly or via on_net_report; if
// none did, update_running would stay set and every later re_stun would only fill want_update.
rt::awaitable<void> SocketActor::update_net_info(std::string_view reason) {
    if (s_.closing.load() || s_.closed.load()) {
        log::event(Level::debug, kTarget, "skipping net_report, socket is shutting down");
        co_return;
    }
    if (s_.relay_map.is_empty()) {
        log::event(Level::debug, kTarget, "skipping net_report, empty RelayMap");
        // With no relays there is nothing to measure: a null report is posted to the actor's own
        // queue so it is handled like any report, after messages already queued.
        auto posted = s_.actor_sender.try_send(SocketActorMessage(ActorNetReport{nullptr, reason}));
        if (!posted && posted.error().is_full()) {
            // This actor is the queue's only reader: waiting for room would
            // wait for itself. The result is the same without the message.
            on_net_report(nullptr, reason);
        }
        co_return;
    }
    log::event(Level::debug, kTarget, "requesting net_report report");
    // Only the request is awaited here; the report itself is awaited by a detached task, so the
    // actor keeps handling messages while probes run.
    auto reply = co_await net_report_.request_report(s_.relay_map, report_options_);
    if (!reply) {
        log::event(Level::warn, kTarget, "unable to start net_report generation: {}", reply.error().chain());
        finish_direct_addr_update(reason);
        co_return;
    }
    (void)s_.runtime.spawn(wait_for_net_report(std::move(*reply), s_.actor_sender, reason, s_.clock));
}

// Three outcomes: an error ends the update without collecting addresses; a null report skips the
// net info but still collects port-mapped and local addresses; a full report first updates the
// shared report, IPv6 flag, v4 send flag and home relay.
void SocketActor::on_net_report(const netreport::ReportResult& result, std::string_view reason) {
    if (!result) {
        log::event(Level::warn, kTarget, "failed to generate net_report report for: {}: {}", reason,
                   result.error().chain());
        finish_direct_addr_update(reason);
        return;
    }
    const auto& report = *result;
    if (report) {
        (void)s_.net_report.set(report);
        s_.ipv6_reported->store(report->ipv6);
        const bool no_v4_send = !report->ipv4_can_send;
        log::event(Level::trace, kTarget, "setting no_v4_send {} -> {}", no_v4_send_, no_v4_send);
        no_v4_send_ = no_v4_send;
        // The port-mapped flag is sampled now; collect_direct_addrs may flip it on the kept info
        // if a mapping shows up by then.
        NetInfo info = NetInfo::from_report(*report, s_.port_mapped_addr().has_value());
        // When the report names no preferred relay, choose_fallback_relay supplies one before the
        // home relay is set.
        if (!info.preferred_relay) {
            info.preferred_relay = s_.choose_fallback_relay();
        }
        s_.set_home_relay(info.preferred_relay);
        call_net_info_callback(std::move(info));
    }
    // Collection finishes in a detached task, so the finish below can clear update_running before
    // the new addresses are stored.
    collect_direct_addrs(report);
    finish_direct_addr_update(reason);
}

// The new info replaces the kept one only when same_conditions says conditions changed; relay
// latencies are not compared, so a latency-only change keeps the older info.
void SocketActor::call_net_info_callback(NetInfo info) {
    if (last_net_info_ && last_net_info_->same_conditions(info)) {
        return;
    }
    last_net_info_ = std::move(info);
}

void SocketActor::finish_direct_addr_update(std::string_view reason) {
    std::lock_guard lock(s_.update_mutex);
    // want_update is taken under the mutex re_stun uses, so a concurrent request either lands here
    // as the follow-up or finds update_running cleared and starts a fresh update.
    const auto wanted = std::exchange(s_.want_update, std::nullopt);
    // Once closed, a pending follow-up is dropped and no periodic re-stun is scheduled, but
    // update_running is still cleared below.
    if (!s_.closed.load()) {
        if (wanted) {
            // Through "none", so that the actor sees a change even when the
            // follow-up's reason is the one that just ran.
            (void)s_.update_running.set(std::nullopt);
            (void)s_.update_running.set(wanted);
            return;
        }
        // Only a finish without a follow-up schedules the next periodic re-stun, a fresh random
        // period from now.
        re_stun_period_ = random_re_stun_period();
        re_stun_next_ = s_.clock->now() + re_stun_period_;
        log::event(Level::debug, kTarget, "scheduling periodic_stun to run in {}s",
                   std::chrono::duration_cast<std::chrono::seconds>(re_stun_period_).count());
    }
    (void)s_.update_running.set(std::nullopt);
    log::event(Level::debug, kTarget, "direct addr update done ({})", reason);
}

void SocketActor::collect_direct_addrs(const std::shared_ptr<const netreport::Report>& report) {
    // The first type recorded for an address stays: port-mapped, then STUN,
    // then STUN with our local port, then local.
    std::map<SocketAddr, DirectAddrType> addrs;
    // A port mapping that appeared after on_net_report built the info is recorded on the kept info
    // as well.
    if (auto external = s_.port_mapped_addr()) {
        addrs.emplace(*external, DirectAddrType::Portmapped);
        if (last_net_info_ && !last_net_info_->have_port_map) {
            last_net_info_->have_port_map = true;
        }
    }
    if (report) {
        if (report->global_v4) {
            addrs.emplace(*report->global_v4, DirectAddrType::Stun);
            if (report->mapping_varies_by_dest_ip.value_or(false) && s_.sockets.port != 0) {
                addrs.emplace(at_port(report->global_v4->to_endpoint().address(), s_.sockets.port),
                              DirectAddrType::Stun4LocalPort);
            }
        }
        if (report->global_v6) {
            addrs.emplace(*report->global_v6, DirectAddrType::Stun);
        }
    }
    // Placeholder only; the pair is copied under the shared lock so v4 and v6 come from one
    // consistent state.
    SocketAddr local_v4 = SocketAddr::v4({0, 0, 0, 0}, 0);
    std::optional<SocketAddr> local_v6;
    {
        std::shared_lock lock(s_.sockets.local_addrs_mutex);
        local_v4 = s_.sockets.local_v4;
        local_v6 = s_.sockets.local_v6;
    }
    (void)s_.runtime.spawn(collect_local_addrs_task(msock_, std::move(addrs), local_v4, local_v6));
}

// Empty both when there is no port mapper and when it has no external address yet.
std::optional<SocketAddr> MagicSock::Core::port_mapped_addr() const {
    return port_mapper ? port_mapper->external_address().get() : std::nullopt;
}

NetInfo NetInfo::from_report(const netreport::Report& report, bool have_port_map) {
    NetInfo info;
    info.preferred_relay = report.preferred_relay;
    info.portmap_probe = report.portmap_probe;
    info.mapping_varies_by_dest_ip = report.mapping_varies_by_dest_ip;
    info.hair_pinning = report.hair_pinning;
    info.ipv6 = report.ipv6;
    info.os_has_ipv6 = report.os_has_ipv6;
    info.udp = report.udp;
    info.icmpv4 = report.icmpv4;
    info.icmpv6 = report.icmpv6;
    info.have_port_map = have_port_map;
    // Latencies become seconds and are keyed by relay URL text plus "-v4" or "-v6", e.g. 25 ms to
    // a relay becomes 0.025 under its URL with "-v4" appended.
    const auto seconds = [](std::chrono::nanoseconds d) { return static_cast<double>(d.count()) / 1e9; };
    for (const auto& [url, latency] : report.relay_v4_latency) {
        info.relay_latency[std::string(url.text()) + "-v4"] = seconds(latency);
    }
    for (const auto& [url, latency] : report.relay_v6_latency) {
        info.relay_latency[std::string(url.text()) + "-v6"] = seconds(latency);
    }
    return info;
}

bool NetInfo::same_conditions(const NetInfo& other) const {
    const auto icmp_equal = [](const std::optional<bool>& a, const std::optional<bool>& b) {
        // A missing ICMP result on either side counts as equal, so a report that skipped an ICMP
        // probe does not by itself count as a change.
        return !a || !b || *a == *b;
    };
    return portmap_probe == other.portmap_probe && mapping_varies_by_dest_ip == other.mapping_varies_by_dest_ip &&
           hair_pinning == other.hair_pinning && ipv6 == other.ipv6 && os_has_ipv6 == other.os_has_ipv6 &&
           udp == other.udp && icmp_equal(icmpv4, other.icmpv4) && icmp_equal(icmpv6, other.icmpv6) &&
           have_port_map == other.have_port_map && preferred_relay == other.preferred_relay;
}

}  // namespace pellix
