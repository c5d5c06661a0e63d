// The presence task against a scripted backend and a clock moved by hand: a
// pass runs, the task parks in its pause, the test looks and moves the time.
#include "app/services/presence.hpp"

#include <deque>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/manual_clock.hpp"
#include "platform/shell/fake_app.hpp"

namespace selvras {
namespace {

constexpr std::uint64_t start = 1'700'000'000;
const std::string backend = "http://127.0.0.1:54321";
const std::string key = "sb_publishable_" + std::string(40, 'k');
const std::string heartbeat_url = backend + "/rest/v1/rpc/heartbeat_dj_presence";
const std::string refresh_url = backend + "/auth/v1/token?grant_type=refresh_token";

std::string token(char c, int n = 0) { return std::string(40, c) + std::to_string(n); }

PresenceConfig config_for(std::string session, std::uint64_t expires_at, std::string refresh = "refresh-0") {
    return PresenceConfig{backend, key, token('a'), std::move(refresh), expires_at, "endpoint-1", std::move(session)};
}
const std::string session_a = "session-aaaaaaaaaaaaaaaaaa";
const std::string session_b = "session-bbbbbbbbbbbbbbbbbb";

// The backend as the task meets it: each request is recorded and answered by
// the test's rule; a request can be held in flight until the test lets it go.
class ScriptedBackend {
public:
    using Rule = std::function<std::expected<http::Response, http::Error>(const http::Request&)>;

    Rule rule;
    std::atomic<int> refreshes{0};

    PresenceSender sender() {
        return [this](http::Request request) { return send(std::move(request)); };
    }
    std::vector<http::Request> requests() {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    std::vector<std::string> urls() {
        std::vector<std::string> out;
        for (const auto& request : requests()) out.push_back(request.url);
        return out;
    }
    void clear() {
        std::lock_guard lock(mutex_);
        requests_.clear();
    }
    // The next request waits until `release` is called.
    void hold_next() {
        std::lock_guard lock(mutex_);
        held_ = rt::CancellationToken();
        gate_ = held_;
    }
    void release() {
        std::lock_guard lock(mutex_);
        held_.cancel();
    }
    bool wait_for_requests(std::size_t count) {
        return wait([&] { return requests().size() >= count; });
    }

    static http::Response ok(std::string body = "") { return http::Response{http::ResponseHead{.status = 200}, std::move(body)}; }
    static std::string tokens(int n, std::uint64_t expires_in = 3600) {
        return nlohmann::json{{"access_token", token('n', n)}, {"refresh_token", "refresh-" + std::to_string(n)},
                              {"expires_in", expires_in}, {"token_type", "bearer"}}
            .dump();
    }

private:
    static bool wait(const std::function<bool()>& condition) {
        for (int i = 0; i < 3000; ++i) {
            if (condition()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return condition();
    }
    rt::awaitable<std::expected<http::Response, http::Error>> send(http::Request request) {
        std::optional<rt::CancellationToken> gate;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(request);
            gate = std::exchange(gate_, std::nullopt);
        }
        if (request.url == refresh_url) ++refreshes;
        if (gate) co_await gate->cancelled();
        co_return rule(request);
    }

    std::mutex mutex_;
    std::vector<http::Request> requests_;
    std::optional<rt::CancellationToken> gate_;  // taken by the next request
    rt::CancellationToken held_;                 // opened by release()
};

class PresenceTest : public ::testing::Test {
protected:
    PresenceTest() {
        environment_.backend_url = backend;
        environment_.clock = clock_;
        environment_.connect = [this]() -> std::expected<PresenceSender, std::string> { return backend_.sender(); };
        // Unless a test says otherwise: heartbeats pass, refreshes hand out
        // tokens 1, 2, ...
        backend_.rule = [this](const http::Request& request) -> std::expected<http::Response, http::Error> {
            if (request.url == refresh_url) return ScriptedBackend::ok(ScriptedBackend::tokens(backend_.refreshes));
            return ScriptedBackend::ok();
        };
    }
    ~PresenceTest() override { runtime_.shutdown(); }

    std::expected<void, std::string> configure(PresenceConfig config) {
        return runtime_.block_on(configure_background_presence(app_, state_, environment_, std::move(config)));
    }
    void stop(const std::string& session) { runtime_.block_on(stop_background_presence(state_, session)); }
    BackgroundServiceStatus status() { return runtime_.block_on(background_service_status(state_, false)); }
    std::optional<PresenceConfig> stored() {
        return runtime_.block_on([this]() -> rt::awaitable<std::optional<PresenceConfig>> {
            auto slot = co_await state_.config->read();
            co_return slot->config;
        });
    }
    // Waits until the task parks in its pause.
    void parked() { ASSERT_TRUE(clock_->wait_for_sleepers(1)) << "the task never paused"; }
    // Lets the pause run out and waits for the next one; answers how long it was.
    std::chrono::milliseconds next_pass() {
        auto waited = clock_->advance_to_next_wake();
        EXPECT_TRUE(clock_->wait_for_sleepers(1)) << "the task never paused";
        return waited;
    }
    std::vector<nlohmann::json> token_events() {
        std::vector<nlohmann::json> out;
        for (const auto& [name, payload] : app_.events()) {
            if (name == "slv-background-session-refreshed") out.push_back(nlohmann::json::parse(payload));
        }
        return out;
    }
    static http::Error refused(const std::string& url, std::uint16_t status) {
        return http::Error::status(url, status, "");
    }

    testing::FakeApp app_;
    std::shared_ptr<rt::testing::ManualClock> clock_ = std::make_shared<rt::testing::ManualClock>(start);
    ScriptedBackend backend_;
    PresenceEnvironment environment_;
    BackgroundPresenceState state_;
    rt::Runtime runtime_ = rt::Runtime::multi_thread({.worker_threads = 2});
};

TEST_F(PresenceTest, ConfigurationsAreCheckedByteForByte) {
    struct Case {
        const char* what;
        std::function<void(PresenceConfig&)> change;
        bool ok;
    };
    const Case cases[] = {
        {"as given", [](PresenceConfig&) {}, true},
        {"url with a trailing /", [](PresenceConfig& c) { c.supabase_url += "/"; }, false},
        {"url in other case", [](PresenceConfig& c) { c.supabase_url = "HTTP://127.0.0.1:54321"; }, false},
        {"another backend", [](PresenceConfig& c) { c.supabase_url = "http://127.0.0.1:1"; }, false},
        {"key of 39 bytes", [](PresenceConfig& c) { c.publishable_key.resize(39); }, false},
        {"key of 40 bytes", [](PresenceConfig& c) { c.publishable_key.resize(40); }, true},
        {"access token of 39 bytes", [](PresenceConfig& c) { c.access_token.resize(39); }, false},
        {"refresh token of spaces", [](PresenceConfig& c) { c.refresh_token = " \t "; }, false},
        {"refresh token of 4096 bytes", [](PresenceConfig& c) { c.refresh_token.assign(4096, 'r'); }, true},
        {"refresh token of 4097 bytes", [](PresenceConfig& c) { c.refresh_token.assign(4097, 'r'); }, false},
        {"endpoint of 0 bytes", [](PresenceConfig& c) { c.endpoint_id.clear(); }, false},
        {"endpoint of 1 byte", [](PresenceConfig& c) { c.endpoint_id = "e"; }, true},
        {"endpoint of 500 bytes", [](PresenceConfig& c) { c.endpoint_id.assign(500, 'e'); }, true},
        {"endpoint of 501 bytes", [](PresenceConfig& c) { c.endpoint_id.assign(501, 'e'); }, false},
        {"session of 19 bytes", [](PresenceConfig& c) { c.session_id.assign(19, 's'); }, false},
        {"session of 20 bytes", [](PresenceConfig& c) { c.session_id.assign(20, 's'); }, true},
        {"session of 80 bytes", [](PresenceConfig& c) { c.session_id.assign(80, 's'); }, true},
        {"session of 81 bytes", [](PresenceConfig& c) { c.session_id.assign(81, 's'); }, false},
    };
    for (const auto& c : cases) {
        PresenceConfig config = config_for(session_a, start + 3600);
        c.change(config);
        EXPECT_EQ(is_valid_presence_config(config, backend), c.ok) << c.what;
    }
    // A refused configuration changes nothing and starts nothing.
    PresenceConfig bad = config_for(session_a, start + 3600);
    bad.supabase_url += "/";
    EXPECT_EQ(configure(bad), std::unexpected(std::string("La configuración de presencia no es válida.")));
    EXPECT_FALSE(stored());
    EXPECT_FALSE(state_.task_started);
}

TEST_F(PresenceTest, OneTaskSendsAHeartbeatEveryTenSeconds) {
    const BackgroundServiceStatus before = status();
    EXPECT_FALSE(before.connected);
    EXPECT_EQ(before.last_success_at, 0u);
    EXPECT_FALSE(before.last_error);

    ASSERT_TRUE(configure(config_for(session_a, start + 3600)));
    ASSERT_TRUE(configure(config_for(session_a, start + 3600)));
    parked();
    EXPECT_EQ(clock_->sleepers(), 1u) << "two configurations start one task";
    EXPECT_EQ(backend_.urls(), std::vector<std::string>{heartbeat_url});
    const http::Request beat = backend_.requests().front();
    EXPECT_EQ(beat.method, http::Method::post);
    EXPECT_EQ(beat.body, R"({"p_endpoint_id":"endpoint-1"})");
    EXPECT_EQ(beat.headers, (std::vector<http::Header>{{"Content-Type", "application/json"},
                                                       {"apikey", key},
                                                       {"Authorization", "Bearer " + token('a')}}));
    const BackgroundServiceStatus after = status();
    EXPECT_TRUE(after.connected);
    EXPECT_EQ(after.last_success_at, start);

    EXPECT_EQ(next_pass(), 10s);
    EXPECT_EQ(backend_.requests().size(), 2u);
    EXPECT_EQ(status().last_success_at, start + 10);
    EXPECT_TRUE(token_events().empty());
}

TEST_F(PresenceTest, ARefreshIsDueFrom120SecondsBeforeExpiry) {
    ASSERT_TRUE(configure(config_for(session_a, start + 121)));
    parked();
    EXPECT_EQ(backend_.urls(), std::vector<std::string>{heartbeat_url}) << "121 s ahead: no refresh yet";

    // Ten seconds later the token expires 111 s ahead: refresh, then heartbeat.
    backend_.clear();
    next_pass();
    EXPECT_EQ(backend_.urls(), (std::vector<std::string>{refresh_url, heartbeat_url}));
    const http::Request refresh = backend_.requests().front();
    EXPECT_EQ(refresh.body, R"({"refresh_token":"refresh-0"})");
    EXPECT_EQ(refresh.headers, (std::vector<http::Header>{{"Content-Type", "application/json"}, {"apikey", key}}));
    EXPECT_EQ(backend_.requests().back().headers.back().value, "Bearer " + token('n', 1));

    // The renewed session is stored and handed to the front end.
    auto config = stored();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->access_token, token('n', 1));
    EXPECT_EQ(config->refresh_token, "refresh-1");
    EXPECT_EQ(config->expires_at, start + 10 + 3600);
    EXPECT_EQ(token_events(), std::vector<nlohmann::json>{nlohmann::json({{"accessToken", token('n', 1)},
                                                                          {"refreshToken", "refresh-1"}})});
    // Exactly 120 s ahead is due as well.
    backend_.clear();
    ASSERT_TRUE(configure(config_for(session_a, start + 20 + 120, "refresh-9")));
    next_pass();
    EXPECT_EQ(backend_.urls(), (std::vector<std::string>{refresh_url, heartbeat_url}));
}

TEST_F(PresenceTest, AHeartbeatRefusedFor401RefreshesAndBeatsAgain) {
    int beats = 0;
    backend_.rule = [&](const http::Request& request) -> std::expected<http::Response, http::Error> {
        if (request.url == refresh_url) return ScriptedBackend::ok(ScriptedBackend::tokens(backend_.refreshes));
        if (++beats == 1) return std::unexpected(refused(request.url, 401));
        return ScriptedBackend::ok();
    };
    ASSERT_TRUE(configure(config_for(session_a, start + 3600)));
    parked();
    EXPECT_EQ(backend_.urls(), (std::vector<std::string>{heartbeat_url, refresh_url, heartbeat_url}));
    EXPECT_TRUE(status().connected);
    EXPECT_FALSE(status().last_error);
    EXPECT_EQ(token_events().size(), 1u);
    EXPECT_EQ(stored()->refresh_token, "refresh-1");
}

TEST_F(PresenceTest, AFailingRefreshIsTriedOnceMoreAndKeepsItsFirstText) {
    backend_.rule = [&](const http::Request& request) -> std::expected<http::Response, http::Error> {
        return std::unexpected(refused(request.url, backend_.refreshes == 1 ? 400 : 500));
    };
    ASSERT_TRUE(configure(config_for(session_a, start + 60)));
    parked();
    EXPECT_EQ(backend_.urls(), (std::vector<std::string>{refresh_url, refresh_url})) << "no heartbeat";
    EXPECT_EQ(status().last_error, "HTTP status client error (400 Bad Request) for url (" + refresh_url + ")");
    EXPECT_FALSE(status().connected) << "never connected";
    EXPECT_EQ(next_pass(), 3s);

    // An answer without expires_in does not decode; the tokens stay.
    backend_.rule = [](const http::Request&) -> std::expected<http::Response, http::Error> {
        return ScriptedBackend::ok(R"({"access_token":"x","refresh_token":"y"})");
    };
    next_pass();
    EXPECT_EQ(status().last_error, "error decoding response body");
    EXPECT_EQ(stored()->refresh_token, "refresh-0");
    EXPECT_TRUE(token_events().empty());

    // A refresh token that cannot be used sends nothing.
    backend_.clear();
    ASSERT_TRUE(configure(config_for(session_a, start + 60, std::string(4096, 'r'))));
    auto config = config_for(session_a, start + 60);
    config.refresh_token = std::string(4097, 'r');
    EXPECT_EQ(runtime_.block_on(refresh_backend_session(backend_.sender(), config, start)),
              std::unexpected(std::string("La sesión necesita abrir Selvras para renovarse.")));
    EXPECT_TRUE(backend_.requests().empty());
}

TEST_F(PresenceTest, ServerErrorsDoNotSpendTheRefreshToken) {
    backend_.rule = [&](const http::Request& request) -> std::expected<http::Response, http::Error> {
        if (request.url == refresh_url) return ScriptedBackend::ok(ScriptedBackend::tokens(backend_.refreshes));
        return std::unexpected(refused(request.url, 503));
    };
    ASSERT_TRUE(configure(config_for(session_a, start + 3600)));
    parked();
    EXPECT_EQ(backend_.urls(), std::vector<std::string>{heartbeat_url});
    EXPECT_EQ(status().last_error,
              "HTTP status server error (503 Service Unavailable) for url (" + heartbeat_url + ")");
    EXPECT_EQ(backend_.refreshes, 0);
}

TEST_F(PresenceTest, ConnectedHoldsFor180SecondsAfterTheLastSuccess) {
    bool down = false;
    backend_.rule = [&](const http::Request& request) -> std::expected<http::Response, http::Error> {
        if (down) return std::unexpected(http::Error::send(request.url, "Connection refused"));
        return ScriptedBackend::ok();
    };
    ASSERT_TRUE(configure(config_for(session_a, start + 100'000)));
    parked();
    down = true;
    // Failed passes every 3 s from 12 s on, so one falls on 180 s exactly:
    // connected while now - last success is at most 180.
    clock_->advance(12s);
    parked();
    std::uint64_t now = start + 12;
    while (true) {
        ASSERT_EQ(status().connected, now - start <= 180) << now - start;
        EXPECT_EQ(status().last_error, "error sending request for url (" + heartbeat_url + ")");
        EXPECT_EQ(status().last_success_at, start);
        if (now - start > 180) break;
        now += next_pass().count() / 1000;
    }
    EXPECT_EQ(now - start, 183u);
    // The backend comes back: the next pass succeeds and clears the error.
    down = false;
    now += next_pass().count() / 1000;
    EXPECT_TRUE(status().connected);
    EXPECT_FALSE(status().last_error);
    EXPECT_EQ(status().last_success_at, now);
}

TEST_F(PresenceTest, StopsAndSessionsOwnTheSlot) {
    ASSERT_TRUE(configure(config_for(session_a, start + 3600)));
    parked();
    // Another session replaces the first; a stop of the first changes nothing.
    ASSERT_TRUE(configure(config_for(session_b, start + 3600, "refresh-b")));
    stop(session_a);
    ASSERT_TRUE(stored());
    EXPECT_EQ(stored()->session_id, session_b);
    stop(session_b);
    EXPECT_FALSE(stored());

    // The next pass finds no configuration: offline at once, error kept, no
    // request, and a 3 s pause.
    backend_.clear();
    backend_.rule = [](const http::Request& request) -> std::expected<http::Response, http::Error> {
        return std::unexpected(refused(request.url, 500));
    };
    ASSERT_TRUE(configure(config_for(session_a, start + 3600)));
    next_pass();
    stop(session_a);
    ASSERT_TRUE(status().last_error);
    EXPECT_EQ(next_pass(), 3s);
    EXPECT_FALSE(status().connected);
    EXPECT_TRUE(status().last_error) << "a stop keeps the last failure";
    const auto sent = backend_.requests().size();
    EXPECT_EQ(next_pass(), 3s);
    EXPECT_EQ(backend_.requests().size(), sent);
}

// Refresh tokens rotate: what the task renewed is never dropped.
TEST_F(PresenceTest, RenewedTokensSurviveFailuresStopsAndOtherSessions) {
    // Tokens that live one minute: every pass renews them.
    const auto renew = [&](const http::Request&) -> std::expected<http::Response, http::Error> {
        return ScriptedBackend::ok(ScriptedBackend::tokens(backend_.refreshes, 60));
    };
    // A refresh, then a heartbeat that fails for the network: the pass fails
    // but the renewed tokens are stored and handed on.
    backend_.rule = [&](const http::Request& request) -> std::expected<http::Response, http::Error> {
        if (request.url == refresh_url) return renew(request);
        return std::unexpected(http::Error::send(request.url, "Connection reset"));
    };
    ASSERT_TRUE(configure(config_for(session_a, start + 60)));
    parked();
    EXPECT_TRUE(status().last_error);
    EXPECT_EQ(stored()->refresh_token, "refresh-1");
    ASSERT_EQ(token_events().size(), 1u);
    EXPECT_EQ(token_events().back()["refreshToken"], "refresh-1");

    // The front end, not yet caught up, configures again with the spent
    // token: it is brought up to the renewed one and told once more.
    ASSERT_TRUE(configure(config_for(session_a, start + 60, "refresh-0")));
    EXPECT_EQ(stored()->refresh_token, "refresh-1");
    EXPECT_EQ(stored()->access_token, token('n', 1));
    EXPECT_EQ(token_events().size(), 2u);

    // A stop that lands while a renewing pass is in flight: the slot stays
    // empty and nothing is told then; the renewed tokens wait for the next
    // configuration with the spent token.
    backend_.rule = [&](const http::Request& request) -> std::expected<http::Response, http::Error> {
        if (request.url == refresh_url) return renew(request);
        return ScriptedBackend::ok();
    };
    // Lets the next pass start and holds its first request (the refresh).
    const auto hold_next_pass = [&] {
        const auto before = backend_.requests().size();
        backend_.hold_next();
        clock_->advance_to_next_wake();
        ASSERT_TRUE(backend_.wait_for_requests(before + 1));
        EXPECT_EQ(backend_.requests().back().url, refresh_url);
    };
    hold_next_pass();
    stop(session_a);
    backend_.release();
    parked();
    EXPECT_FALSE(stored());
    EXPECT_EQ(token_events().size(), 2u);
    ASSERT_TRUE(configure(config_for(session_a, start + 60, "refresh-1")));
    EXPECT_EQ(stored()->refresh_token, "refresh-2");
    EXPECT_EQ(token_events().size(), 3u);

    // Another presence session of the same sign-in arrives mid-pass with the
    // token the pass spends: it gets the renewed tokens too.
    hold_next_pass();
    ASSERT_TRUE(configure(config_for(session_b, start + 60, "refresh-2")));
    backend_.release();
    parked();
    EXPECT_EQ(stored()->session_id, session_b);
    EXPECT_EQ(stored()->refresh_token, "refresh-3");
    EXPECT_EQ(token_events().back()["refreshToken"], "refresh-3");

    // A different sign-in arriving mid-pass keeps its own tokens.
    const auto told = token_events().size();
    hold_next_pass();
    ASSERT_TRUE(configure(config_for(session_a, start + 3600, "someone-else")));
    backend_.release();
    parked();
    EXPECT_EQ(stored()->refresh_token, "someone-else");
    EXPECT_EQ(token_events().size(), told);
}

TEST_F(PresenceTest, WithoutAnHttpClientTheTaskEnds) {
    environment_.connect = []() -> std::expected<PresenceSender, std::string> {
        return std::unexpected(std::string("builder error"));
    };
    ASSERT_TRUE(configure(config_for(session_a, start + 3600)));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(clock_->sleepers(), 0u);
    EXPECT_TRUE(state_.task_started);
    EXPECT_FALSE(status().connected);
    ASSERT_TRUE(configure(config_for(session_a, start + 3600)));
    EXPECT_EQ(clock_->sleepers(), 0u) << "no second task";
}

}  // namespace
}  // namespace selvras
