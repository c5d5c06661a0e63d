/*
 * Tests DnsResolver against a DnsResponder that serves added records and counts the queries it
 * receives. Covered are address and URL lookups, caching shared across copies, outliving the
 * runtime of a first lookup, and the fallback and filtering of the name-server configuration.
 * Staggered lookups run on a manual clock, and a direct stagger_call test keeps an attempt running
 * after the call returns.
 */
#include "pellix-relay/dns/resolver.hpp"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>
#include <atomic>
#include <fstream>
#include <thread>

#include "pellix-relay/dns/stagger.hpp"
#include "pellix-relay/testing/dns_responder.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/manual_clock.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;
using testing::DnsResponder;

IpAddr ip(const char* text) { return boost::asio::ip::make_address(text); }

class DnsTest : public ::testing::Test {
protected:
    // Points the resolver at the responder alone; a null clock leaves the resolver on the system
    // clock.
    DnsResolver resolver(std::shared_ptr<rt::Clock> clock = nullptr) {
        DnsResolverOptions options;
        options.resolv_conf = "/dev/null";  // no search list from the machine
        options.name_servers = {dns_->server()};
        options.clock = std::move(clock);
        return DnsResolver(std::move(options));
    }

    template <class T>
    T run(rt::awaitable<T> task) {
        return runtime_.block_on(std::move(task));
    }

    // Two workers let one staggered attempt spin on a worker while another finishes on the other.
    rt::Runtime runtime_ = rt::Runtime::multi_thread({.worker_threads = 2});
    std::unique_ptr<DnsResponder> dns_ = DnsResponder::start();
};

// A records come in record order before the AAAA address. A name with only an A record still
// succeeds in the combined lookup, while its AAAA lookup alone is an error, not an empty list. A
// name with no records fails both families and reports both.
TEST_F(DnsTest, AddressLookups) {
    dns_->add(dns::a_record("both.test", {192, 0, 2, 1}, 60));
    dns_->add(dns::a_record("both.test", {192, 0, 2, 2}, 60));
    dns_->add(dns::aaaa_record("both.test", ip("2001:db8::1").to_v6().to_bytes(), 60));
    dns_->add(dns::a_record("v4only.test", {192, 0, 2, 3}, 60));
    dns_->add(dns::aaaa_record("v6only.test", ip("2001:db8::6").to_v6().to_bytes(), 60));
    auto r = resolver();

    auto both = run(r.lookup_ipv4_ipv6("both.test.", 1s));
    ASSERT_TRUE(both) << both.error().message();
    EXPECT_EQ(*both, (std::vector<IpAddr>{ip("192.0.2.1"), ip("192.0.2.2"), ip("2001:db8::1")}));

    auto v4only = run(r.lookup_ipv4_ipv6("v4only.test.", 1s));
    ASSERT_TRUE(v4only);
    EXPECT_EQ(*v4only, std::vector<IpAddr>{ip("192.0.2.3")});
    auto v6 = run(r.lookup_ipv6("v4only.test.", 1s));
    EXPECT_FALSE(v6);

    auto none = run(r.lookup_ipv4_ipv6("missing.test.", 1s));
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message().starts_with("Ipv4: ")) << none.error().message();
    EXPECT_NE(none.error().message().find(", Ipv6: "), std::string::npos);

    struct Case {
        const char* url;
        bool prefer_ipv6;
        std::string expected;
    };
    // These cases trace resolve_host's choice: v6only.test with IPv4 preferred falls back to its
    // AAAA address, and v4only.test does the reverse. Literals come back as given, without port or
    // brackets, and a URL with no host is Invalid URL.
    const Case cases[] = {
        {"https://both.test./", false, "192.0.2.1"},
        {"https://both.test./", true, "2001:db8::1"},
        {"https://v6only.test./", false, "2001:db8::6"},
        {"https://v4only.test./", true, "192.0.2.3"},
        {"https://10.1.2.3:8443/", true, "10.1.2.3"},
        {"https://[2001:db8::9]/", false, "2001:db8::9"},
        {"unix:/relay", false, "Invalid URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = boost::urls::parse_uri(c.url).value();
        auto got = run(r.resolve_host(url, c.prefer_ipv6, 1s));
        EXPECT_EQ(got ? got->to_string() : got.error().message(), c.expected);
    }
}

// The TTL of 30 s makes the answer cacheable. The copy shares the cache, and its upper-case name
// maps to the same key, so the responder still counts one query; clearing through the copy empties
// the cache r reads too, and the next lookup asks again.
TEST_F(DnsTest, AnswersAreCachedUntilCleared) {
    dns_->add(dns::txt_record("_pellix.node.example", {"relay=https://relay.example./", "addr=192.0.2.1:4433"}, 30));
    auto r = resolver();
    auto copy = r;
    auto first = run(r.lookup_txt("_pellix.node.example.", 1s));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_EQ(first->answers.size(), 1u);
    EXPECT_EQ(first->answers[0].name, "_pellix.node.example");
    EXPECT_EQ(first->answers[0].type, dns::kTypeTxt);
    EXPECT_EQ(dns::txt_strings(first->answers[0]),
              (std::vector<std::string>{"relay=https://relay.example./", "addr=192.0.2.1:4433"}));
    EXPECT_TRUE(run(copy.lookup_txt("_PELLIX.node.example.", 1s)));
    EXPECT_EQ(dns_->queries().size(), 1u);
    copy.clear_cache();
    EXPECT_TRUE(run(r.lookup_txt("_pellix.node.example.", 1s)));
    EXPECT_EQ(dns_->queries().size(), 2u);
}

// The runtime of a resolver's first lookup (a blob pool worker's, say) may
// end long before the resolver: the resolver keeps answering on others and
// is dropped after it without touching what that runtime owned.
TEST_F(DnsTest, AResolverOutlivesTheRuntimeOfItsFirstLookup) {
    dns_->add(dns::a_record("short.test", {192, 0, 2, 1}, 0));  // never cached: every lookup asks
    auto r = resolver();
    {
        // A current-thread runtime that ends with this block; the second lookup, on runtime_, must
        // still reach the responder, which the count of 2 confirms.
        auto first = rt::Runtime::current_thread({});
        auto answer = first.block_on(r.lookup_ipv4("short.test.", 1s));
        EXPECT_TRUE(answer) << answer.error().message();
    }
    auto again = run(r.lookup_ipv4("short.test.", 1s));
    EXPECT_TRUE(again) << again.error().message();
    EXPECT_EQ(dns_->queries().size(), 2u);
}

TEST(DnsConfig, UnreadableConfigurationUsesTheLocalResolverOnly) {
    DnsResolverOptions missing;
    missing.resolv_conf = "/nonexistent/resolv.conf";
    EXPECT_EQ(DnsResolver(missing).name_servers(),
              (std::vector<std::pair<IpAddr, uint16_t>>{{ip("127.0.0.1"), 53}, {ip("::1"), 53}}));

    auto path = std::filesystem::temp_directory_path() / "pellix-relay-resolv.conf";
    std::ofstream(path) << "nameserver fec0:0:0:ffff::1\nnameserver 192.0.2.53\nnameserver fec0:0:0:ffff::3\n";
    DnsResolverOptions conf;
    conf.resolv_conf = path;
    EXPECT_EQ(DnsResolver(conf).name_servers(), (std::vector<std::pair<IpAddr, uint16_t>>{{ip("192.0.2.53"), 53}}));
    std::filesystem::remove(path);
}

// Staggered lookups on the manual clock: which attempt asks when, and what
// the caller gets.
class StaggerTest : public DnsTest {
protected:
    std::shared_ptr<rt::testing::ManualClock> clock_ = std::make_shared<rt::testing::ManualClock>(1'700'000'000);

    // Moves the clock by `step` once `sleepers` timers are waiting, so that
    // every attempt has armed its timer before time moves on.
    void advance(std::size_t sleepers, std::chrono::milliseconds step) {
        ASSERT_TRUE(clock_->wait_for_sleepers(sleepers));
        clock_->advance(step);
    }
};

// Delays are offsets from the start: attempts at 0, 200 and 300 ms. While queries are dropped, the
// clock at 199 ms shows one query, 200 ms brings the second, and 299 ms still shows two. Answering
// is switched on before 300 ms, so the third attempt's reply decides the result.
TEST_F(StaggerTest, AttemptsAtZeroTwoHundredAndThreeHundredMilliseconds) {
    dns_->add(dns::a_record("late.test", {192, 0, 2, 7}, 0));
    dns_->set_behaviour({.drop = true});
    auto r = resolver(clock_);
    auto done = runtime_.spawn(r.lookup_ipv4_staggered("late.test.", 1s, {200, 300}));
    ASSERT_TRUE(dns_->wait_for_queries(1));
    advance(3, 199ms);  // two delays and the first attempt's time-out
    EXPECT_EQ(dns_->queries().size(), 1u);
    advance(3, 1ms);
    ASSERT_TRUE(dns_->wait_for_queries(2));
    advance(3, 99ms);
    EXPECT_EQ(dns_->queries().size(), 2u);
    // The third attempt is answered: it wins though the first two still wait.
    dns_->set_behaviour({});
    advance(3, 1ms);
    auto result = done.join_blocking();
    ASSERT_TRUE(result && *result);
    EXPECT_EQ(**result, std::vector<IpAddr>{ip("192.0.2.7")});
    EXPECT_EQ(dns_->queries().size(), 3u);
}

// Each attempt times out 1 s after it starts, at 1000, 1200 and 1300 ms. The clock reaches 200,
// 300, then 1299 ms, when only the third attempt's timer still sleeps; one more millisecond fails
// it, and the error lists one deadline elapsed per attempt.
TEST_F(StaggerTest, ThreeTimeOutsFailAfterOnePointThreeSeconds) {
    dns_->set_behaviour({.drop = true});
    auto r = resolver(clock_);
    auto done = runtime_.spawn(r.lookup_ipv4_staggered("silent.test.", 1s, {200, 300}));
    advance(3, 200ms);
    advance(3, 100ms);
    advance(3, 999ms);
    EXPECT_FALSE(done.is_finished());
    advance(1, 1ms);
    auto result = done.join_blocking();
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_EQ(result->error().message(), "no calls succeed: [ deadline elapsed deadline elapsed deadline elapsed ]");
}

// NXDOMAIN fails the first attempt at once, yet 20 ms of real time later no second query exists:
// the next attempt still waits for its offset. The two sleepers are the delay timers, and 300 ms
// passes both offsets, so all three attempts ask and fail and their errors are joined.
TEST_F(StaggerTest, ErrorsAreJoinedAndAFailureDoesNotHurryTheNextAttempt) {
    dns_->set_behaviour({.nxdomain = true});
    auto r = resolver(clock_);
    auto done = runtime_.spawn(r.lookup_ipv4_staggered("gone.test.", 1s, {300, 200}));
    ASSERT_TRUE(dns_->wait_for_queries(1));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(dns_->queries().size(), 1u);
    EXPECT_FALSE(done.is_finished());
    advance(2, 300ms);
    auto result = done.join_blocking();
    ASSERT_TRUE(result && !*result);
    EXPECT_EQ(result->error().message(),
              "no calls succeed: [ Domain name not found Domain name not found Domain name not found ]");
    EXPECT_EQ(dns_->queries().size(), 3u);
}

// With no delays only the first attempt runs; the manual clock never moves because the answer
// needs no timer.
TEST_F(StaggerTest, EmptyDelaysMakeOneAttempt) {
    dns_->add(dns::a_record("one.test", {192, 0, 2, 9}, 0));
    auto r = resolver(clock_);
    auto result = run(r.lookup_ipv4_staggered("one.test.", 1s, {}));
    ASSERT_TRUE(result);
    EXPECT_EQ(dns_->queries().size(), 1u);
}

// The first attempt wins while another still runs on the other worker and
// reads its maker's state after the call has returned (as a lookup reads its
// resolver): that state must still be there.
TEST_F(StaggerTest, AnAttemptStillRunningAfterTheCallReturnsKeepsWhatItsMakerHolds) {
    struct Flags {
        std::atomic<bool> second_running{false}, go{false}, done{false};
        std::string read;
    };
    struct Source {
        std::string text;
        std::shared_ptr<Flags> flags;
        rt::awaitable<std::expected<std::string, Error>> attempt(int n, rt::Clock& clock) const {
            // Attempt 0 polls the clock until attempt 1 has started, then wins.
            if (n == 0) {
                while (!flags->second_running) co_await clock.sleep(1ms);
                co_return std::string("first");
            }
            // Attempt 1 announces itself and then spins without suspending, so attempt 0's win
            // cannot cancel it before it reads text.
            flags->second_running = true;
            while (!flags->go) std::this_thread::yield();  // busy on its worker: no wait to cancel
            // This read happens after stagger_call has returned; the string lives in the Source
            // held by the function object, so the final check passes only if that object is still
            // alive.
            flags->read = text;
            flags->done = true;
            co_return text;
        }
    };
    auto flags = std::make_shared<Flags>();
    rt::SystemClock clock;
    auto count = std::make_shared<int>(0);
    // count numbers the attempts 0, 1 and so on; the single delay of 0 starts the second attempt
    // right after the first.
    std::function<rt::awaitable<std::expected<std::string, Error>>()> make =
        [source = Source{std::string(64, 's'), flags}, count, &clock] { return source.attempt((*count)++, clock); };
    auto result = run(stagger_call<std::string>(std::move(make), {0}, clock));
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, "first");
    // Set only after the result is in, so the read in attempt 1 happens strictly after the call
    // returned.
    flags->go = true;
    while (!flags->done) std::this_thread::yield();
    EXPECT_EQ(flags->read, std::string(64, 's'));
}

}  // namespace
}  // namespace pellix
