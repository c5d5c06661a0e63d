// The signed-record publisher against the test record server, its retry
// and republish timing on the manual clock.
#include "pellix/discovery/pkarr.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "pellix/base/base32.hpp"
#include "pellix/base/log.hpp"
#include "pellix/discovery/node_info.hpp"
#include "pellix/discovery/testing/record_server.hpp"
#include "platform/runtime/testing/manual_clock.hpp"

namespace pellix {
namespace {

namespace rt = selvras::rt;
using namespace std::chrono_literals;

// Dereferences the parse result, so it takes only valid literals.
SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }

// Log lines at warn and above, kept for the test to look at.
struct LogLines {
    // The sink is called from the runtime's worker threads, so each line is appended under the
    // mutex.
    LogLines() {
        log::set_sink(
            [this](log::Level level, std::string_view, std::string_view text) {
                std::lock_guard lock(mutex);
                lines.push_back(std::string(log::to_string(level)) + " " + std::string(text));
            },
            log::Level::warn);
    }
    // Clearing the sink keeps later log calls from writing into the destroyed object.
    ~LogLines() { log::set_sink({}); }
    bool contains(std::string_view needle) const {
        std::lock_guard lock(mutex);
        return std::ranges::any_of(lines, [&](const auto& l) { return l.find(needle) != std::string::npos; });
    }
    mutable std::mutex mutex;
    std::vector<std::string> lines;
};

class PkarrTest : public ::testing::Test {
protected:
    void SetUp() override { server = testing::RecordServer::start(); }

    // Built inside block_on so that the publisher's task runs on this runtime, with the manual
    // clock timing its retries and republishes.
    std::shared_ptr<PkarrPublisher> make(std::string url) {
        return runtime.block_on([&]() -> rt::awaitable<std::shared_ptr<PkarrPublisher>> {
            co_return std::make_shared<PkarrPublisher>(key, boost::urls::url(url), PkarrOptions{.clock = clock});
        });
    }
    // Waits (real time) until the publisher has asked the server `count` times.
    bool requests_reach(std::size_t count) {
        // Polls for up to 1000 × 5 ms = 5 s of real time. The exact comparison also fails when
        // there were more requests than expected.
        for (int i = 0; i < 1000 && server->upload_requests() < count; ++i) std::this_thread::sleep_for(5ms);
        return server->upload_requests() == count;
    }
    // The publisher has parked on its timer; moves the time to it.
    std::chrono::milliseconds next_wake() {
        // Waits until the task parks on its timer, then jumps the clock to its wake time and
        // returns the delay it had asked for.
        EXPECT_TRUE(clock->wait_for_sleepers(1, 10s));
        return clock->advance_to_next_wake();
    }
    // The first string of each record the server holds for the key; empty when nothing is stored.
    std::vector<std::string> served_texts() {
        std::vector<std::string> out;
        auto packet = server->packet(key.public_key());
        if (!packet) return out;
        for (const auto& r : packet->message().answers) out.push_back(dns::txt_strings(r)->front());
        return out;
    }

    rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    std::shared_ptr<rt::testing::ManualClock> clock = std::make_shared<rt::testing::ManualClock>(1'700'000'000);
    SecretKey key = SecretKey::generate();
    std::unique_ptr<testing::RecordServer> server;
};

TEST_F(PkarrTest, RetriesAfterOneTwoThreeSecondsThenRepublishesEveryInterval) {
    // Three 500 answers give waits of 1 s, 2 s and 3 s. The fourth request succeeds, and after
    // that each republish waits 300 s.
    server->refuse_next({500, 500, 500});
    auto publisher = make(server->pkarr_url());
    publisher->publish(NodeData(std::nullopt, {addr("192.0.2.1:7")}));
    for (std::size_t attempt = 1; attempt <= 3; ++attempt) {
        ASSERT_TRUE(requests_reach(attempt));
        EXPECT_EQ(next_wake(), std::chrono::seconds(attempt));
        EXPECT_FALSE(server->packet(key.public_key()).has_value());
    }
    ASSERT_TRUE(requests_reach(4));
    const auto first = server->packet(key.public_key());
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(next_wake(), 300s);
    ASSERT_TRUE(requests_reach(5));
    EXPECT_EQ(next_wake(), 300s);
    const auto second = server->packet(key.public_key());
    // The republish carries a later timestamp with the same records.
    EXPECT_GT(second->timestamp_us(), first->timestamp_us());
    EXPECT_EQ(second->message().answers, first->message().answers);
}

TEST_F(PkarrTest, ARefusalForGoodWaitsTheRepublishIntervalAndIsReported) {
    LogLines logs;
    // The 404 is permanent: the task waits 300 s and logs at error level, with one failure
    // counted. The 429 then makes two failures, so the wait is 2 s.
    server->refuse_next({404, 429});
    auto publisher = make(server->pkarr_url());
    publisher->publish(NodeData(std::nullopt, {addr("192.0.2.1:7")}));
    ASSERT_TRUE(requests_reach(1));
    EXPECT_EQ(next_wake(), 300s);
    EXPECT_TRUE(logs.contains("Publish request failed with status 404 Not Found: refused with 404"));
    EXPECT_TRUE(logs.contains("ERROR pkarr_publish{me=" + key.public_key().short_hex() +
                              "}: pkarr relay refused the record"));
    // A rate limit passes: the retry comes after the count of failures.
    ASSERT_TRUE(requests_reach(2));
    EXPECT_EQ(next_wake(), 2s);
    ASSERT_TRUE(requests_reach(3));
    EXPECT_TRUE(server->packet(key.public_key()).has_value());
}

TEST_F(PkarrTest, WhatIsPublishedAndWhenAChangeGoesOut) {
    server->refuse_next({500, 500});
    auto publisher = make(server->pkarr_url());
    const auto relay = *RelayUrl::parse("https://relay.example.org");
    publisher->publish(NodeData(std::nullopt, {addr("192.0.2.1:7"), addr("[2001:db8::1]:8")}));
    ASSERT_TRUE(requests_reach(1));
    // The task now waits on its 1 s retry.
    EXPECT_TRUE(clock->wait_for_sleepers(1, 10s));
    // A change while a retry waits goes out at once; the failures keep counting.
    publisher->publish(NodeData(relay, {addr("192.0.2.1:7"), addr("[2001:db8::1]:8")}));
    // The change goes out without the clock moving. It meets the second 500, and the count of two
    // failures gives 2 s.
    ASSERT_TRUE(requests_reach(2));
    EXPECT_EQ(next_wake(), 2s);
    ASSERT_TRUE(requests_reach(3));
    // With a relay URL only the relay URL is published.
    EXPECT_EQ(served_texts(), std::vector<std::string>{"relay=" + std::string(relay.text())});
    EXPECT_TRUE(clock->wait_for_sleepers(1, 10s));
    // The same information again costs no upload.
    publisher->publish(NodeData(relay, {addr("10.0.0.1:1")}));
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(server->upload_requests(), 3u);
    // Empty data is still a value: it is uploaded as a packet with no records, which replaces the
    // stored one.
    publisher->publish(NodeData(std::nullopt, {}));
    ASSERT_TRUE(requests_reach(4));
    EXPECT_EQ(served_texts(), std::vector<std::string>{});
}

TEST_F(PkarrTest, RelayUrlsThatCannotTakeAPathSegmentFailEveryAttempt) {
    LogLines logs;
    auto publisher = make("mailto:records@example.org");
    publisher->publish(NodeData(std::nullopt, {addr("192.0.2.1:7")}));
    // The URL check fails before any request, so only the retry waits grow: 1 s, then 2 s.
    EXPECT_EQ(next_wake(), 1s);
    EXPECT_EQ(next_wake(), 2s);
    EXPECT_TRUE(logs.contains("Failed to publish to pkarr{err=Failed to publish: Invalid relay URL"));
    EXPECT_EQ(server->upload_requests(), 0u);
}

TEST(RecordServer, UploadsAreCheckedBeforeTheyAreServed) {
    auto server = testing::RecordServer::start();
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 1});
    auto client = *selvras::http::Client::build({});
    const auto key = SecretKey::generate();
    const auto info = NodeInfo{key.public_key(), NodeData(std::nullopt, {addr("192.0.2.1:7")})};
    auto packet = *to_signed_packet(info, key, 30);
    // Returns the answer's status, or 0 when the request itself failed.
    auto put = [&](std::string z32, std::vector<uint8_t> body) {
        return runtime.block_on([&]() -> rt::awaitable<uint16_t> {
            auto request = selvras::http::Request::put(server->pkarr_url() + "/" + z32,
                                                       std::string(body.begin(), body.end()));
            request.error_status_is_answer = true;
            auto answer = co_await client.send(std::move(request));
            co_return answer ? answer->head.status : 0;
        });
    };
    const auto z32 = z32_encode(key.public_key().as_bytes());
    const auto payload = std::vector<uint8_t>(packet.relay_payload().begin(), packet.relay_payload().end());
    auto tampered = payload;
    tampered.back() ^= 1;
    const auto other = z32_encode(SecretKey::generate().public_key().as_bytes());
    EXPECT_EQ(put(z32, tampered), 400);   // the signature does not cover these records
    EXPECT_EQ(put(other, payload), 400);  // signed by another key than the name says
    EXPECT_EQ(put("not-a-key", payload), 400);
    EXPECT_FALSE(server->packet(key.public_key()).has_value());
    EXPECT_EQ(put(z32, payload), 200);
    // A packet one microsecond older is refused with 409, and the stored packet keeps the newer
    // timestamp.
    auto older = *to_signed_packet(info, key, 30, packet.timestamp_us() - 1);
    EXPECT_EQ(put(z32, {older.relay_payload().begin(), older.relay_payload().end()}), 409);
    EXPECT_EQ(server->packet(key.public_key())->timestamp_us(), packet.timestamp_us());
}

}  // namespace
}  // namespace pellix
