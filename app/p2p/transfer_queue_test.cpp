/*
 * Tests the transfer queue on a single-threaded runtime with a scripted download body. Each
 * transfer's fetch and placing phases wait on a token that the test cancels. `start` spawns a
 * download call and records its answer. `cancel` records the cancel answer. `events` decodes the
 * emitted progress events. The tests cover the 3-running/20-waiting limits and their order,
 * cancels in each phase, request validation, reuse of an identifier, and TransferSignal's answers
 * on their own.
 */
#include "app/p2p/transfer_queue.hpp"

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_util.hpp"
#include "platform/shell/fake_app.hpp"

namespace selvras::p2p {
namespace {

using rt::testing::settle;
using selvras::testing::FakeApp;

// A download body whose two phases end when the test says: the fetch (which
// listens to the cancel signal) and the moment the file is put in place
// (which no longer does).
struct Gates {
    // Cancelling this token opens the gate, which ends the fetch phase.
    rt::CancellationToken fetched;
    rt::CancellationToken placed;
    bool started = false;
    bool ended = false;
};

class QueueTest : public ::testing::Test {
protected:
    // Runs `steps` on a single-threaded runtime, where `settle` lets every
    // other task run until it waits.
    void run(std::function<rt::awaitable<void>()> steps) {
        auto runtime = rt::Runtime::current_thread();
        runtime.block_on(std::move(steps));
    }

    DownloadBody body() {
        return [this](const TransferRequest& request, TransferSignal& signal) -> rt::awaitable<DownloadResult> {
            // operator[] creates the transfer's Gates on first use. So gates_ holds only transfers
            // whose body has started.
            Gates& gates = gates_[request.transfer_id];
            gates.started = true;
            started_order_.push_back(request.transfer_id);
            // Gates opened before the waits let the body run straight through to a result.
            if (open_all_) gates.fetched.cancel(), gates.placed.cancel();
            // The fetch waits on its gate and on the transfer's cancel token together. An empty
            // result means the cancel fired first.
            auto waiting = signal.token().run_until_cancelled(gates.fetched.cancelled());
            auto fetch = co_await std::move(waiting);
            // A cancel delivered after the fetch gate opened but before this call also stops the
            // transfer. This is the race enter_final_phase settles.
            if (!fetch || !signal.enter_final_phase()) {
                gates.ended = true;
                co_return std::unexpected(std::string("transfer cancelled"));
            }
            // This wait ignores the signal. A cancel here is answered "too late" and the transfer
            // still completes.
            co_await gates.placed.cancelled();
            gates.ended = true;
            co_return DownloadedFile{"/downloads/" + request.file_name, 1, "sha", "b3"};
        };
    }

    // Starts a call in the background; its answer lands in `answers_`.
    void start(std::string id, std::string file_name = "track.mp3") {
        // id and file_name are captured by value because the spawned task outlives this call.
        rt::spawn([this, id, file_name]() -> rt::awaitable<void> {
            auto call = p2p_download_file(app_, state_, TransferRequest{id, "ticket", file_name}, body());
            // Answers are keyed by identifier, so a later call with the same identifier overwrites
            // the earlier answer.
            answers_[id] = co_await std::move(call);
        });
    }
    // Cancels `id`; the answer lands in `cancelled_`. (Call temporaries stay
    // out of co_await expressions: g++ 12 can destroy them twice.)
    rt::awaitable<void> cancel(std::string id) {
        cancelled_ = co_await p2p_cancel_download(app_, state_, std::move(id));
    }

    // The events so far as (transfer, phase, waiting, active).
    std::vector<std::tuple<std::string, std::string, int, int>> events() {
        std::vector<std::tuple<std::string, std::string, int, int>> out;
        for (const auto& [name, payload] : app_.events()) {
            EXPECT_EQ(name, "slv-transfer-progress");
            auto json = nlohmann::json::parse(payload);
            out.emplace_back(json["transferId"], json["phase"], json["waiting"], json["active"]);
            // Queue events always carry zero received bytes and a null total.
            EXPECT_EQ(json["receivedBytes"], 0);
            EXPECT_TRUE(json["totalBytes"].is_null());
        }
        return out;
    }

    FakeApp app_;
    P2pState state_;
    std::map<std::string, Gates> gates_;
    std::map<std::string, DownloadResult> answers_;
    std::vector<std::string> started_order_;
    std::expected<bool, std::string> cancelled_;
    bool open_all_ = false;  // downloads started from now on end at once
};

TEST_F(QueueTest, ThreeRunTwentyWaitInOrderAndTheNextIsRefused) {
    run([&]() -> rt::awaitable<void> {
        for (int i = 1; i <= 24; ++i) {
            // Settling after each start admits the calls in order. t1 to t3 take the three
            // permits, t4 to t23 wait, and t24 is refused.
            start("t" + std::to_string(i));
            co_await settle();
        }
        EXPECT_EQ(state_.active.load(), 3u);
        EXPECT_EQ(state_.waiting.load(), 20u);
        EXPECT_EQ(started_order_, (std::vector<std::string>{"t1", "t2", "t3"}));
        EXPECT_EQ(answers_.at("t24").error(), "download queue is full (20 waiting files)");
        auto seen = events();
        // Each of t1 to t23 emits one "queued" event.
        EXPECT_EQ(seen.size(), 23u);  // the refused call emits nothing
        EXPECT_EQ(seen.front(), std::make_tuple(std::string("t1"), std::string("queued"), 1, 0));
        // t23's event is emitted after its own increment, so it shows 20 waiting and 3 running.
        EXPECT_EQ(seen.back(), std::make_tuple(std::string("t23"), std::string("queued"), 20, 3));

        // One ends: the oldest waiting one runs, and a new call is admitted.
        gates_["t1"].fetched.cancel();
        gates_["t1"].placed.cancel();
        co_await settle();
        EXPECT_EQ(answers_["t1"]->path, "/downloads/track.mp3");
        // The freed permit goes to the oldest waiter, t4, which brings waiting from 20 to 19.
        EXPECT_EQ(started_order_.back(), "t4");
        EXPECT_EQ(state_.waiting.load(), 19u);
        answers_.erase("t24");
        start("t24");
        co_await settle();
        EXPECT_EQ(state_.waiting.load(), 20u);
        EXPECT_FALSE(answers_.contains("t24"));

        open_all_ = true;
        // Started transfers have their gates opened here. Transfers started later pass straight
        // through because of open_all_.
        for (auto& [id, gates] : gates_) gates.fetched.cancel(), gates.placed.cancel();
        co_await settle(200);
        EXPECT_EQ(answers_.size(), 24u);
        EXPECT_EQ(state_.active.load(), 0u);
        EXPECT_EQ(state_.waiting.load(), 0u);
        // Every permit returns once all 24 transfers have ended.
        EXPECT_EQ(state_.transfer_permits->available_permits(), 3u);
    });
}

// A cancel stops the transfer in every phase before the file is put in
// place, is refused from then on, and never both stops and completes.
TEST_F(QueueTest, CancelStopsBeforeTheFileIsPlacedAndIsRefusedAfter) {
    run([&]() -> rt::awaitable<void> {
        // run1 to run3 hold the permits, and "waiting" queues behind them.
        for (auto id : {"run1", "run2", "run3", "waiting"}) {
            start(id);
            co_await settle();
        }
        {
            // An unknown identifier answers false, not an error.
            auto step = cancel("unknown");
            co_await std::move(step);
        }
        EXPECT_EQ(cancelled_, false);

        // Waiting: stops without ever running the download.
        {
            // The cancel wins the race against the permit wait, so the body never starts.
            auto step = cancel("waiting");
            co_await std::move(step);
        }
        EXPECT_EQ(cancelled_, true);
        co_await settle();
        EXPECT_EQ(answers_["waiting"].error(), "transfer cancelled");
        EXPECT_FALSE(gates_["waiting"].started);
        EXPECT_EQ(state_.waiting.load(), 0u);

        // Fetching: the download itself stops before the permit is free;
        // a second cancel is answered true again.
        {
            // TransferSignal::cancel does not check whether a cancel was already delivered, so
            // both cancels answer true.
            auto step = cancel("run1");
            co_await std::move(step);
        }
        EXPECT_EQ(cancelled_, true);
        {
            auto step = cancel("run1");
            co_await std::move(step);
        }
        EXPECT_EQ(cancelled_, true);
        co_await settle();
        EXPECT_EQ(answers_["run1"].error(), "transfer cancelled");
        // run1's body itself stopped, through its fetch wait.
        EXPECT_TRUE(gates_["run1"].ended);

        // Putting the file in place: refused, no event, and it completes.
        gates_["run2"].fetched.cancel();
        co_await settle();
        const auto events_before = events().size();
        {
            auto step = cancel("run2");
            co_await std::move(step);
        }
        EXPECT_EQ(cancelled_, false);
        EXPECT_EQ(events().size(), events_before);
        gates_["run2"].placed.cancel();
        co_await settle();
        EXPECT_TRUE(answers_["run2"].has_value());

        // Ended: nothing registered any more.
        {
            // run2 has been erased from the map, so the look-up fails and the answer is false
            // rather than the "already stopped" error.
            auto step = cancel("run2");
            co_await std::move(step);
        }
        EXPECT_EQ(cancelled_, false);
        gates_["run3"].fetched.cancel();
        gates_["run3"].placed.cancel();
        co_await settle();

        std::vector<std::pair<std::string, std::string>> cancels;
        for (const auto& [id, phase, waiting, active] : events()) {
            if (phase == "cancelled") cancels.emplace_back(id, phase);
        }
        // Three events: one for "waiting" and two for run1. The refused cancel of run2 added none.
        EXPECT_EQ(cancels, (std::vector<std::pair<std::string, std::string>>{
                               {"waiting", "cancelled"}, {"run1", "cancelled"}, {"run1", "cancelled"}}));
        EXPECT_EQ(state_.active.load(), 0u);
        EXPECT_EQ(state_.transfer_permits->available_permits(), 3u);
    });
}

TEST_F(QueueTest, RequestsAreCheckedBeforeTheyQueue) {
    struct Case {
        std::string id;
        std::string file_name;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {std::string(128, 'a'), "track.mp3", true},
        {std::string(129, 'a'), "track.mp3", false},
        {"", "track.mp3", false},
        {[] {
             std::string id;
             for (int i = 0; i < 65; ++i) id += "\u00e9";  // 65 characters, 130 bytes
             return id;
         }(),
         "track.mp3", false},
        {"ok", "Track.FLAC", true},
        {"ok", "notes.txt", false},
        {"ok", "a/b.mp3", false},
        {"ok", "..", false},
        {"ok", "a\tb.mp3", false},
    };
    run([&]() -> rt::awaitable<void> {
        for (const auto& c : cases) {
            DownloadBody refuse = [](const TransferRequest&, TransferSignal&) -> rt::awaitable<DownloadResult> {
                co_return std::unexpected(std::string("invalid P2P ticket"));
            };
            // Each admitted call finishes and unregisters "ok" before the next case starts, so
            // repeated "ok" cases are not refused as duplicates. An admitted request reaches the
            // body, whose error marks it.
            auto call = p2p_download_file(app_, state_, TransferRequest{c.id, "not a ticket", c.file_name}, refuse);
            auto result = co_await std::move(call);
            EXPECT_EQ(result.error(), c.admitted ? "invalid P2P ticket" : "invalid transfer request")
                << c.id.size() << " " << c.file_name;
        }
        // The cancel command applies the same identifier check: empty and 129 bytes are refused.
        for (std::string id : {std::string(), std::string(129, 'x')}) {
            auto step = cancel(id);
            co_await std::move(step);
            EXPECT_EQ(cancelled_.error(), "invalid transfer id");
        }
    });
}

TEST_F(QueueTest, AnIdentifierIsTakenUntilItsTransferEnds) {
    run([&]() -> rt::awaitable<void> {
        start("same");
        co_await settle();
        // The first "same" is still registered, so this call is refused before it queues.
        auto call = p2p_download_file(app_, state_, TransferRequest{"same", "t", "track.mp3"}, body());
        auto second = co_await std::move(call);
        EXPECT_EQ(second.error(), "transfer is already active");
        gates_["same"].fetched.cancel();
        gates_["same"].placed.cancel();
        co_await settle();
        EXPECT_TRUE(answers_["same"].has_value());
        // Erasing the gates gives the second run a fresh `started` flag to check.
        gates_.erase("same");
        start("same");
        co_await settle();
        EXPECT_TRUE(gates_["same"].started);
        gates_["same"].fetched.cancel();
        gates_["same"].placed.cancel();
        co_await settle();
    });
}

TEST(TransferSignal, AnswersByPhase) {
    TransferSignal running;
    EXPECT_EQ(running.cancel(), TransferSignal::CancelAnswer::delivered);
    EXPECT_TRUE(running.token().is_cancelled());
    // Once a cancel has been delivered, the final phase is refused and the transfer must stop.
    EXPECT_FALSE(running.enter_final_phase());

    TransferSignal placing;
    EXPECT_TRUE(placing.enter_final_phase());
    EXPECT_EQ(placing.cancel(), TransferSignal::CancelAnswer::too_late);
    // A too-late cancel does not fire the token, so the placing step is not interrupted.
    EXPECT_FALSE(placing.token().is_cancelled());

    TransferSignal ended;
    ended.end();
    EXPECT_EQ(ended.cancel(), TransferSignal::CancelAnswer::ended);
}

}  // namespace
}  // namespace selvras::p2p
