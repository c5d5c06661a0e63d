// The presence task against the real local backend (scripts/backend: the
// database and the gateway, on a free loopback port), through the real HTTP
// client; only the task's clock is moved by hand. The backend here ends a
// session whose spent refresh token is presented again at once (no grace),
// as a strict hosted backend may.
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app/services/presence.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/manual_clock.hpp"
#include "platform/shell/fake_app.hpp"

namespace selvras {
namespace {

namespace fs = std::filesystem;

// Runs a command of scripts/backend; its standard output, or nothing when it
// failed.
std::optional<std::string> backend_command(const std::string& arguments) {
    std::string command = "SELVRAS_REFRESH_REUSE_GRACE_SECONDS=0 SELVRAS_PG_STOP_MODE=immediate " +
                          std::string(SELVRAS_SOURCE_DIR) + "/scripts/backend " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return std::nullopt;
    std::string output;
    char buffer[4096];
    while (fgets(buffer, sizeof buffer, pipe)) output += buffer;
    if (pclose(pipe) != 0) {
        ADD_FAILURE() << "scripts/backend " << arguments << ":\n" << output;
        return std::nullopt;
    }
    return output;
}

// The last line of JSON a command printed.
nlohmann::json last_json_line(const std::string& output) {
    auto end = output.find_last_not_of('\n');
    auto start = output.rfind('\n', end);
    return nlohmann::json::parse(output.substr(start == std::string::npos ? 0 : start + 1, end - start));
}

class LocalBackend {
public:
    LocalBackend() {
        std::string pattern = (fs::temp_directory_path() / "selvras-presence-backend-XXXXXX").string();
        dir_ = mkdtemp(pattern.data());
        start("0");
    }
    ~LocalBackend() {
        (void)backend_command("stop --dir '" + dir_.string() + "'");
        fs::remove_all(dir_);
    }
    bool start(const std::string& port) {
        auto output = backend_command("start --dir '" + dir_.string() + "' --port " + port);
        if (!output) return false;
        info = last_json_line(*output);
        return true;
    }
    bool stop() { return backend_command("stop --dir '" + dir_.string() + "'").has_value(); }
    bool create_owner(const std::string& email, const std::string& password) {
        return backend_command("create-owner --dir '" + dir_.string() + "' --email " + email + " --password " +
                               password)
            .has_value();
    }
    std::string url() const { return info.value("url", ""); }
    std::string port() const { return url().substr(url().rfind(':') + 1); }
    std::string key() const { return info.value("publishableKey", ""); }

    nlohmann::json info;

private:
    fs::path dir_;
};

class PresenceBackendTest : public ::testing::Test {
protected:
    ~PresenceBackendTest() override { runtime_.shutdown(); }

    // Signs in with a password, as the front end does.
    nlohmann::json sign_in(const std::string& email, const std::string& password) {
        auto client = http::Client::build({.user_agent = "selvras-test", .timeout = std::chrono::seconds(30)});
        EXPECT_TRUE(client.has_value());
        auto request = http::Request::post_json(backend_.url() + "/auth/v1/token?grant_type=password",
                                                nlohmann::json{{"email", email}, {"password", password}}.dump())
                           .with_header("apikey", backend_.key());
        auto answer = runtime_.block_on(client->send(std::move(request)));
        if (!answer) {
            ADD_FAILURE() << answer.error().text();
            return {};
        }
        return nlohmann::json::parse(answer->body);
    }
    std::vector<nlohmann::json> token_events() {
        std::vector<nlohmann::json> out;
        for (const auto& [name, payload] : app_.events()) {
            if (name == "slv-background-session-refreshed") out.push_back(nlohmann::json::parse(payload));
        }
        return out;
    }
    BackgroundServiceStatus status() { return runtime_.block_on(background_service_status(state_, false)); }
    std::expected<void, std::string> configure(PresenceConfig config) {
        return runtime_.block_on(configure_background_presence(app_, state_, *environment_, std::move(config)));
    }
    std::optional<PresenceConfig> stored() {
        return runtime_.block_on([this]() -> rt::awaitable<std::optional<PresenceConfig>> {
            auto slot = co_await state_.config->read();
            co_return slot->config;
        });
    }
    void next_pass() {
        clock_->advance_to_next_wake();
        ASSERT_TRUE(clock_->wait_for_sleepers(1, std::chrono::seconds(60))) << "the task never paused";
    }

    LocalBackend backend_;
    testing::FakeApp app_;
    std::shared_ptr<rt::testing::ManualClock> clock_ =
        std::make_shared<rt::testing::ManualClock>(rt::SystemClock().unix_seconds());
    std::shared_ptr<PresenceEnvironment> environment_;
    BackgroundPresenceState state_;
    rt::Runtime runtime_ = rt::Runtime::multi_thread({.worker_threads = 2});
};

TEST_F(PresenceBackendTest, KeepsTheMemberOnlineThroughExpiryRotationAndAnOutage) {
    ASSERT_FALSE(backend_.url().empty()) << backend_.info.dump();
    ASSERT_TRUE(backend_.create_owner("owner@selvras.test", "correct-horse-battery"));
    nlohmann::json session = sign_in("owner@selvras.test", "correct-horse-battery");
    ASSERT_TRUE(session.contains("refresh_token")) << session.dump();

    environment_ = PresenceEnvironment::system(backend_.url());
    environment_->clock = clock_;
    const std::uint64_t now = clock_->unix_seconds();
    const std::string session_id = "presence-session-0001";
    const std::string first_refresh = session["refresh_token"];

    // An access token the backend refuses (401): the pass refreshes, beats
    // again with the new token, and hands the new tokens to the front end.
    PresenceConfig config{backend_.url(), backend_.key(), std::string(64, 'x'), first_refresh, now + 3600,
                          "endpoint-presence-test", session_id};
    ASSERT_TRUE(configure(config));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, std::chrono::seconds(60)));
    BackgroundServiceStatus after_401 = status();
    EXPECT_TRUE(after_401.connected) << after_401.last_error.value_or("");
    EXPECT_FALSE(after_401.last_error);
    ASSERT_EQ(token_events().size(), 1u);
    const std::string second_refresh = token_events()[0]["refreshToken"];
    EXPECT_NE(second_refresh, first_refresh);
    EXPECT_EQ(stored()->refresh_token, second_refresh);

    // The front end, not caught up yet, passes the spent token again: it is
    // brought up to the renewed session (and told again). An hour later by
    // the task's clock that session is due for a refresh, which the backend
    // accepts; the spent token would have ended the session.
    config.access_token = session["access_token"];
    ASSERT_TRUE(configure(config));
    EXPECT_EQ(stored()->refresh_token, second_refresh);
    EXPECT_EQ(token_events().size(), 2u);
    clock_->advance(std::chrono::seconds(3500));
    ASSERT_TRUE(clock_->wait_for_sleepers(1, std::chrono::seconds(60)));
    EXPECT_TRUE(status().connected) << status().last_error.value_or("");
    EXPECT_FALSE(status().last_error) << *status().last_error;
    ASSERT_EQ(token_events().size(), 3u);
    EXPECT_NE(stored()->refresh_token, second_refresh);

    // The backend goes down: passes fail with the client's text, the member
    // stays online within the window; it comes back on the same port and the
    // next pass succeeds.
    ASSERT_TRUE(backend_.stop());
    next_pass();
    BackgroundServiceStatus down = status();
    EXPECT_TRUE(down.connected);
    EXPECT_EQ(down.last_error, "error sending request for url (" + backend_.url() + "/rest/v1/rpc/heartbeat_dj_presence)");
    ASSERT_TRUE(backend_.start(backend_.port()));
    next_pass();
    BackgroundServiceStatus back = status();
    EXPECT_TRUE(back.connected);
    EXPECT_FALSE(back.last_error) << *back.last_error;
    EXPECT_EQ(back.last_success_at, clock_->unix_seconds());
}

}  // namespace
}  // namespace selvras
