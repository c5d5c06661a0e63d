// The magic socket's one task for the relay path. It owns one
// `ActiveRelayActor` per relay server in use (the home relay's among them),
// routes each batch of outgoing datagrams to the actor of its relay, or to
// one on whose connection the destination is present, starting actors as
// needed, tells the actors which one serves the home relay, and keeps the
// home relay's actor running. Datagrams that relays deliver go from the
// actors straight into the socket's receive queue.
//
// It reads of the socket only what `RelayActorOptions` holds, so it does not
// depend on the whole socket. All state lives on its task; it stops when its
// stop signal is cancelled or either input channel ends, and then gives its
// actors 3 s to end before aborting them.
#pragma once

#include <atomic>
#include <boost/url/url.hpp>
#include <map>
#include <memory>
#include <optional>

#include "pellix-relay/client/client.hpp"
#include "pellix-relay/dns/resolver.hpp"
#include "pellix/base/watchable.hpp"
#include "pellix/magicsock/metrics.hpp"
#include "pellix/magicsock/relay_actor/active_relay.hpp"
#include "pellix/magicsock/relay_channels.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"

namespace pellix::relay_actor {

inline constexpr std::size_t PRIORITY_INBOX_CAPACITY = 32;
inline constexpr std::size_t INBOX_CAPACITY = 64;
inline constexpr std::size_t DATAGRAM_INBOX_CAPACITY = 64;
inline constexpr std::size_t RELAY_KEY_CACHE_CAPACITY = 128;
inline constexpr std::chrono::milliseconds RELAY_SHUTDOWN_TIMEOUT = 3s;

// The magic socket's fields the relay path reads.
struct RelayActorOptions {
    RelayActorOptions(SecretKey key, DnsResolver resolver)
        : secret_key(std::move(key)), dns_resolver(std::move(resolver)) {}

    Watchable<std::optional<RelayUrl>> my_relay{std::nullopt};  // the home relay
    SecretKey secret_key;
    DnsResolver dns_resolver;
    std::optional<boost::urls::url> proxy_url;
    std::shared_ptr<std::atomic<bool>> ipv6_reported = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<MagicsockMetrics> metrics = std::make_shared<MagicsockMetrics>();
    relay::RelayProtocol protocol = relay::RelayProtocol::Relay;
    // Time of every timer on the relay path; the system clock when null.
    std::shared_ptr<selvras::rt::Clock> clock;
};

class RelayActor {
public:
    RelayActor(RelayActorOptions options, std::shared_ptr<RelayDatagramRecvQueue> received_datagrams);
    RelayActor(RelayActor&&) noexcept;
    ~RelayActor();

    // Kept by the socket; cancelling it stops the actor and its actors.
    selvras::rt::CancellationToken stop_signal() const;

    // Runs until shut down; consumes the actor.
    static selvras::rt::awaitable<void> run(std::unique_ptr<RelayActor> self,
                                            selvras::rt::Receiver<RelayActorCommand> inbox,
                                            RelayDatagramSendChannelReceiver datagrams);

    struct Inner;

private:
    std::unique_ptr<Inner> inner_;
};

}  // namespace pellix::relay_actor
