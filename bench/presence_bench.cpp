// The background presence task's idle cost: minutes of a healthy session (a
// heartbeat every 10 s, no refresh due) run on a clock moved by hand, so the
// span costs only what the task itself does. Beside it, the same heartbeats
// sent by one curl process each, as a shell loop would.
//
//   presence_bench [--minutes N]      (10 by default)
//
// Rows: the task with a scripted sender (the loop alone); the task through the
// HTTP client to a loopback server answering at once (the whole process,
// server thread included); curl per heartbeat (its processes). CPU is user
// plus system time over the span of clock time; memory is the growth of the
// process's resident set over the run. The last line is the task's share of
// a core through the HTTP client.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/services/presence.hpp"
#include "platform/http/testing/loopback_server.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/testing/manual_clock.hpp"
#include "platform/shell/fake_app.hpp"

extern char** environ;

namespace {

using namespace selvras;

[[noreturn]] void fail(const std::string& what) {
    fmt::print(stderr, "presence_bench: {}\n", what);
    std::exit(1);
}

double cpu_ms(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long resident_kib() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return 0;
}

struct Row {
    std::string name;
    std::size_t heartbeats = 0;
    double cpu_ms = 0;
    long memory_kib = 0;
};

const std::string key = "sb_publishable_" + std::string(40, 'k');

// Runs the task for `minutes` of clock time with `environment` (its clock is
// replaced by a manual one); `beats` counts the heartbeats sent.
Row run_task(std::string name, std::shared_ptr<PresenceEnvironment> environment, int minutes,
             const std::function<std::size_t()>& beats) {
    auto clock = std::make_shared<rt::testing::ManualClock>(1'700'000'000);
    environment->clock = clock;
    testing::FakeApp app;
    BackgroundPresenceState state;
    auto runtime = rt::Runtime::multi_thread();
    const double cpu_before = cpu_ms(RUSAGE_SELF);
    const long memory_before = resident_kib();

    PresenceConfig config{environment->backend_url, key, std::string(300, 'a'), "refresh-token",
                          1'700'000'000 + 365 * 24 * 3600, std::string(64, 'e'), "bench-session-000000000"};
    auto configured = runtime.block_on(configure_background_presence(app, state, *environment, config));
    if (!configured) fail(configured.error());
    const std::chrono::milliseconds span = std::chrono::minutes(minutes);
    std::chrono::milliseconds elapsed{0};
    while (elapsed < span) {
        if (!clock->wait_for_sleepers(1)) fail("the presence task never paused");
        elapsed += clock->advance_to_next_wake();
    }
    if (!clock->wait_for_sleepers(1)) fail("the presence task never paused");
    Row row{std::move(name), beats(), cpu_ms(RUSAGE_SELF) - cpu_before, resident_kib() - memory_before};
    if (!state.connected->load()) fail("the presence task did not stay connected");
    runtime.shutdown();
    return row;
}

Row run_curl(const std::string& url, std::size_t beats) {
    const double before = cpu_ms(RUSAGE_CHILDREN);
    for (std::size_t i = 0; i < beats; ++i) {
        std::vector<std::string> args{"curl", "-s", "-o", "/dev/null", "-X", "POST", "-H", "apikey: " + key,
                                      "-H", "Authorization: Bearer " + std::string(300, 'a'), "-H",
                                      "Content-Type: application/json", "--data", R"({"p_endpoint_id":"e"})", url};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) fail("cannot run curl");
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) fail("curl failed");
    }
    return Row{"curl, one process per heartbeat", beats, cpu_ms(RUSAGE_CHILDREN) - before, 0};
}

}  // namespace

int main(int argc, char** argv) {
    int minutes = 10;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--minutes" && i + 1 < argc) minutes = std::atoi(argv[++i]);
        else fail("usage: presence_bench [--minutes N]");
    }
    if (minutes <= 0) fail("--minutes must be positive");

    std::vector<Row> rows;

    // The loop alone: a sender that answers every heartbeat at once.
    auto scripted = std::make_shared<PresenceEnvironment>();
    scripted->backend_url = "http://127.0.0.1:1";
    auto scripted_beats = std::make_shared<std::atomic<std::size_t>>(0);
    scripted->connect = [scripted_beats]() -> std::expected<PresenceSender, std::string> {
        return PresenceSender([scripted_beats](http::Request) -> rt::awaitable<std::expected<http::Response, http::Error>> {
            ++*scripted_beats;
            co_return http::Response{http::ResponseHead{.status = 204}, ""};
        });
    };
    rows.push_back(run_task("presence task, scripted sender", scripted, minutes, [&] { return scripted_beats->load(); }));

    // Through the HTTP client to a loopback server.
    http::testing::LoopbackServer server([](const http::testing::FixtureRequest&) {
        return http::testing::FixtureReply::text(204, "");
    }, http::testing::LoopbackServer::Scheme::http);
    auto real = PresenceEnvironment::system(server.base_url());
    rows.push_back(run_task("presence task, HTTP client to loopback", real, minutes,
                            [&] { return server.requests().size(); }));

    rows.push_back(run_curl(server.base_url() + "/rest/v1/rpc/heartbeat_dj_presence", rows.back().heartbeats));

    const double span_ms = minutes * 60'000.0;
    fmt::print("{:<40} {:>10} {:>10} {:>12} {:>14}\n", "over " + std::to_string(minutes) + " minutes", "heartbeats",
               "CPU ms", "% of a core", "memory KiB");
    for (const Row& row : rows) {
        fmt::print("{:<40} {:>10} {:>10.1f} {:>12.4f} {:>14}\n", row.name, row.heartbeats, row.cpu_ms,
                   100.0 * row.cpu_ms / span_ms, row.memory_kib);
    }
    const Row& headline = rows[1];
    fmt::print("presence task idle: {:.4f}% of a core and {} KiB more memory over {} minutes ({:.1f}x less CPU than curl)\n",
               100.0 * headline.cpu_ms / span_ms, headline.memory_kib, minutes,
               headline.cpu_ms > 0 ? rows[2].cpu_ms / headline.cpu_ms : 0.0);
    return 0;
}
