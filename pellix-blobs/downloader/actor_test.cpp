// The download actor on a manual clock, with a scripted endpoint and getter:
// its timing rules, limits, sharing, cancels and faults.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "pellix-blobs/downloader/downloader.hpp"
#include "pellix-blobs/downloader/testing/co_assert.hpp"
#include "pellix-blobs/downloader/testing/fakes.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/manual_clock.hpp"

namespace pellix::blobs::downloader {
namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;
using testing::ScriptedEndpoint;
using testing::ScriptedGetter;
using testing::Listener;
using testing::test_hash;
using testing::test_node;

using Outcome = std::shared_ptr<std::optional<DownloadResult>>;
using Dial = ScriptedEndpoint::Answer;

DownloadKind raw(uint8_t n) {
    return DownloadKind::raw(test_hash(n));
}
const NodeId n1 = test_node(1), n2 = test_node(2), n3 = test_node(3);

FetchStats stats(uint64_t response_bytes) {
    return FetchStats{70, response_bytes, 1500ms};
}
TransferOutcome fails(FetchError::Kind kind) {
    return std::unexpected(
        TransferFailureAction::from(FetchError(kind, pellix::Error("scripted"))));
}
DownloadResult error(DownloaderError e) {
    return std::unexpected(e);
}
// Candidate lists are built outside the coroutines: g++ 12 cannot keep a
// braced list's array alive across a co_await.
template <class... N>
std::vector<NodeId> peers(N... nodes) {
    return {nodes...};
}

class ActorTest : public ::testing::Test {
protected:
    template <class F>
    void run(F body, Config config = {}) {
        downloader.emplace(
            Downloader::spawn_on({getter, endpoint, clock}, config, runtime.handle()));
        runtime.block_on(std::move(body));
    }

    // Lets the actor and its tasks run until nothing moves any more.
    static rt::awaitable<void> settle() {
        for (int i = 0; i < 300; ++i)
            co_await rt::yield_now();
    }
    rt::awaitable<void> advance(std::chrono::milliseconds d) {
        clock->advance(d);
        co_await settle();
    }
    rt::awaitable<Outcome> queue(DownloadKind kind, std::vector<NodeId> nodes,
                                 std::optional<ProgressSubscriber> progress = std::nullopt) {
        auto handle = co_await submit(kind, std::move(nodes), std::move(progress));
        co_return watch(std::move(handle));
    }
    rt::awaitable<IntentHandle> submit(DownloadKind kind, std::vector<NodeId> nodes,
                                       std::optional<ProgressSubscriber> progress = std::nullopt) {
        DownloadRequest request{kind, {}, std::move(progress)};
        for (const NodeId& n : nodes)
            request.nodes.emplace_back(n);
        auto handle = co_await downloader->submit(std::move(request));
        co_await settle();
        co_return handle;
    }
    static Outcome watch(IntentHandle handle) {
        auto out = std::make_shared<std::optional<DownloadResult>>();
        rt::spawn([h = std::make_shared<IntentHandle>(std::move(handle)),
                   out]() -> rt::awaitable<void> { *out = co_await h->outcome(); });
        return out;
    }
    // Seconds on the manual clock since the test began.
    double at(std::chrono::steady_clock::time_point t) const {
        return std::chrono::duration<double>(t - start).count();
    }
    std::vector<double> dial_times(const NodeId& node) const {
        std::vector<double> out;
        for (const auto& call : endpoint->calls()) {
            if (call.node == node)
                out.push_back(at(call.at));
        }
        return out;
    }

    rt::Runtime runtime = rt::Runtime::current_thread();
    std::shared_ptr<rt::testing::ManualClock> clock =
        std::make_shared<rt::testing::ManualClock>(1'700'000'000);
    std::chrono::steady_clock::time_point start = clock->now();
    std::shared_ptr<ScriptedEndpoint> endpoint =
        std::make_shared<ScriptedEndpoint>(test_node(0), clock);
    std::shared_ptr<ScriptedGetter> getter = std::make_shared<ScriptedGetter>();
    std::optional<Downloader> downloader;
};

// A node that never answers is dialed 7 times, each retry n times 500 ms
// after the n-th failure, and then removed: the download has no provider.
TEST_F(ActorTest, DeadNodeIsRetriedWithLinearBackOffThenRemoved) {
    run([&]() -> rt::awaitable<void> {
        endpoint->script(n1, Dial::Fail);
        auto out = co_await queue(raw(1), peers(n1));
        while (!*out && clock->sleepers() > 0) {
            clock->advance_to_next_wake();
            co_await settle();
        }
        EXPECT_EQ(dial_times(n1), (std::vector{0.0, 0.5, 1.5, 3.0, 5.0, 7.5, 10.5}));
        CO_ASSERT_TRUE(out->has_value());
        EXPECT_EQ(*out, std::optional(error(DownloaderError::NoProviders)));
    });
}

// A successful transfer resets the node's count: the next failure waits
// 500 ms again. An idle connection closes 10 s after its last transfer.
TEST_F(ActorTest, RetryCountResetsAndIdleConnectionCloses) {
    getter->auto_finish = stats(1024);
    run([&]() -> rt::awaitable<void> {
        endpoint->script(n1, Dial::Fail);
        auto first = co_await queue(raw(1), peers(n1));
        co_await advance(500ms);  // second failure: next retry after 1 s
        endpoint->script(n1, Dial::Connect);
        co_await advance(1000ms);
        CO_ASSERT_TRUE(first->has_value());
        EXPECT_TRUE(first->value().has_value());
        EXPECT_TRUE(endpoint->is_open(n1));
        co_await advance(9999ms);
        EXPECT_TRUE(endpoint->is_open(n1));
        co_await advance(1ms);
        EXPECT_FALSE(endpoint->is_open(n1));

        endpoint->script(n1, Dial::Fail);
        auto second = co_await queue(raw(2), peers(n1));
        co_await advance(500ms);
        EXPECT_EQ(dial_times(n1).size(), 5u);  // 3 before, then now and 500 ms later
        EXPECT_FALSE(second->has_value());
    });
}

// Six disconnected candidates: one pass dials five (the per-hash limit) and
// waits; the first connection takes the transfer and the sixth is never
// dialed.
TEST_F(ActorTest, SixCandidatesGiveFiveDials) {
    run([&]() -> rt::awaitable<void> {
        std::vector<NodeId> nodes;
        for (uint8_t i = 1; i <= 6; ++i) {
            nodes.push_back(test_node(i));
            endpoint->script(test_node(i), Dial::Hang);
        }
        auto out = co_await queue(raw(1), nodes);
        EXPECT_EQ(endpoint->calls().size(), 5u);
        endpoint->release();
        co_await settle();
        EXPECT_EQ(endpoint->calls().size(), 5u);
        EXPECT_EQ(getter->running(), 1u);
        EXPECT_EQ(getter->first_steps(), 1u);
    });
}

// At 25 open connections a download that needs a dial closes the
// connection idle longest; with every connection busy it waits until one is
// idle.
TEST_F(ActorTest, AtConnectionLimitTheLongestIdleGivesWay) {
    struct Case {
        bool busy;
    };
    for (Case c : {Case{false}, Case{true}}) {
        SCOPED_TRACE(c.busy ? "all busy" : "all idle");
        runtime = rt::Runtime::current_thread();
        endpoint = std::make_shared<ScriptedEndpoint>(test_node(0), clock);
        getter = std::make_shared<ScriptedGetter>();
        if (!c.busy)
            getter->auto_finish = stats(10);
        run([&]() -> rt::awaitable<void> {
            for (uint8_t i = 1; i <= 25; ++i) {
                co_await queue(raw(i), peers(test_node(i)));
                co_await advance(100ms);
            }
            EXPECT_EQ(endpoint->open_count(), 25u);
            co_await queue(raw(26), peers(test_node(26)));
            if (c.busy) {
                EXPECT_EQ(endpoint->calls_to(test_node(26)), 0u);
                getter->finish(3, stats(10));  // node 4 becomes idle
                co_await settle();
                EXPECT_FALSE(endpoint->is_open(test_node(4)));
            } else {
                EXPECT_FALSE(endpoint->is_open(test_node(1)));
                EXPECT_TRUE(endpoint->is_open(test_node(2)));
            }
            EXPECT_EQ(endpoint->calls_to(test_node(26)), 1u);
            EXPECT_TRUE(endpoint->is_open(test_node(26)));
            EXPECT_EQ(endpoint->open_count(), 25u);
        });
        downloader.reset();
    }
}

// Four transfers per node: the fifth download on the node waits at the head
// (holding back the one behind it); once the head has moved on, a download
// that also names a disconnected node dials that node instead. The less
// loaded of two connected nodes gets the transfer.
TEST_F(ActorTest, FourRequestsPerNodeHold) {
    run([&]() -> rt::awaitable<void> {
        for (uint8_t i = 1; i <= 5; ++i)
            co_await queue(raw(i), peers(n1));
        EXPECT_EQ(getter->running_on(n1), 4u);
        co_await queue(raw(6), peers(n1, n2));
        EXPECT_EQ(endpoint->calls_to(n2), 0u);  // only the head is looked at

        getter->finish(0, stats(10));
        co_await settle();
        EXPECT_EQ(getter->running_on(n1), 4u);
        EXPECT_EQ(getter->transfers()[4]->kind, raw(5));
        CO_ASSERT_EQ(getter->transfers().size(), 6u);
        EXPECT_EQ(getter->transfers()[5]->kind, raw(6));
        EXPECT_EQ(getter->transfers()[5]->node, n2);

        co_await queue(raw(7), peers(n1, n2));  // n1 at 4, n2 at 1
        EXPECT_EQ(getter->running_on(n2), 2u);
    });
}

// A head whose only provider waits for a retry is parked and the download
// behind it starts in the same pass. A new provider for the parked download
// unparks it at once; the end of a retry delay unparks the downloads of
// that node.
TEST_F(ActorTest, ParkAndUnpark) {
    run([&]() -> rt::awaitable<void> {
        endpoint->script(n1, Dial::Fail);
        co_await queue(raw(1), peers(n1));
        co_await queue(raw(2), peers(n2));
        CO_ASSERT_EQ(getter->transfers().size(), 1u);
        EXPECT_EQ(getter->transfers()[0]->kind, raw(2));

        co_await queue(raw(1), peers(n3));  // a second intent brings a new node
        CO_ASSERT_EQ(getter->transfers().size(), 2u);
        EXPECT_EQ(getter->transfers()[1]->node, n3);

        co_await queue(raw(3), peers(n1));
        EXPECT_EQ(endpoint->calls_to(n1), 1u);  // parked: n1 waits for its retry
        endpoint->script(n1, Dial::Connect);
        co_await advance(499ms);
        EXPECT_EQ(endpoint->calls_to(n1), 1u);
        co_await advance(1ms);
        EXPECT_EQ(endpoint->calls_to(n1), 2u);
        CO_ASSERT_EQ(getter->transfers().size(), 3u);
        EXPECT_EQ(getter->transfers()[2]->kind, raw(3));
    });
}

// Two intents share one download: one first step, one transfer, the same
// result; the second intent's progress starts with a snapshot of the
// progress so far.
TEST_F(ActorTest, TwoIntentsShareOneDownload) {
    run([&]() -> rt::awaitable<void> {
        Listener early, late;
        auto first = co_await queue(raw(1), peers(n1), early.subscriber);
        CO_ASSERT_EQ(getter->transfers().size(), 1u);
        auto progress = getter->transfers()[0]->progress;
        co_await progress.send(fetch_progress::FoundBlob{test_hash(1), progress.new_id(), 0, 4096});
        progress.try_send(fetch_progress::Progress{0, 2048});

        auto second = co_await queue(raw(1), peers(n2), late.subscriber);
        EXPECT_EQ(getter->first_steps(), 1u);
        co_await progress.send(fetch_progress::Done{0});
        getter->finish(0, stats(4096));
        co_await settle();

        EXPECT_EQ(getter->transfers().size(), 1u);
        CO_ASSERT_TRUE(first->has_value() && second->has_value());
        EXPECT_EQ(*first, std::optional(DownloadResult(stats(4096))));
        EXPECT_EQ(*second, std::optional(DownloadResult(stats(4096))));
        EXPECT_EQ(early.take().size(), 3u);
        auto events = late.take();
        CO_ASSERT_EQ(events.size(), 2u);
        auto* snapshot = std::get_if<fetch_progress::Snapshot>(&events[0]);
        CO_ASSERT_TRUE(snapshot != nullptr);
        CO_ASSERT_EQ(snapshot->state->root.stage, BlobStage::receiving(2048));
        EXPECT_TRUE(std::holds_alternative<fetch_progress::Done>(events[1]));
    });
}

// Cancelling the only intent in each phase: it gets `Cancelled` and an
// abort event, nothing of the download is left running, and the actor goes
// on serving. A running transfer that is cancelled ends later; its stale
// result must neither end the actor nor touch a new download of the same
// kind (which once tripped "request was active" and took every download
// with it).
TEST_F(ActorTest, CancelInEveryPhase) {
    enum class Phase { Queued, Dialing, Parked, Running };
    for (Phase phase : {Phase::Queued, Phase::Dialing, Phase::Parked, Phase::Running}) {
        SCOPED_TRACE(static_cast<int>(phase));
        runtime = rt::Runtime::current_thread();
        endpoint = std::make_shared<ScriptedEndpoint>(test_node(0), clock);
        getter = std::make_shared<ScriptedGetter>();
        Config config;
        config.concurrency.max_concurrent_requests = 1;
        run(
            [&]() -> rt::awaitable<void> {
                if (phase == Phase::Queued)
                    co_await queue(raw(9), peers(n2));  // holds the one transfer slot
                if (phase == Phase::Dialing)
                    endpoint->script(n1, Dial::Hang);
                if (phase == Phase::Parked)
                    endpoint->script(n1, Dial::Fail);
                Listener listener;
                auto handle = co_await submit(raw(1), peers(n1), listener.subscriber);
                const IntentId id = handle.id();
                auto out = watch(std::move(handle));
                co_await downloader->cancel(id, raw(1));
                // The same kind again at once, while the old transfer's end
                // may still be on its way.
                auto again = co_await queue(raw(1), peers(n1, n3));

                CO_ASSERT_TRUE(out->has_value());
                EXPECT_EQ(*out, std::optional(error(DownloaderError::Cancelled)));
                auto events = listener.take();
                CO_ASSERT_TRUE(!(events.empty()));
                auto* aborted = std::get_if<fetch_progress::Aborted>(&events.back());
                CO_ASSERT_TRUE(aborted != nullptr);
                EXPECT_EQ(aborted->error.message(), "Download cancelled by us");

                if (phase == Phase::Queued) {
                    getter->finish(0, stats(1));
                    co_await settle();
                }
                EXPECT_EQ(getter->running(), 1u);
                CO_ASSERT_TRUE(!(getter->transfers().empty()));
                EXPECT_EQ(getter->transfers().back()->kind, raw(1));
                getter->finish(getter->transfers().size() - 1, stats(777));
                co_await settle();
                CO_ASSERT_TRUE(again->has_value());
                EXPECT_EQ(*again, std::optional(DownloadResult(stats(777))));
            },
            config);
        downloader.reset();
    }
}

// The other intent of a shared download is not touched by a cancel, and an
// unknown cancel changes nothing.
TEST_F(ActorTest, CancelOneOfTwoIntents) {
    run([&]() -> rt::awaitable<void> {
        auto first = co_await queue(raw(1), peers(n1));
        auto second = co_await queue(raw(1), peers(n1));
        co_await downloader->cancel(IntentId{0}, raw(1));
        co_await downloader->cancel(IntentId{5}, raw(2));
        co_await settle();
        EXPECT_EQ(*first, std::optional(error(DownloaderError::Cancelled)));
        EXPECT_FALSE(second->has_value());
        getter->finish(0, stats(3));
        co_await settle();
        EXPECT_EQ(*second, std::optional(DownloadResult(stats(3))));
    });
}

// What a failed transfer does to its node and its download.
TEST_F(ActorTest, FailedTransferRouting) {
    struct Case {
        const char* name;
        FetchError::Kind error;
        std::vector<NodeId> nodes;
        bool retried_elsewhere;  // else: DownloadFailed, or the same node again
        bool node_left;          // the failing node stays a candidate for the hash
    };
    const Case cases[] = {
        {"not found, another node", FetchError::Kind::NotFound, {n1, n2}, true, false},
        {"not found, no other node", FetchError::Kind::NotFound, {n1}, false, false},
        {"bad request", FetchError::Kind::BadRequest, {n1, n2}, true, false},
        {"non-compliant node", FetchError::Kind::NoncompliantNode, {n1, n2}, true, false},
        {"io, no other node", FetchError::Kind::Io, {n1}, false, true},
        {"remote reset, another node", FetchError::Kind::RemoteReset, {n1, n2}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime = rt::Runtime::current_thread();
        endpoint = std::make_shared<ScriptedEndpoint>(test_node(0), clock);
        getter = std::make_shared<ScriptedGetter>();
        run([&]() -> rt::awaitable<void> {
            auto out = co_await queue(raw(1), c.nodes);
            CO_ASSERT_EQ(getter->transfers().size(), 1u);
            const NodeId failing = getter->transfers()[0]->node;
            getter->finish(0, fails(c.error));
            co_await settle();
            if (c.retried_elsewhere) {
                CO_ASSERT_EQ(getter->transfers().size(), 2u);
                EXPECT_NE(getter->transfers()[1]->node, failing);
                getter->finish(1, stats(5));
                co_await settle();
                EXPECT_EQ(*out, std::optional(DownloadResult(stats(5))));
            } else if (c.node_left) {
                // Retry later: the node is disconnected and dialed again
                // after its delay.
                EXPECT_FALSE(endpoint->is_open(failing));
                co_await advance(500ms);
                CO_ASSERT_EQ(getter->transfers().size(), 2u);
                EXPECT_EQ(getter->transfers()[1]->node, failing);
            } else {
                EXPECT_EQ(*out, std::optional(error(DownloaderError::DownloadFailed)));
            }
            const auto& m = downloader->metrics();
            EXPECT_EQ(m.downloads_notfound.get(), c.error == FetchError::Kind::NotFound ? 1u : 0u);
            EXPECT_EQ(m.downloads_error.get(), c.error == FetchError::Kind::NotFound ? 0u : 1u);
            EXPECT_EQ(m.downloader_tick_transfer_completed.get(),
                      getter->running() == 0 ? getter->transfers().size() : 1u);
        });
        downloader.reset();
    }
}

// What admission finds before any node is involved.
TEST_F(ActorTest, AdmissionWithoutTransfer) {
    struct Case {
        const char* name;
        ScriptedGetter::Local local;
        std::vector<NodeId> nodes;
        bool ok;
        DownloaderError error;
    };
    const NodeId self = test_node(0);
    const Case cases[] = {
        {"complete in the store", ScriptedGetter::Local::Present, {n1}, true, {}},
        {"only ourselves, missing",
         ScriptedGetter::Local::Missing,
         {self},
         false,
         DownloaderError::NoProviders},
        {"only ourselves, complete", ScriptedGetter::Local::Present, {self}, true, {}},
        {"no nodes", ScriptedGetter::Local::Missing, {}, false, DownloaderError::NoProviders},
        {"store fails", ScriptedGetter::Local::Fails, {n1}, false, DownloaderError::DownloadFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        runtime = rt::Runtime::current_thread();
        endpoint = std::make_shared<ScriptedEndpoint>(self, clock);
        getter = std::make_shared<ScriptedGetter>();
        getter->script(raw(1), c.local);
        run([&]() -> rt::awaitable<void> {
            auto out = co_await queue(raw(1), c.nodes);
            CO_ASSERT_TRUE(out->has_value());
            EXPECT_EQ((*out)->has_value(), c.ok);
            if (!c.ok) {
                EXPECT_EQ((*out)->error(), c.error);
            }
            EXPECT_TRUE(endpoint->calls().empty());

            // Nothing of the hash stayed behind: the next request with a node
            // that is not ours is fetched.
            getter->script(raw(1), ScriptedGetter::Local::Missing);
            auto next = co_await queue(raw(1), peers(n2));
            EXPECT_EQ(getter->transfers().size(), 1u);
            EXPECT_EQ(getter->transfers()[0]->node, n2);
        });
        downloader.reset();
    }
}

// Faults inside tasks: a transfer or a dial that throws is settled as a
// failure of that task, and the actor's counts stay right.
TEST_F(ActorTest, ThrowingTasksAreSettled) {
    Config config;
    config.concurrency.max_concurrent_requests_per_node = 1;
    run(
        [&]() -> rt::awaitable<void> {
            auto first = co_await queue(raw(1), peers(n1));
            getter->finish(0, std::nullopt);  // throws
            co_await settle();
            EXPECT_EQ(*first, std::optional(error(DownloaderError::DownloadFailed)));
            EXPECT_EQ(downloader->metrics().downloader_tick_transfer_failed.get(), 1u);
            // n1's one slot was given back.
            auto second = co_await queue(raw(2), peers(n1));
            CO_ASSERT_EQ(getter->transfers().size(), 2u);
            getter->finish(1, stats(9));
            co_await settle();
            EXPECT_EQ(*second, std::optional(DownloadResult(stats(9))));

            // A dial that throws counts as a failed dial: retried after 500 ms.
            endpoint->script(n2, Dial::Throw);
            auto third = co_await queue(raw(3), peers(n2));
            endpoint->script(n2, Dial::Connect);
            co_await advance(500ms);
            EXPECT_EQ(endpoint->calls_to(n2), 2u);
            CO_ASSERT_EQ(getter->transfers().size(), 3u);
            EXPECT_EQ(getter->transfers()[2]->node, n2);

            // A first step that throws at admission fails that intent only.
            getter->script(raw(4), ScriptedGetter::Local::Throws);
            auto fourth = co_await queue(raw(4), peers(n3));
            EXPECT_FALSE(fourth->has_value() && fourth->value().has_value());
            auto fifth = co_await queue(raw(5), peers(n3));
            EXPECT_EQ(getter->transfers().back()->kind, raw(5));
        },
        config);
}

// The byte counter adds what was received, not the request's bytes.
TEST_F(ActorTest, ByteCounterCountsReceivedBytes) {
    getter->auto_finish = FetchStats{70, 4104, 2500ms};
    run([&]() -> rt::awaitable<void> {
        co_await queue(raw(1), peers(n1));
        co_await queue(raw(2), peers(n1));
        const auto& m = downloader->metrics();
        EXPECT_EQ(m.downloads_success.get(), 2u);
        EXPECT_EQ(m.download_bytes_total.get(), 8208u);
        EXPECT_EQ(m.download_time_total.get(), 5000u);
    });
}

// A provider that delivers nothing verified for 30 s fails the transfer as
// a node to retry later; one that keeps delivering is left alone.
TEST_F(ActorTest, SilentProviderTimesOut) {
    run([&]() -> rt::awaitable<void> {
        auto out = co_await queue(raw(1), peers(n1, n2));
        const NodeId silent = getter->transfers()[0]->node;
        auto progress = getter->transfers()[0]->progress;
        co_await advance(20s);
        progress.try_send(fetch_progress::Progress{0, 1024});
        co_await advance(29s);  // 49 s in, 29 s after the last event
        EXPECT_FALSE(getter->transfers()[0]->ended);
        co_await advance(1s);
        EXPECT_EQ(getter->running(), 1u);
        CO_ASSERT_EQ(getter->transfers().size(), 2u);
        EXPECT_TRUE(getter->transfers()[0]->ended);
        EXPECT_NE(getter->transfers()[1]->node, silent);
        EXPECT_FALSE(endpoint->is_open(silent));  // disconnected, waiting for its retry
        EXPECT_EQ(downloader->metrics().downloads_error.get(), 1u);
    });
}

// Results that arrive at the same moment (two transfers end, a dial
// completes, a message comes in) are each handled; none is lost to another
// that won the wait.
TEST_F(ActorTest, ResultsEndingTogetherAreAllHandled) {
    run([&]() -> rt::awaitable<void> {
        auto first = co_await queue(raw(1), peers(n1));
        auto second = co_await queue(raw(2), peers(n2));
        endpoint->script(n3, Dial::Hang);
        auto third = co_await queue(raw(3), peers(n3));
        CO_ASSERT_EQ(getter->transfers().size(), 2u);

        getter->finish(0, stats(1));
        getter->finish(1, stats(2));
        endpoint->release();
        DownloadRequest late{raw(4), {}, {}};
        late.nodes.emplace_back(n1);
        auto fourth = co_await downloader->submit(std::move(late));
        co_await settle();

        EXPECT_EQ(*first, std::optional(DownloadResult(stats(1))));
        EXPECT_EQ(*second, std::optional(DownloadResult(stats(2))));
        CO_ASSERT_EQ(getter->transfers().size(), 4u);
        EXPECT_EQ(getter->running(), 2u);
        EXPECT_EQ(getter->running_on(n3), 1u);
        EXPECT_EQ(getter->running_on(n1), 1u);
        EXPECT_EQ(downloader->metrics().downloader_tick_transfer_completed.get(), 2u);
        (void)third;
        (void)fourth;
    });
}

// Dropping every handle ends the actor: running transfers stop and waiting
// intents learn that the actor is gone.
TEST_F(ActorTest, ClosingEveryHandleEndsTheActor) {
    run([&]() -> rt::awaitable<void> {
        auto running = co_await queue(raw(1), peers(n1));
        endpoint->script(n2, Dial::Hang);
        auto dialing = co_await queue(raw(2), peers(n2));
        downloader.reset();
        co_await settle();
        EXPECT_EQ(*running, std::optional(error(DownloaderError::ActorClosed)));
        EXPECT_EQ(*dialing, std::optional(error(DownloaderError::ActorClosed)));
        EXPECT_EQ(getter->running(), 0u);
    });
}

}  // namespace
}  // namespace pellix::blobs::downloader
