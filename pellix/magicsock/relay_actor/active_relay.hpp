// The task that keeps this node's connection to one relay server: it dials
// with a time-out, serves the connection until it breaks, is told to stop or
// has been idle too long, and redials after a failure with an exponential
// back-off. While dialing it drops the datagrams that pile up for it; while
// connected it packs them into relay packets, sends them, keeps the
// connection alive with pings and hands what the server delivers to the
// magic socket's receive queue.
//
// The relay actor starts one per relay URL in use and feeds it through three
// bounded channels: route queries (answered first), commands, and datagrams.
// All state lives on the actor's task; every wait checks its sources in a
// fixed order, the stop signal first (select.hpp). Time is the options'
// clock, so tests can drive it by hand.
#pragma once

#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <variant>
#include <vector>

#include "pellix-relay/client/client.hpp"
#include "pellix-relay/ping_tracker.hpp"
#include "pellix/magicsock/metrics.hpp"
#include "pellix/magicsock/relay_channels.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/oneshot.hpp"

namespace pellix::relay_actor {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds RELAY_INACTIVE_CLEANUP_TIME = 60s;
inline constexpr std::chrono::milliseconds UNDELIVERABLE_DATAGRAM_TIMEOUT = 3s;
inline constexpr std::chrono::milliseconds RELAY_DIAL_TIMEOUT = 10s;
inline constexpr std::chrono::milliseconds RELAY_PING_INTERVAL = 15s;
inline constexpr std::chrono::milliseconds PING_TIMEOUT = 5s;
inline constexpr std::chrono::milliseconds SEND_TIMEOUT = 15s;
inline constexpr std::size_t DATAGRAM_BATCH_LIMIT = 20;
// A lost connection resets the back-off only when it had lasted this long;
// a server that accepts and drops at once would otherwise be redialled in a
// hot loop.
inline constexpr std::chrono::milliseconds BACKOFF_RESET_AFTER = 30s;

// Is `node` present on this actor's connection? Answered false while dialing.
struct RouteQuery {
    NodeId node;
    selvras::rt::OneShotSender<bool> reply;
};

struct UpdateHomeRelay {
    bool home;
};
struct VerifyConnection {
    std::vector<boost::asio::ip::address> local_ips;
};
using ActiveRelayCommand = std::variant<UpdateHomeRelay, VerifyConnection>;

struct ActiveRelayOptions {
    RelayUrl url;
    relay::ClientBuilder client_builder;
    selvras::rt::Receiver<RouteQuery> priority_inbox;
    selvras::rt::Receiver<ActiveRelayCommand> inbox;
    selvras::rt::Receiver<RelaySendItem> datagram_inbox;
    std::shared_ptr<RelayDatagramRecvQueue> received_datagrams;
    selvras::rt::CancellationToken stop_signal;
    std::shared_ptr<MagicsockMetrics> metrics;
    std::shared_ptr<selvras::rt::Clock> clock;
};

// 10 ms doubling (in single precision) to 16 s, each delay plus up to 100 %
// random jitter; no limit on the count.
class ReconnectBackoff {
public:
    ReconnectBackoff();
    // The next wait: base + base * r, r uniform in [0, 1).
    std::chrono::nanoseconds next_delay();
    // The base of the last delay handed out.
    std::chrono::nanoseconds base() const { return base_; }

private:
    std::chrono::nanoseconds base_{0};
    bool started_ = false;
    std::minstd_rand random_;
};

// How a relay connection attempt or connection ended.
struct RelayConnectionError {
    enum class Kind { Connect, Handshake, Lost };
    Kind kind;
    Error error;
    // "Failed to connect to relay server: ...", "Failed to handshake with
    // relay server: ...", "Lost connection to relay server: ...".
    std::string text() const;
};

// Per connection: what the datagram path knows about it.
struct RelayConnectionState {
    relay::PingTracker ping_tracker{PING_TIMEOUT};
    std::set<NodeId> present_nodes;
    std::optional<NodeId> last_sender;
    std::optional<relay::PingData> pending_pong;
    bool established = false;
};

// Handles one message from the server: received packets go to `queue` as
// datagrams from their sender, pings wait for their pong, pongs mark the
// connection established. Never fails.
void handle_relay_message(relay::ReceivedMessage message, RelayConnectionState& state, const RelayUrl& url,
                          RelayDatagramRecvQueue& queue);

class ActiveRelayActor {
public:
    explicit ActiveRelayActor(ActiveRelayOptions options);

    // The reconnect loop; returns when the actor's work is over (a stop,
    // a closed channel, inactivity while not serving the home relay).
    selvras::rt::awaitable<void> run();

private:
    struct Ended {};
    using DialOutcome = std::variant<Ended, Error, relay::RelayClient>;
    struct AttemptResult {
        std::optional<RelayConnectionError> error;
        std::chrono::steady_clock::duration connected_for{};
    };
    using MessageItem = std::optional<std::expected<relay::ReceivedMessage, Error>>;

    selvras::rt::awaitable<AttemptResult> run_attempt();
    selvras::rt::awaitable<DialOutcome> dialing_phase();
    selvras::rt::awaitable<std::expected<relay::RelayClient, Error>> dial_relay();
    selvras::rt::awaitable<std::optional<RelayConnectionError>> connected_phase(relay::RelayClient client);
    // One send step; an error ends the connection.
    selvras::rt::awaitable<std::expected<void, Error>> run_sending(
        selvras::rt::awaitable<std::expected<void, Error>> send, RelayConnectionState& state,
        selvras::rt::Receiver<MessageItem>& messages);
    void set_home_relay(bool home);
    void rearm_inactivity_timer();
    bool inactive() const;
    void answer_query(RouteQuery query, const RelayConnectionState* state);
    // Hands a message from the reader to the datagram path; the error that
    // ends the connection for the stream's end or a read error.
    std::optional<Error> take_message(MessageItem item, RelayConnectionState& state);

    ActiveRelayOptions o_;
    bool is_home_relay_ = false;
    std::chrono::steady_clock::time_point inactivity_deadline_;
};

}  // namespace pellix::relay_actor
