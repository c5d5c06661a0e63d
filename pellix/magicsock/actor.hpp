// The socket's actor: one task that owns the socket's slow and periodic
// work, so that the send and receive paths never wait for it. Its loop waits
// on seven sources and serves one per iteration, starting the search at a
// source chosen at random so that none starves the others:
//
//   1. its messages (`SocketActorMessage`: shutdown, ping expiry, network
//      report results, network-change notices);
//   2. the periodic re-STUN timer (a fresh random 20 to 26 s period after
//      each update that had no follow-up);
//   3. changes of the port mapper's external address;
//   4. the heartbeat, every 5 s on a fixed grid (missed ticks come back to
//      back): pruning, keep-alive pings;
//   5. changes of the direct-address update state (`MagicSock::Core::re_stun`);
//   6. link changes from the network monitor (a channel of 8 flags);
//   7. node addresses found by the discovery service.
//
// Direct-address updates (direct_addrs.cpp): at most one runs; requests made
// meanwhile fold into one follow-up carrying the last reason. An update asks
// the network report without waiting for the report: a detached task waits
// at most 10 s for it and posts the result back as a message, which the loop
// applies (home relay, our addresses) before it ends the update.
//
// Link changes (link_change.cpp): a minor one asks for an update; a major
// one rebinds the sockets, clears the DNS cache, asks for an update, tells
// the relay actor our local addresses and resets every node's paths.
//
// Every time comes from the socket's clock. The actor is owned by its task;
// its steps are public so that tests can run one at a time.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string_view>

#include "pellix/magicsock/core.hpp"
#include "pellix/magicsock/net_info.hpp"
#include "platform/net/net_monitor.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"

namespace pellix {

inline constexpr Duration kHeartbeatInterval = std::chrono::seconds(5);
inline constexpr Duration kNetReportWait = std::chrono::seconds(10);
inline constexpr std::size_t kLinkChangeCapacity = 8;

// A period drawn uniformly from [20 s, 26 s].
Duration random_re_stun_period();

class SocketActor {
public:
    SocketActor(std::shared_ptr<MagicSock::Core> msock, selvras::rt::Receiver<SocketActorMessage> inbox,
                selvras::rt::CancellationToken relay_actor_cancel, std::shared_ptr<selvras::net::NetMonitor> monitor,
                netreport::NetReportClient net_report, netreport::Options report_options);

    // The actor's task: runs the loop; a refused link-change registration
    // ends it with a warning.
    static selvras::rt::awaitable<void> task(std::unique_ptr<SocketActor> actor);
    // Ends after `Shutdown`, or with the monitor's refusal at the start.
    selvras::rt::awaitable<std::expected<void, Error>> run();

    // ---- Direct-address updates and their reports (direct_addrs.cpp).
    selvras::rt::awaitable<void> refresh_direct_addrs(std::string_view reason);
    selvras::rt::awaitable<void> update_net_info(std::string_view reason);
    void on_net_report(const netreport::ReportResult& result, std::string_view reason);
    void finish_direct_addr_update(std::string_view reason);
    void call_net_info_callback(NetInfo info);
    void collect_direct_addrs(const std::shared_ptr<const netreport::Report>& report);
    void handle_ping_actions(std::vector<PingAction> actions);

    // ---- Link changes (link_change.cpp).
    selvras::rt::awaitable<void> on_link_change(bool is_major);
    selvras::rt::awaitable<void> forward_network_change();

    const std::optional<NetInfo>& last_net_info() const { return last_net_info_; }
    bool no_v4_send() const { return no_v4_send_; }
    Instant re_stun_due() const { return re_stun_next_; }

private:
    // One served source; false after `Shutdown`.
    selvras::rt::awaitable<bool> handle_message(SocketActorMessage message);
    void on_heartbeat();
    void on_discovered(const DiscoveryItem& item);
    void shut_down();

    std::shared_ptr<MagicSock::Core> msock_;
    MagicSock::Core& s_;
    selvras::rt::Receiver<SocketActorMessage> inbox_;
    selvras::rt::CancellationToken relay_actor_cancel_;
    std::shared_ptr<selvras::net::NetMonitor> monitor_;
    // The network report: its actor lives as long as this actor, and every
    // request carries the same options (our sockets for STUN).
    netreport::NetReportClient net_report_;
    const netreport::Options report_options_;

    Duration re_stun_period_;
    Instant re_stun_next_;
    std::optional<NetInfo> last_net_info_;
    bool no_v4_send_ = false;
};

}  // namespace pellix
