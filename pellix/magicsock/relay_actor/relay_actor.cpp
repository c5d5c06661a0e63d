/*
 * Runs the relay actor's loop and keeps its per-relay bookkeeping. `Inner` maps each URL to the
 * three senders of its running ActiveRelayActor, and holds the task group that runs the actors and
 * a channel on which each task reports its end. `run` polls, in order, the stop signal, ended
 * tasks, commands and outgoing datagrams, and handles one item per pass; when none is ready it
 * sleeps on all four. Routing a datagram can leave one delivery pending, and while it is pending
 * no further datagrams are read. On exit the loop cancels every actor and waits a bounded time for
 * them.
 */
#include "pellix/magicsock/relay_actor/relay_actor.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <exception>

#include "pellix-relay/clock_timeout.hpp"
#include "pellix/base/log.hpp"
#include "pellix/magicsock/relay_actor/log.hpp"
#include "pellix/magicsock/relay_actor/select.hpp"
#include "platform/runtime/task_group.hpp"

namespace pellix::relay_actor {

namespace asio = boost::asio;
namespace rt = selvras::rt;

namespace {

// The sending ends of one ActiveRelayActor's three channels; copies are kept in the map and handed
// out for routing.
struct ActiveRelaySenders {
    rt::Sender<RouteQuery> priority_inbox;
    rt::Sender<ActiveRelayCommand> inbox;
    rt::Sender<RelaySendItem> datagram_inbox;
};

// Runs every wait together and returns when all have ended.
rt::awaitable<void> all_of(std::vector<rt::awaitable<void>> waits) {
    // An empty list returns at once rather than building an empty parallel group.
    if (waits.empty()) {
        co_return;
    }
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, rt::awaitable<void>{}, asio::deferred));
    std::vector<Op> ops;
    for (auto& w : waits) {
        // Each wait becomes a deferred operation on the current executor so the parallel group can
        // start them together; the group's results are discarded.
        ops.push_back(asio::co_spawn(ex, std::move(w), asio::deferred));
    }
    (void)co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
}

// Sends `value` once there is room; a closed channel is ignored.
template <class T>
rt::awaitable<void> send_ignoring_closed(rt::Sender<T> to, T value) {
    (void)co_await to.send(std::move(value));
}

// Tells the relay actor that an actor's task has ended, whichever way:
// normally, by a panic (the stack unwinds through it) or by being aborted.
struct EndNotice {
    RelayUrl url;
    rt::Sender<std::pair<RelayUrl, bool>> ended;  // (url, panicked)
    // Counts the exceptions in flight at construction. The destructor reports a panic when more
    // are in flight, that is, when it runs during unwinding.
    int exceptions = std::uncaught_exceptions();
    // try_send never waits; with the channel full the notice is lost.
    ~EndNotice() { (void)ended.try_send({url, std::uncaught_exceptions() > exceptions}); }
};

}  // namespace

struct RelayActor::Inner {
    RelayActorOptions options;
    std::shared_ptr<RelayDatagramRecvQueue> received_datagrams;
    rt::CancellationToken stop;
    std::map<RelayUrl, ActiveRelaySenders> relay_senders;
    // Both of these stay empty until `run` creates them on the running task.
    std::optional<rt::TaskGroup<void>> relay_tasks;
    std::optional<std::pair<rt::Sender<std::pair<RelayUrl, bool>>, rt::Receiver<std::pair<RelayUrl, bool>>>> ended;

    // The home relay is read from the watchable; it is none when no home is set.
    std::optional<RelayUrl> home() const { return options.my_relay.get(); }

    void log_active_relays() const {
        std::string list;
        if (!relay_senders.empty()) {
            list = ":";
            for (const auto& [url, senders] : relay_senders) {
                list += fmt::format(" relay-{}", url.text());
            }
        }
        debug("{} active relay conns{}", relay_senders.size(), list);
    }

    ActiveRelaySenders start_active_relay_actor(const RelayUrl& url) {
        debug("Adding relay connection url={}", url.text());
        // Each actor gets its own builder and channels, and a stop signal that is a child of
        // `stop`, so cancelling `stop` reaches every actor.
        relay::ClientBuilder builder(url, options.secret_key, options.dns_resolver);
        builder.key_cache(KeyCache(RELAY_KEY_CACHE_CAPACITY)).protocol(options.protocol);
        // The selector reads the shared IPv6 flag each time it is called, so a later change
        // reaches clients that were built earlier.
        builder.address_family_selector([flag = options.ipv6_reported] { return flag->load(std::memory_order_relaxed); });
        if (options.proxy_url) {
            builder.proxy_url(*options.proxy_url);
        }
        auto [datagram_tx, datagram_rx] = rt::channel<RelaySendItem>(DATAGRAM_INBOX_CAPACITY);
        auto [priority_tx, priority_rx] = rt::channel<RouteQuery>(PRIORITY_INBOX_CAPACITY);
        auto [inbox_tx, inbox_rx] = rt::channel<ActiveRelayCommand>(INBOX_CAPACITY);
        ActiveRelayOptions actor_options{url,
                                         std::move(builder),
                                         std::move(priority_rx),
                                         std::move(inbox_rx),
                                         std::move(datagram_rx),
                                         received_datagrams,
                                         stop.child_token(),
                                         options.metrics,
                                         options.clock};
        // The task owns the actor. EndNotice lives in the coroutine frame, so it reports the end
        // however the task finishes.
        relay_tasks->spawn([actor = std::make_shared<ActiveRelayActor>(std::move(actor_options)), url,
                            ended_tx = ended->first]() -> rt::awaitable<void> {
            EndNotice notice{url, ended_tx};
            co_await actor->run();
        });
        return {priority_tx, inbox_tx, datagram_tx};
    }

    // Returns the existing senders, or else starts an actor. A new actor for the home URL is told
    // at once that it is home, because it starts with is_home_relay_ false.
    ActiveRelaySenders senders_for_relay(const RelayUrl& url) {
        if (auto it = relay_senders.find(url); it != relay_senders.end()) {
            return it->second;
        }
        auto senders = start_active_relay_actor(url);
        if (home() == url) {
            UpdateHomeRelay update{true};
            // try_send keeps the loop from suspending; on failure the cause, full or closed, is
            // logged.
            auto told = senders.inbox.try_send(ActiveRelayCommand(update));
            if (!told) {
                log::event(log::Level::error, kTarget, "Home relay not set, send to new actor failed: {}.",
                           told.error().is_full() ? "no available capacity" : "channel closed");
            }
        }
        relay_senders.emplace(url, senders);
        log_active_relays();
        return senders;
    }

    void prune_relays() {
        // Entries whose command inbox reports closed are removed; afterwards the home relay's
        // actor is started again if its entry was among them.
        std::erase_if(relay_senders, [](const auto& entry) { return entry.second.inbox.is_closed(); });
        if (auto url = home()) {
            (void)senders_for_relay(*url);
        }
        log_active_relays();
    }

    rt::awaitable<void> announce_home_relay(RelayUrl url) {
        std::vector<rt::awaitable<void>> sends;
        for (const auto& [u, senders] : relay_senders) {
            // Each actor learns whether it is home: true only for `url`, false for the rest. The
            // sends run together and each waits for room.
            UpdateHomeRelay update{u == url};
            sends.push_back(send_ignoring_closed(senders.inbox, ActiveRelayCommand(update)));
        }
        co_await all_of(std::move(sends));
        (void)senders_for_relay(url);
    }

    rt::awaitable<void> verify_connections(std::vector<asio::ip::address> local_ips) {
        std::vector<rt::awaitable<void>> sends;
        for (const auto& [u, senders] : relay_senders) {
            VerifyConnection verify{local_ips};
            sends.push_back(send_ignoring_closed(senders.inbox, ActiveRelayCommand(std::move(verify))));
        }
        co_await all_of(std::move(sends));
        log_active_relays();
    }

    rt::awaitable<void> handle_command(RelayActorCommand command) {
        if (auto* changed = std::get_if<HomeRelayChanged>(&command)) {
            co_await announce_home_relay(changed->url);
        } else {
            co_await verify_connections(std::get<VerifyConnections>(command).local_ips);
        }
    }

    // The relay through which `node` is reachable now, else `url`: every
    // actor is asked at once, and the first yes wins.
    rt::awaitable<RelayUrl> find_relay_for_node(RelayUrl url, NodeId node) {
        // With no actors there is no one to ask, so the item's own URL is used.
        if (relay_senders.empty()) {
            co_return url;
        }
        // Answers come back as the asked actor's index, or none for "no".
        constexpr std::size_t kNo = SIZE_MAX;
        std::vector<RelayUrl> asked;
        // The capacity equals the number of actors, so every query task's try_send fits.
        auto [answers_tx, answers_rx] = rt::channel<std::size_t>(relay_senders.size());
        rt::TaskGroup<void> queries;
        for (const auto& [u, senders] : relay_senders) {
            const std::size_t index = asked.size();
            asked.push_back(u);
            // Each query waits for room in the priority inbox and then for the oneshot reply; a
            // refused send or a missing reply counts as no.
            queries.spawn([index, prio = senders.priority_inbox, node, tx = answers_tx]() -> rt::awaitable<void> {
                auto [reply, answer] = rt::oneshot<bool>();
                RouteQuery query{node, std::move(reply)};
                auto sent = co_await prio.send(std::move(query));
                bool present = false;
                if (sent) {
                    auto got = co_await answer.recv();
                    present = got && *got;
                }
                (void)tx.try_send(present ? index : kNo);
            });
        }
        // Reads at most one answer per actor. With three actors answering no, no, yes, the third
        // read returns the yes actor's URL; with three noes the item's URL is used.
        for (std::size_t i = 0; i < asked.size(); ++i) {
            auto answer = co_await answers_rx.recv();
            if (answer && *answer != kNo) {
                co_return asked[*answer];
            }
        }
        co_return url;
    }

    struct PendingSend {
        RelayUrl url;
        rt::AbortOnDropHandle<void> delivery;
    };

    // Routes one item; a full datagram inbox gives back a delivery that
    // waits for room on a task of its own and reports to `delivered`.
    rt::awaitable<std::optional<PendingSend>> route_datagrams(RelaySendItem item, rt::Sender<RelayUrl> delivered) {
        std::optional<ActiveRelaySenders> senders;
        // A known URL is used directly; otherwise the actors are asked whether the destination is
        // on one of their connections.
        if (auto it = relay_senders.find(item.url); it != relay_senders.end()) {
            senders = it->second;
        } else {
            auto relay = co_await find_relay_for_node(item.url, item.remote_node);
            senders = senders_for_relay(relay);
        }
        const RelayUrl url = item.url;
        // try_send comes first so that the common case does not suspend the loop.
        auto offered = senders->datagram_inbox.try_send(std::move(item));
        if (offered) {
            co_return std::nullopt;
        }
        if (offered.error().is_closed()) {
            warn("Dropped datagram(s): ActiveRelayActor closed. url={}", url.text());
            co_return std::nullopt;
        }
        // With the inbox full, the item is moved out of the error into a task that waits for room.
        // That task reports to `delivered` in both outcomes, so the loop can read datagrams again.
        auto delivery = rt::spawn([tx = senders->datagram_inbox, waiting = std::move(offered.error().value), url,
                                   delivered]() mutable -> rt::awaitable<void> {
            auto sent = co_await tx.send(std::move(waiting));
            if (!sent) {
                warn("Dropped datagram(s): ActiveRelayActor closed. url={}", url.text());
            }
            (void)delivered.try_send(url);
        });
        // The task's handle is kept in PendingSend, and `run` holds at most one of these at a
        // time.
        co_return PendingSend{url, rt::AbortOnDropHandle<void>(std::move(delivery))};
    }

    rt::awaitable<void> close_all_relays() {
        // Cancelling `stop` also cancels every actor's child token; each task is then joined until
        // none is left.
        stop.cancel();
        for (;;) {
            auto next = co_await relay_tasks->join_next();
            if (!next) {
                break;
            }
        }
        log_active_relays();
    }
};

// Inner starts with an empty stop token and an empty map, and with no task group yet. A missing
// clock is replaced with the system clock so that every timer has one.
RelayActor::RelayActor(RelayActorOptions options, std::shared_ptr<RelayDatagramRecvQueue> received_datagrams)
    : inner_(std::make_unique<Inner>(Inner{std::move(options), std::move(received_datagrams), {}, {}, {}, {}})) {
    if (!inner_->options.clock) {
        inner_->options.clock = std::make_shared<rt::SystemClock>();
    }
}

RelayActor::RelayActor(RelayActor&&) noexcept = default;
RelayActor::~RelayActor() = default;

rt::CancellationToken RelayActor::stop_signal() const { return inner_->stop; }

rt::awaitable<void> RelayActor::run(std::unique_ptr<RelayActor> self, rt::Receiver<RelayActorCommand> inbox,
                                    RelayDatagramSendChannelReceiver datagrams) {
    Inner& in = *self->inner_;
    // The task group and the ended channel are created here, on the running task.
    in.relay_tasks.emplace(rt::Handle::current());
    in.ended.emplace(rt::channel<std::pair<RelayUrl, bool>>(1024));
    auto& ended_rx = in.ended->second;
    // Capacity 1 suffices, since at most one delivery is pending.
    auto [delivered_tx, delivered_rx] = rt::channel<RelayUrl>(1);
    std::optional<Inner::PendingSend> pending;
    for (;;) {
        // Each pass checks in priority order (stop, ended actors, commands, then datagrams),
        // handles at most one item and restarts from the top.
        if (in.stop.is_cancelled()) {
            debug("shutting down");
            break;
        }
        if (auto ended = ended_rx.try_recv()) {
            if (ended->second) {
                log::event(log::Level::error, kTarget, "ActiveRelayActor task panicked: {}", ended->first.text());
            }
            (void)co_await in.relay_tasks->join_next();
            in.prune_relays();
            continue;
        }
        if (auto command = inbox.try_recv()) {
            // The command runs under a child token, so a stop also cancels a command that is
            // waiting for room in an actor's inbox.
            auto child = in.stop.child_token();
            (void)co_await child.run_until_cancelled(in.handle_command(std::move(*command)));
            continue;
        } else if (command.error() == rt::TryRecvError::closed) {
            debug("Inbox dropped, shutting down.");
            break;
        }
        // While a delivery is pending no new datagram is read, so the socket's channel fills up;
        // the loop looks only for the delivery's report instead.
        if (!pending) {
            if (auto item = datagrams.try_recv()) {
                auto child = in.stop.child_token();
                auto routed = co_await child.run_until_cancelled(in.route_datagrams(std::move(*item), delivered_tx));
                if (routed && *routed) {
                    pending = std::move(**routed);
                }
                continue;
            } else if (item.error() == rt::TryRecvError::closed) {
                debug("Datagram send channel dropped, shutting down.");
                break;
            }
        } else if (delivered_rx.try_recv()) {
            pending.reset();
            continue;
        }
        // Nothing was ready, so the loop sleeps until any source has something, watching the
        // delivery channel in place of datagrams while a delivery is pending.
        std::vector<rt::awaitable<void>> waits;
        waits.push_back(in.stop.cancelled());
        waits.push_back(ended_rx.ready());
        waits.push_back(inbox.ready());
        waits.push_back(pending ? delivered_rx.ready() : datagrams.ready());
        co_await wait_any(std::move(waits));
    }

    // Shutdown gets RELAY_SHUTDOWN_TIMEOUT on the options' clock. On timeout a warning is logged,
    // and the tasks still running are dropped below.
    auto closed = co_await clock_timeout(*in.options.clock, RELAY_SHUTDOWN_TIMEOUT, in.close_all_relays());
    if (!closed) {
        warn("Failed to shut down all ActiveRelayActors");
    }
    // The pending delivery's handle is dropped before the task group.
    pending.reset();
    in.relay_tasks.reset();  // aborts what still runs
}

}  // namespace pellix::relay_actor
