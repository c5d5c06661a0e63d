// Discovery: merged services, the freshness rule, the discovery task's
// results and errors, and two nodes that find each other through published
// records and DNS.
#include "pellix/discovery/discovery.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "pellix/base/base32.hpp"
#include "pellix/discovery/dns.hpp"
#include "pellix/discovery/node_info.hpp"
#include "pellix/discovery/pkarr.hpp"
#include "pellix/discovery/task.hpp"
#include "pellix/discovery/testing/record_server.hpp"
#include "pellix/endpoint/endpoint.hpp"
#include "pellix/endpoint/router.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/manual_clock.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;

// The one protocol every test endpoint offers and the router in TwoNodes accepts.
constexpr std::string_view kAlpn = "/pellix-test/1";

// Dereferences the parse result, so only literals that parse are passed in.
SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }

using Result = std::expected<DiscoveryItem, Error>;

// Yields its results in order, each after its delay, then ends.
class Scripted final : public DiscoveryStream {
public:
    explicit Scripted(std::vector<std::pair<std::chrono::milliseconds, Result>> script) : script_(std::move(script)) {}
    rt::awaitable<std::optional<Result>> next() override {
        // Once past the end, every call returns none without sleeping.
        if (at_ >= script_.size()) co_return std::nullopt;
        // The index moves before the sleep, so each call consumes exactly one entry and delays add
        // up along the script.
        auto& [delay, result] = script_[at_++];
        co_await rt::sleep(delay);
        co_return result;
    }

private:
    std::vector<std::pair<std::chrono::milliseconds, Result>> script_;
    std::size_t at_ = 0;
};

// A service whose every lookup (and, when `subscribable`, its subscription)
// plays the same script.
class ScriptedService final : public Discovery {
public:
    explicit ScriptedService(std::vector<std::pair<std::chrono::milliseconds, Result>> script, bool subscribable = true)
        : script_(std::move(script)), subscribable_(subscribable) {}
    std::string debug_string() const override { return "ScriptedService"; }
    // Every lookup gets its own copy of the script and replays it from the first entry.
    BoxedStream resolve(const Endpoint&, const NodeId&) override { return std::make_unique<Scripted>(script_); }
    // Without a subscription the only way items reach the endpoint is through a lookup.
    BoxedStream subscribe() override { return subscribable_ ? std::make_unique<Scripted>(script_) : nullptr; }
    // Records every publish call so tests can count them.
    void publish(const NodeData& data) override { published.push_back(data); }
    std::vector<NodeData> published;

private:
    std::vector<std::pair<std::chrono::milliseconds, Result>> script_;
    bool subscribable_;
};

// No relay URL, no user data and no last-updated time; only the id, addresses and provenance vary.
DiscoveryItem item(const NodeId& node, std::set<SocketAddr> addrs, std::string_view provenance = "script") {
    return DiscoveryItem{NodeInfo{node, NodeData(std::nullopt, std::move(addrs))}, provenance, std::nullopt};
}

using Script = std::vector<std::pair<std::chrono::milliseconds, Result>>;

// One item with one address, after `delay` (g++ 12 cannot build braced
// lists inside coroutines, so scripts are made out here).
Script one(const NodeId& node, std::string_view address, std::string_view provenance = "script",
           std::chrono::milliseconds delay = 0ms) {
    return Script{{delay, item(node, {addr(address)}, provenance)}};
}

// Ends when the stream does; an error becomes "error: " plus its message, so a script can be
// compared as a list of strings.
rt::awaitable<std::vector<std::string>> drain(BoxedStream stream) {
    std::vector<std::string> out;
    while (auto next = co_await stream->next()) {
        out.push_back(*next ? std::string((*next)->provenance) : "error: " + next->error().message());
    }
    co_return out;
}

// Relays are off and the socket binds to loopback port 0, so the system picks a free port and
// nothing leaves the host.
rt::awaitable<Endpoint> bind_local(Builder builder) {
    std::vector<std::string> alpns;
    alpns.emplace_back(kAlpn);
    auto ep = co_await std::move(builder)
                  .relay_mode(RelayMode::disabled())
                  .alpns(std::move(alpns))
                  .bind_addr_v4(addr("127.0.0.1:0"))
                  .bind();
    EXPECT_TRUE(ep.has_value()) << (ep ? "" : ep.error().chain());
    co_return std::move(*ep);
}

TEST(ConcurrentDiscovery, MergesLookupsPublishesToAllAndEndsWhenAllHave) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    const auto node = SecretKey::generate().public_key();
    // slow yields its item at 40 ms and its error right after; fast yields at 0 ms, giving the
    // order fast, slow, error.
    auto slow_script = one(node, "10.0.0.1:1", "slow", 40ms);
    slow_script.emplace_back(0ms, std::unexpected(Error("slow failed")));
    auto slow = std::make_shared<ScriptedService>(slow_script);
    auto fast = std::make_shared<ScriptedService>(one(node, "10.0.0.2:2", "fast"));
    // With no services resolve and subscribe still return a stream, one that ends at once.
    ConcurrentDiscovery none({});
    ConcurrentDiscovery both({slow, fast});
    const std::vector<std::string> merged = {"fast", "slow", "error: slow failed"};
    const NodeData data(std::nullopt, {addr("10.0.0.3:3")});
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto ep = co_await bind_local(Endpoint::builder());
        none.publish(NodeData());
        EXPECT_TRUE((co_await drain(none.resolve(ep, node))).empty());
        EXPECT_TRUE((co_await drain(none.subscribe())).empty());
        // Items in the order they are ready; an error is an item like any other.
        EXPECT_EQ(co_await drain(both.resolve(ep, node)), merged);
        // Publishing fans out, so each scripted service records exactly one call.
        both.publish(data);
        EXPECT_EQ(slow->published.size(), 1u);
        EXPECT_EQ(fast->published.size(), 1u);
        co_await ep.close();
    });
}

TEST(DiscoverySubscribers, BroadcastsToEveryReceiverAndDropsWithoutOne) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 1});
    const auto node = SecretKey::generate().public_key();
    // Two items that differ only in provenance, so the receiver can tell the last one sent.
    const auto old_item = one(node, "10.0.0.1:1", "old").front().second.value();
    const auto new_item = one(node, "10.0.0.1:1", "new").front().second.value();
    runtime.block_on([&]() -> rt::awaitable<void> {
        DiscoverySubscribers subscribers;
        subscribers.send(old_item);  // nobody listens: dropped
        auto a = subscribers.subscribe();
        auto b = subscribers.subscribe();
        // The last of the 130 sends is the only new item, so its arrival marks the end of what was
        // kept.
        for (int i = 0; i < 130; ++i) subscribers.send(i < 129 ? old_item : new_item);
        // 130 sent, 128 kept: the oldest two are lost for a receiver that lagged.
        auto lagged = co_await a.recv();
        // a's first receive reports the two lost items instead of an item.
        EXPECT_EQ(lagged.error(), (rt::BroadcastRecvError{rt::BroadcastRecvError::Kind::lagged, 2}));
        // b lagged the same way, so its first receive is an error too.
        EXPECT_FALSE((co_await b.recv()).has_value());
        int seen = 0;
        // After the lag b reads the 128 kept items in order; the new one is the last, so the count
        // stops at 128.
        for (;;) {
            auto next = co_await b.recv();
            if (!next) break;
            ++seen;
            if (next->provenance == "new") break;
        }
        EXPECT_EQ(seen, 128);
    });
}

TEST(DiscoveryNeeded, FreshnessIsExactAtTenSeconds) {
    const auto node = SecretKey::generate().public_key();
    const auto relay = *RelayUrl::parse("https://relay.example.org");
    using ns = std::chrono::nanoseconds;
    // Boundary values: exactly 10 s and one nanosecond over it.
    const ns ten = 10s;
    const ns over = ten + ns(1);
    auto direct = [&](std::optional<ns> payload, std::optional<ns> alive) {
        // Only the payload age and last-alive age vary; the address is fixed.
        return DirectPathInfo{addr("10.0.0.1:1"), std::nullopt, std::nullopt, payload, alive, {}};
    };
    auto via = [&](std::optional<ns> alive) { return RelayPathInfo{relay, alive, std::nullopt}; };
    auto info = [&](std::vector<DirectPathInfo> addrs, std::optional<RelayPathInfo> relay_path) {
        return RemoteNodeInfo{node, std::move(relay_path), std::move(addrs), ConnectionType::none(), std::nullopt,
                              std::nullopt};
    };
    // The cases expect: being heard within 10 s, inclusive, keeps the node fresh; a direct path
    // with an alive age counts the younger of its two ages; a payload age without an alive age
    // does not count; one fresh direct address or a fresh relay is enough.
    const struct {
        const char* name;
        std::optional<RemoteNodeInfo> info;
        bool needed;
    } cases[] = {
        {"unknown node", std::nullopt, true},
        {"nothing heard", info({direct(std::nullopt, std::nullopt)}, std::nullopt), true},
        {"direct exactly 10 s", info({direct(ten, ten)}, std::nullopt), false},
        {"direct 10 s + 1 ns", info({direct(over, over)}, std::nullopt), true},
        {"the younger of both ages", info({direct(1s, over)}, std::nullopt), false},
        {"payload age alone does not count", info({direct(1s, std::nullopt)}, std::nullopt), true},
        {"the freshest address", info({direct(over, over), direct(2s, 3s)}, std::nullopt), false},
        {"relay exactly 10 s", info({}, via(ten)), false},
        {"relay 10 s + 1 ns", info({}, via(over)), true},
        {"relay never alive", info({}, via(std::nullopt)), true},
        {"fresh direct, stale relay", info({direct(1s, 1s)}, via(over)), false},
        {"stale direct, fresh relay", info({direct(over, over)}, via(1s)), false},
        {"both stale", info({direct(over, over)}, via(over)), true},
    };
    // Each case's name is printed on failure to tell which row broke.
    for (const auto& c : cases) {
        EXPECT_EQ(discovery_needed(c.info), c.needed) << c.name;
    }

    // The node map's own ages, measured at given instants.
    auto clock = std::make_shared<rt::testing::ManualClock>(1'700'000'000);
    NodeMap map({}, std::make_shared<MagicsockMetrics>(), clock);
    const auto from = addr("10.0.0.9:9");
    map.add_node_addr(NodeAddr(node, std::nullopt, {from}), Source::app());
    // Receiving from the known address marks it heard at the clock's current instant.
    ASSERT_TRUE(map.receive_udp(from).has_value());
    // Exactly 10 s after hearing the node it is still fresh; one nanosecond more makes discovery
    // needed.
    clock->advance(ten);
    EXPECT_FALSE(discovery_needed(map.remote_info(node)));
    clock->advance(ns(1));
    EXPECT_TRUE(discovery_needed(map.remote_info(node)));
}

class DiscoveryTaskTest : public ::testing::Test {
protected:
    // Runs a task for a node the endpoint never heard of, with `service`
    // as the endpoint's discovery; the first result as text.
    std::string first_result(DiscoveryFactory service, const NodeId& target) {
        return runtime.block_on([&]() -> rt::awaitable<std::string> {
            std::optional<Endpoint> bound;
            // A null factory builds an endpoint with no discovery, which makes start fail.
            if (service) {
                bound.emplace(co_await bind_local(Endpoint::builder().discovery(service)));
            } else {
                bound.emplace(co_await bind_local(Endpoint::builder()));
            }
            auto& ep = *bound;
            auto task = DiscoveryTask::start(ep, target);
            std::string out;
            if (!task) {
                // Start failures carry a prefix so they are told apart from the task's own
                // first-result errors.
                out = "start: " + task.error().chain();
            } else {
                auto first = co_await task->wait_first_result();
                out = first ? "ok" : first.error().chain();
            }
            co_await ep.close();
            co_return out;
        });
    }
    // Lookups only: the socket's actor adds what a subscription yields.
    static DiscoveryFactory scripted(std::vector<std::pair<std::chrono::milliseconds, Result>> script) {
        // Non-subscribable, so addresses can only come from the task's lookup.
        return [script](const SecretKey&) { return std::make_shared<ScriptedService>(script, false); };
    }

    rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    NodeId target = SecretKey::generate().public_key();
};

TEST_F(DiscoveryTaskTest, FirstResultsAndTheirErrors) {
    const auto no_results = "Discovery produced no results for " + target.short_hex();
    // Two items without addresses: the lookup ends with nothing usable, so the task reports no
    // results.
    EXPECT_EQ(first_result(scripted({{0ms, item(target, {})}, {0ms, item(target, {})}}), target), no_results);
    Script error_first = {{0ms, std::unexpected(Error("lookup failed"))}};
    error_first.push_back(one(target, "10.0.0.1:1").front());
    EXPECT_EQ(first_result(scripted(error_first), target), no_results);  // the first error ends the task
    Script empty_first = {{0ms, item(target, {})}};
    // An empty item does not end the task: the valid item 10 ms later still succeeds.
    empty_first.push_back(one(target, "10.0.0.1:1", "script", 10ms).front());
    EXPECT_EQ(first_result(scripted(empty_first), target), "ok");
    EXPECT_EQ(first_result(nullptr, target), "start: No discovery services configured");
    // An item about ourselves is refused by the endpoint, yet counts.
    EXPECT_EQ(first_result(
                  [](const SecretKey& me) {
                      return std::make_shared<ScriptedService>(std::vector<std::pair<std::chrono::milliseconds, Result>>{
                          {0ms, item(me.public_key(), {addr("10.0.0.1:1")})}});
                  },
                  target),
              "ok");
    // A publisher alone cannot resolve.
    auto server = testing::RecordServer::start();
    const auto url = server->pkarr_url();
    // PkarrPublisher only publishes, so the task fails with a message that names the node in its
    // long hex form, not the no-results text.
    EXPECT_EQ(first_result([url](const SecretKey& key) { return std::make_shared<PkarrPublisher>(key, boost::urls::url(url)); },
                           target),
              "No discovery service can resolve node " + target.display_hex());
}

TEST_F(DiscoveryTaskTest, AddressesGoToTheNodeMapUnderTheProvenanceAndToSubscribers) {
    auto factory = scripted(one(target, "10.0.0.1:1"));
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto ep = co_await bind_local(Endpoint::builder().discovery(factory));
        // The listener subscribes before the task starts, since broadcast items sent with no
        // receiver are dropped.
        auto listener = ep.discovery_stream();
        auto task = DiscoveryTask::start(ep, target);
        EXPECT_TRUE(task.has_value());
        EXPECT_TRUE((co_await task->wait_first_result()).has_value());
        auto info = ep.magic_sock().node_map().remote_info(target);
        EXPECT_TRUE(info.has_value());
        if (info) {
            // One scripted address gives exactly one direct path in the node map.
            EXPECT_EQ(info->addrs.size(), 1u);
        }
        auto heard = co_await listener.recv();
        EXPECT_TRUE(heard.has_value());
        if (heard) {
            EXPECT_EQ(heard->node_info.node_id, target);
        }

        co_await ep.close();
    });
}

TEST_F(DiscoveryTaskTest, ADelayedTaskThatIsDroppedWhileSleepingLooksNothingUp) {
    auto factory = scripted(one(target, "10.0.0.1:1"));
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto ep = co_await bind_local(Endpoint::builder().discovery(factory));
        // The result is an expected holding an optional task; both must hold a value for the
        // delayed start to be armed.
        auto started = DiscoveryTask::start_after_delay(ep, target, 200ms);
        EXPECT_TRUE(started.has_value() && started->has_value());
        // Drops the task while it sleeps its 200 ms.
        started = std::optional<DiscoveryTask>();
        // Waiting past the delay shows no lookup ran: the node map never learns the target.
        co_await rt::sleep(300ms);
        EXPECT_FALSE(ep.magic_sock().node_map().remote_info(target).has_value());
        co_await ep.close();
    });
}

TEST(DefaultServers, StagingOnlyForNonEmptyUtf8) {
    // Starts from an unset variable so the defaults are the non-staging values.
    unsetenv("PELLIX_FORCE_STAGING_RELAYS");
    const auto url = default_pkarr_relay_url();
    const auto origin = default_dns_origin();
    setenv("PELLIX_FORCE_STAGING_RELAYS", "1", 1);
    const auto staging_url = default_pkarr_relay_url();
    const auto staging_origin = default_dns_origin();
    EXPECT_NE(staging_url, url);
    EXPECT_NE(staging_origin, origin);
    // DNS discovery built with the default origin picks up the staging origin while the variable
    // is set.
    EXPECT_EQ(DnsDiscovery::with_default_origin()->origin_domain(), staging_origin);
    // An empty value and a value that is not valid UTF-8 both leave the defaults in place.
    for (const char* value : {"", "\xff"}) {
        setenv("PELLIX_FORCE_STAGING_RELAYS", value, 1);
        EXPECT_EQ(default_pkarr_relay_url(), url) << value;
        EXPECT_EQ(default_dns_origin(), origin) << value;
    }
    // Unsets the variable again so later tests in the same process see the defaults.
    unsetenv("PELLIX_FORCE_STAGING_RELAYS");
}

TEST(DnsAnswers, AnAnswerAboutAnotherNodeIsRefused) {
    const auto asked = SecretKey::generate().public_key();
    const auto other = SecretKey::generate().public_key();
    // The record name embeds other's z32-encoded id under the origin, so it answers a question
    // about other, not asked.
    const auto name = "_pellix." + z32_encode(other.as_bytes()) + ".dns.example.org";
    dns::Message answer{1, 0x8180, {{name, dns::kTypeTxt, dns::kClassIn}},
                        {dns::txt_record(name, {"addr=10.6.6.6:6"}, 30)}, {}, {}};
    // The answer's own name is checked against the node asked about, so a substituted answer is
    // refused.
    auto refused = node_info_from_answer(answer, asked);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "invalid DNS answer: a query for node " + other.short_hex() + ", not " +
                                             asked.short_hex());
    // The same answer is accepted when other is the node asked about.
    EXPECT_TRUE(node_info_from_answer(answer, other).has_value());
}

// The node-info lookup's own staggering: attempts at 0, 200 and 300 ms of
// 1 s each, on the manual clock.
TEST(NodeLookup, ThreeSilentAttemptsFailAfterOnePointThreeSeconds) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});  // outlives the resolver's sockets
    auto server = testing::RecordServer::start();
    // Every query is dropped, so each attempt can only end by its 1 s deadline.
    server->dns().set_behaviour({.drop = true});
    auto clock = std::make_shared<rt::testing::ManualClock>(1'700'000'000);
    DnsResolverOptions options;
    options.name_servers = {server->dns_server()};
    options.clock = clock;
    const DnsResolver resolver(options);
    const auto node = SecretKey::generate().public_key();
    auto done = runtime.spawn(lookup_node_staggered(resolver, node, server->origin()));
    // Waits until the given number of tasks sleep on the manual clock, then moves it on, so no
    // timer is skipped by advancing too early.
    auto advance = [&](std::size_t sleepers, std::chrono::milliseconds step) {
        ASSERT_TRUE(clock->wait_for_sleepers(sleepers));
        clock->advance(step);
    };
    ASSERT_TRUE(server->dns().wait_for_queries(1));
    // At 199 ms the second attempt is not yet due, so one query only.
    advance(3, 199ms);
    EXPECT_EQ(server->dns().queries().size(), 1u);
    // At 200 ms the second attempt sends its query.
    advance(3, 1ms);
    ASSERT_TRUE(server->dns().wait_for_queries(2));
    // 100 ms more reaches 300 ms and the third attempt.
    advance(3, 100ms);
    ASSERT_TRUE(server->dns().wait_for_queries(3));
    // At 1299 ms the first two deadlines (1000 and 1200 ms) have passed; the third, at 1300 ms,
    // has not.
    advance(3, 999ms);
    EXPECT_FALSE(done.is_finished());
    // The last 1 ms reaches 1300 ms, ending the third attempt and the lookup.
    advance(1, 1ms);
    auto result = done.join_blocking();
    // The spawned task finished and its lookup result holds an error.
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().message(), "no calls succeed: [ deadline elapsed deadline elapsed deadline elapsed ]");
    // Every query, one per attempt, asks the same TXT name.
    for (const auto& q : server->dns().queries()) {
        EXPECT_EQ(q.name, "_pellix." + z32_encode(node.as_bytes()) + "." + server->origin());
        EXPECT_EQ(q.type, dns::kTypeTxt);
    }
}

// Two nodes on loopback: A publishes to the record server, B knows only A's
// node id and finds A's address through DNS.
class TwoNodes : public ::testing::Test {
protected:
    // A fresh record server per test, so one test's published packets never leak into another.
    void SetUp() override { server = testing::RecordServer::start(); }

    Builder builder_for(const SecretKey& key) {
        DnsResolverOptions options;
        options.name_servers = {server->dns_server()};
        const auto url = server->pkarr_url();
        const auto origin = server->origin();
        // Both nodes publish to the record server and resolve through its DNS, with a resolver
        // aimed at that server alone.
        return Endpoint::builder()
            .secret_key(key)
            .dns_resolver(DnsResolver(options))
            .discovery([url](const SecretKey& k) { return std::make_shared<PkarrPublisher>(k, boost::urls::url(url)); })
            .discovery([origin](const SecretKey&) { return std::make_shared<DnsDiscovery>(origin); });
    }
    // Waits (real time) until the server keeps a packet of `node` that
    // carries `address`.
    bool published(const NodeId& node, const SocketAddr& address) {
        const auto text = "addr=" + address.to_string();
        // Polls up to 1000 times 5 ms, about five seconds of real time, as publishing runs on its
        // own task.
        for (int i = 0; i < 1000; ++i) {
            if (auto packet = server->packet(node)) {
                for (const auto& r : packet->message().answers) {
                    // Compares only the first string of each TXT record with "addr=" plus the
                    // address.
                    if (dns::txt_strings(r)->front() == text) return true;
                }
            }
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    class Idle final : public ProtocolHandler {
    public:
        std::string debug_string() const override { return "Idle"; }
        // Holds each accepted connection open until the peer closes it.
        rt::awaitable<std::expected<void, Error>> accept(Connection conn) override {
            co_await conn.closed();
            co_return std::expected<void, Error>();
        }
        rt::awaitable<void> shutdown() override { co_return; }
    };

    std::unique_ptr<testing::RecordServer> server;
    rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 2});
};

TEST_F(TwoNodes, BConnectsKnowingOnlyANodeIdAndFindsANewAddressAfterARepublishes) {
    const auto key_a = SecretKey::generate();
    const auto a_id = key_a.public_key();
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto a = co_await bind_local(builder_for(key_a));
        auto router = Router::builder(a).accept(std::string(kAlpn), std::make_shared<Idle>()).spawn();
        auto b = co_await bind_local(builder_for(SecretKey::generate()));
        // A's first bound socket is the address expected in its published record.
        const auto a_addr = a.bound_sockets().front();
        EXPECT_TRUE(published(a_id, a_addr));

        // B has no address for A, so connecting with the id alone must go through discovery.
        auto conn = co_await b.connect(NodeAddr(a_id), std::string(kAlpn));
        EXPECT_TRUE(conn.has_value()) << (conn ? "" : conn.error().to_string());
        if (conn) {
            EXPECT_EQ(*conn->remote_node_id(), a_id);
            conn->close(0, "");
        }
        auto info = b.magic_sock().node_map().remote_info(a_id);
        EXPECT_TRUE(info.has_value());
        if (info) {
            // The address discovery found is the one A published.
            EXPECT_EQ(info->addrs.front().addr, a_addr);
        }
        co_await router.shutdown();

        // A comes back on another port with the same key and republishes.
        auto a2 = co_await bind_local(builder_for(key_a));
        // Same key, new ephemeral port: the same record name must now carry a2's address.
        const auto a2_addr = a2.bound_sockets().front();
        EXPECT_NE(a2_addr, a_addr);
        EXPECT_TRUE(published(a_id, a2_addr));
        // B's resolver keeps the old answer for its 30 s; they have passed.
        b.dns_resolver().clear_cache();
        // A new task resolves A again and must add the new address to B's node map.
        auto task = DiscoveryTask::start(b, a_id);
        EXPECT_TRUE(task.has_value());
        EXPECT_TRUE((co_await task->wait_first_result()).has_value());
        info = b.magic_sock().node_map().remote_info(a_id);
        EXPECT_TRUE(info.has_value());
        bool found = false;
        // The new address may sit beside the old one, so any match counts.
        for (const auto& d : info ? info->addrs : std::vector<DirectPathInfo>{}) found = found || d.addr == a2_addr;
        EXPECT_TRUE(found);
        co_await a2.close();
        co_await b.close();
    });
}

TEST_F(TwoNodes, ANodeWhoseUploadWasForgedOrThatNeverPublishedIsNotFound) {
    const auto ghost = SecretKey::generate();
    // An upload whose signature does not cover its records is refused, so
    // nothing of it is served or reaches the node map.
    auto packet = *to_signed_packet(NodeInfo{ghost.public_key(), NodeData(std::nullopt, {addr("10.6.6.6:6")})},
                                    ghost, 30);
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto b = co_await bind_local(builder_for(SecretKey::generate()));
        std::vector<uint8_t> tampered(packet.relay_payload().begin(), packet.relay_payload().end());
        // Flipping the low bit of the last payload byte leaves the signature no longer matching.
        tampered.back() ^= 1;
        auto client = *selvras::http::Client::build({});
        auto request = selvras::http::Request::put(
            server->pkarr_url() + "/" + z32_encode(ghost.public_key().as_bytes()),
            std::string(tampered.begin(), tampered.end()));
        // Lets a 400 status come back as an answer so the status can be checked.
        request.error_status_is_answer = true;
        auto answer = co_await client.send(std::move(request));
        EXPECT_TRUE(answer.has_value() && answer->head.status == 400);
        // Nothing was stored for ghost.
        EXPECT_FALSE(server->packet(ghost.public_key()).has_value());
        // With nothing served, B's connect fails with discovery's no-results error.
        auto conn = co_await b.connect(NodeAddr(ghost.public_key()), std::string(kAlpn));
        EXPECT_FALSE(conn.has_value());
        if (!conn) {
            EXPECT_EQ(conn.error().to_string(),
                      fmt::format("No addressing information for NodeId({0}), unable to connect: Discovery service "
                                  "failed: Discovery produced no results for {0}",
                                  ghost.public_key().short_hex()));
        }
        EXPECT_FALSE(b.magic_sock().node_map().remote_info(ghost.public_key()).has_value());

        // Nobody published: every attempt fails and the error joins them.
        auto stream = DnsDiscovery(server->origin()).resolve(b, SecretKey::generate().public_key());
        auto only = co_await stream->next();
        EXPECT_TRUE(only.has_value() && !only->has_value());
        if (only && !*only) {
            EXPECT_TRUE(only->error().message().starts_with("no calls succeed: [ ")) << only->error().message();
        }
        EXPECT_FALSE((co_await stream->next()).has_value());
        co_await b.close();
    });
}

}  // namespace
}  // namespace pellix
