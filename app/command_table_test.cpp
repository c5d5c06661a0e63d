/*
 * Tests the command table end to end through CommandDispatcher, using a fake application handle, a
 * two-worker runtime and a scratch folder. The fixture registers the managed states the commands
 * look up. It points the online services at a local port so those commands fail fast. Presence
 * gets a sender that answers every request, plus a manual clock. The call helper dispatches, waits
 * up to 30 s for the answer and records the answering thread, so tests can tell inline commands
 * from tasks. Expected failure texts are rebuilt from the same format and reader reasons the code
 * uses.
 */
#include "app/command_table.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include "app/fake_app.hpp"
#include "app/folder_grants.hpp"
#include "app/p2p/p2p_state.hpp"
#include "app/records/json_codec.hpp"
#include "app/service_settings.hpp"
#include "app/services/autostart.hpp"
#include "app/services/presence.hpp"
#include "app/services/presence_state.hpp"
#include "platform/runtime/testing/manual_clock.hpp"

namespace selvras {
namespace {

using namespace std::chrono_literals;
using testing::Answered;
using testing::FakeApp;

class CommandTableTest : public ::testing::Test {
protected:
    // runtime_ is declared before dispatcher_, so it is built first and the dispatcher can take
    // its handle.
    CommandTableTest() : runtime_(rt::Runtime::multi_thread({.worker_threads = 2})), dispatcher_(runtime_.handle()) {
        std::string pattern = (std::filesystem::temp_directory_path() / "selvras-table-XXXXXX").string();
        // mkdtemp rewrites the XXXXXX in place, so the string's own buffer is passed, and the
        // result names the folder it created.
        scratch_ = mkdtemp(pattern.data());
        app_.states().manage(P2pState::create());
        app_.states().manage(std::make_shared<BackgroundPresenceState>());
        // Nothing listens at these addresses: the online commands fail fast.
        auto services = ServiceSettings::from_build_settings();
        std::string nowhere = "http://127.0.0.1:1";
        services->recording_lookup.musicbrainz_base = nowhere;
        services->chart_sources.apple_music_rss_base = services->chart_sources.spotify_web_base =
            services->chart_sources.deezer_api_base = services->chart_sources.beatport_web_base = nowhere;
        services->updates.backend_url = nowhere;
        app_.states().manage(services);
        // The autostart entry and its preference file are written under the scratch folder, and
        // the executable path is fixed so the written entry does not depend on the machine.
        app_.states().manage(std::make_shared<Autostart>(
            AutostartPlaces{scratch_ / "com.selvra.desktop", scratch_ / "autostart"},
            [] { return std::filesystem::path("/usr/bin/selvras"); }));
        // A backend that accepts every heartbeat, on a clock that stands still.
        auto presence = std::make_shared<PresenceEnvironment>();
        presence->backend_url = backend_url;
        presence->clock = clock_;
        presence->connect = []() -> std::expected<PresenceSender, std::string> {
            return PresenceSender([](http::Request) -> rt::awaitable<std::expected<http::Response, http::Error>> {
                co_return http::Response{};
            });
        };
        app_.states().manage(presence);
        app_.states().manage(std::make_shared<FolderGrants>(std::nullopt, "/home/nobody"));
    }
    ~CommandTableTest() override {
        // The runtime is shut down before the scratch folder is removed, so no task is still
        // running against the files being deleted.
        runtime_.shutdown();
        std::filesystem::remove_all(scratch_);
    }

    // Dispatches and waits for the answer; `accepted` tells whether the table
    // knew the name.
    Answered call(const std::string& command, IpcPayload payload, bool* accepted = nullptr) {
        auto pending = testing::make_call(command, std::move(payload));
        bool known = dispatcher_.dispatch_command(app_, pending.call);
        if (accepted) *accepted = known;
        // The table did not take the call, so its answer would never arrive; this returns at once
        // instead of waiting.
        if (!known) return Answered{false, "unknown", {}};
        // A timeout is reported with the command's name attached.
        EXPECT_EQ(pending.answer.wait_for(30s), std::future_status::ready) << command;
        return pending.answer.get();
    }
    Answered call(const std::string& command, const std::string& json) { return call(command, IpcJson{json}); }

    // Builds a full configure_background_presence payload. The key and access token are 40
    // repeated characters and the URL is the fixture's backend, so only expiresAt and sessionId
    // vary between tests.
    static std::string presence_payload(const std::string& expires, const std::string& session) {
        return fmt::format(
            R"({{"supabaseUrl":"{}","publishableKey":"{}","accessToken":"{}","refreshToken":"r","expiresAt":{},)"
            R"("endpointId":"e","sessionId":"{}"}})",
            backend_url, std::string(40, 'p'), std::string(40, 'a'), expires, session);
    }
    // Uses the same format as CommandArgs::failure, so answers can be compared exactly.
    static std::string invalid(std::string_view key, std::string_view command, std::string_view reason) {
        return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
    }
    static std::string missing(std::string_view key, std::string_view command) {
        // The reason nests the missing-key text inside the invalid-args wrapper, as
        // CommandArgs::get does.
        return invalid(key, command, fmt::format("command {} missing required key {}", command, key));
    }
    template <class T>
    static std::string reader_reason(const std::string& value) {
        // Asks the reader itself for its failure text on the offending value, so the tests do not
        // pin the reader's wording.
        return json::from_value_tree<T>(json::parse_value_tree(value).value()).error().display();
    }

    static constexpr const char* backend_url = "http://127.0.0.1:54321";
    std::filesystem::path scratch_;
    // The clock starts at 1'700'000'000 Unix seconds, and that value appears as lastSuccessAt once
    // the loop has succeeded.
    std::shared_ptr<rt::testing::ManualClock> clock_ = std::make_shared<rt::testing::ManualClock>(1'700'000'000);
    rt::Runtime runtime_;
    CommandDispatcher dispatcher_;
    FakeApp app_;
};

struct TableRow {
    const char* name;
    bool runs_inline;
    const char* first_key;  // nullptr: the command takes no arguments
};

// Mirrors the table's order. first_key is the key each command reads first, so an empty object
// must make it name that key.
constexpr TableRow rows[] = {
    {"p2p_start", false, nullptr},
    {"p2p_share_file", false, "path"},
    {"p2p_download_file", false, "transferId"},
    {"p2p_cancel_download", false, "transferId"},
    {"p2p_configure_paths", false, "authorizedRoots"},
    {"p2p_indexing_profile", true, nullptr},
    {"set_transfer_badge", true, "count"},
    {"set_autostart_enabled", true, "enabled"},
    {"get_runtime_platform", true, nullptr},
    {"p2p_scan_folder", false, "root"},
    {"p2p_scan_folder_stream", false, "root"},
    {"p2p_scan_folder_delta", false, "root"},
    {"p2p_count_media_files", false, "root"},
    {"p2p_validate_audio_path", false, "path"},
    {"p2p_read_media_metadata_batch", false, "paths"},
    {"p2p_store_local_catalog", false, "userId"},
    {"p2p_store_local_folder_stats", false, "userId"},
    {"p2p_save_library_manifest", false, "userId"},
    {"p2p_load_library_manifest", false, "userId"},
    {"lookup_recording", false, "query"},
    {"fetch_chart_sources", false, nullptr},
    {"install_app_update", false, "release"},
    {"configure_background_presence", false, "supabaseUrl"},
    {"stop_background_presence", false, "sessionId"},
    {"get_background_service_status", false, nullptr},
};

TEST_F(CommandTableTest, HoldsTheTwentyFiveCommandsInOrder) {
    auto table = command_table();
    ASSERT_EQ(table.size(), std::size(rows));
    for (std::size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, rows[i].name);
        EXPECT_EQ(table[i].runs_inline, rows[i].runs_inline) << rows[i].name;
    }
}

TEST_F(CommandTableTest, EveryNameIsDispatchedInlineOrAsATaskWithItsFirstKeyChecked) {
    for (const TableRow& row : rows) {
        SCOPED_TRACE(row.name);
        bool accepted = false;
        // An empty object makes every command that takes arguments fail on its first key before
        // any body runs.
        Answered answer = call(row.name, IpcJson{"{}"}, &accepted);
        ASSERT_TRUE(accepted);
        // Inline commands answer on the calling thread; tasks on a runtime worker.
        EXPECT_EQ(answer.thread == std::this_thread::get_id(), row.runs_inline);
        if (row.first_key) {
            EXPECT_FALSE(answer.ok);
            EXPECT_EQ(answer.text, missing(row.first_key, row.name));
        }
    }
    EXPECT_EQ(call("get_runtime_platform", "{}").text, R"("linux-x86_64")");
    // With every chart source pointed at the dead port, the body's own failure text is the answer,
    // without the invalid-args prefix.
    EXPECT_EQ(call("fetch_chart_sources", "{}").text, "No chart source responded");
    // The node starts with the product's relays and discovery, which this
    // machine cannot reach: the start does not wait for them.
    app_.set_app_data_dir(scratch_ / "data");
    Answered started = call("p2p_start", "{}");
    ASSERT_TRUE(started.ok) << started.text;
    auto endpoint_id = nlohmann::json::parse(started.text)["endpointId"].get<std::string>();
    // The endpoint id is 64 characters and differs between runs, so it is read back and put into
    // the expected text.
    EXPECT_EQ(endpoint_id.size(), 64u);
    EXPECT_EQ(started.text, fmt::format(R"({{"endpointId":"{}","maxWaiting":20,"maxActive":3}})", endpoint_id));
}

TEST_F(CommandTableTest, UnknownAndCaseChangedNamesAreLeftToTheShell) {
    // Each name differs from a table name by case, whitespace, a suffix or a prefix, or is empty;
    // none may be accepted.
    for (const char* name : {"P2p_start", "get_runtime_platform ", " get_runtime_platform", "GET_RUNTIME_PLATFORM",
                             "", "p2p_start\n", "plugin:app|version", "p2p"}) {
        bool accepted = true;
        call(name, IpcJson{"{}"}, &accepted);
        EXPECT_FALSE(accepted) << '"' << name << '"';
    }
}

TEST_F(CommandTableTest, IllTypedArgumentsAnswerTheReadersReason) {
    struct Case {
        const char* command;
        const char* payload;
        const char* key;
        const char* value;  // the offending value, for the reader's own reason
        enum { u32, u64, text, boolean, texts } type;
    };
    const Case cases[] = {
        {"set_transfer_badge", R"({"count":-1})", "count", "-1", Case::u32},
        {"set_transfer_badge", R"({"count":2.5})", "count", "2.5", Case::u32},
        {"set_transfer_badge", R"({"count":"3"})", "count", R"("3")", Case::u32},
        {"set_transfer_badge", R"({"count":4294967296})", "count", "4294967296", Case::u32},
        {"set_transfer_badge", R"({"count":null})", "count", "null", Case::u32},
        {"set_autostart_enabled", R"({"enabled":"yes"})", "enabled", R"("yes")", Case::boolean},
        {"p2p_share_file", R"({"path":7})", "path", "7", Case::text},
        {"p2p_configure_paths", R"({"authorizedRoots":["a",1]})", "authorizedRoots", R"(["a",1])", Case::texts},
        {"p2p_configure_paths", R"({"authorizedRoots":[],"downloadRoot":5})", "downloadRoot", "5", Case::text},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.payload);
        // Picks the reader for the argument's declared type, so the expected reason is the one
        // that reader gives for this exact value.
        std::string reason = c.type == Case::u32     ? reader_reason<std::uint32_t>(c.value)
                             : c.type == Case::u64   ? reader_reason<std::uint64_t>(c.value)
                             : c.type == Case::text  ? reader_reason<std::string>(c.value)
                             : c.type == Case::boolean ? reader_reason<bool>(c.value)
                                                       : reader_reason<std::vector<std::string>>(c.value);
        // Checks that the value really fails that reader, so the comparison below is not against
        // an empty reason.
        EXPECT_FALSE(reason.empty());
        Answered answer = call(c.command, c.payload);
        EXPECT_FALSE(answer.ok);
        EXPECT_EQ(answer.text, invalid(c.key, c.command, reason));
    }
    // A count of 0 is a valid argument: the call reaches the body.
    EXPECT_EQ(call("set_transfer_badge", R"({"count":0})").text, "main window not found");
    // 4294967295 is the largest u32, one below the 4294967296 refused above, so it reaches the
    // body too.
    EXPECT_EQ(call("set_transfer_badge", R"({"count":4294967295})").text, "main window not found");
}

TEST_F(CommandTableTest, TheBadgeAndTheAutostartSwitchAnswerInline) {
    // Registers a main window so set_transfer_badge finds one; without a window the answer is
    // "main window not found", as the previous test shows.
    auto& main = app_.with_window("main");
    Answered badge = call("set_transfer_badge", R"({"count":2})");
    EXPECT_TRUE(badge.ok);
    EXPECT_EQ(badge.text, "null");
    EXPECT_EQ(badge.thread, std::this_thread::get_id());
    EXPECT_EQ(main.badge, 2);

    EXPECT_EQ(call("set_autostart_enabled", R"({"enabled":true})").text, "null");
    // Enabling writes the desktop entry into the scratch autostart folder. Disabling removes it
    // and records "disabled" as the preference file's first line.
    EXPECT_TRUE(std::filesystem::exists(scratch_ / "autostart" / "Selvras.desktop"));
    EXPECT_EQ(call("set_autostart_enabled", R"({"enabled":false})").text, "null");
    EXPECT_FALSE(std::filesystem::exists(scratch_ / "autostart" / "Selvras.desktop"));
    std::ifstream preference(scratch_ / "com.selvra.desktop" / "autostart.preference");
    std::string text;
    std::getline(preference, text);
    EXPECT_EQ(text, "disabled");
}

TEST_F(CommandTableTest, TheFirstBadKeyInTableOrderIsNamed) {
    // transferId is read before ticket, so only ticket is named even though fileName is present.
    EXPECT_EQ(call("p2p_download_file", R"({"transferId":"t","fileName":"a.mp3"})").text,
              missing("ticket", "p2p_download_file"));
    EXPECT_EQ(call("p2p_download_file", R"({"fileName":"a.mp3"})").text, missing("transferId", "p2p_download_file"));
    // With all three keys present, extra keys are ignored and the call reaches the body, which
    // rejects the ticket itself.
    EXPECT_EQ(call("p2p_download_file", R"({"transferId":"t","ticket":"k","fileName":"a.mp3","extra":[1,{}]})").text,
              "invalid P2P ticket");
    EXPECT_EQ(call("p2p_scan_folder_delta", R"({"root":"/","scanId":"s","folderId":"f"})").text,
              missing("userId", "p2p_scan_folder_delta"));
    // rfind(prefix, 0) works as a starts-with check; the reason after the prefix comes from the
    // record reader and is not pinned here.
    EXPECT_EQ(call("p2p_store_local_folder_stats", R"({"userId":"u","stats":{}})").text.rfind(
                  "invalid args `stats` for command `p2p_store_local_folder_stats`: ", 0),
              0u);
}

TEST_F(CommandTableTest, ExpiresAtTakesOnlyWholeNumbersInRange) {
    auto payload = [](const std::string& expires) { return presence_payload(expires, "session-aaaaaaaaaaaaaaaa"); };
    // The u64 reader refuses each of these: a fraction, an exponent form, a negative, 2^64 and a
    // quoted number.
    for (const char* bad : {"1.0", "1e3", "-1", "18446744073709551616", "\"5\""}) {
        Answered answer = call("configure_background_presence", payload(bad));
        EXPECT_EQ(answer.text, invalid("expiresAt", "configure_background_presence", reader_reason<std::uint64_t>(bad)))
            << bad;
    }
    // Both ends of the u64 range, and a value between them, are accepted.
    for (const char* good : {"0", "1700000000", "18446744073709551615"}) {
        EXPECT_EQ(call("configure_background_presence", payload(good)).text, "null") << good;
    }
}

TEST_F(CommandTableTest, PresenceCommandsAnswerThroughTheTable) {
    // Before any configuration nothing is connected, and lastSuccessAt is 0, which means never.
    EXPECT_EQ(call("get_background_service_status", "{}").text,
              R"({"connected":false,"lastSuccessAt":0,"lastError":null,"autostartEnabled":false})");
    EXPECT_EQ(call("configure_background_presence", presence_payload("1700003600", "session-aaaaaaaaaaaaaaaa")).text,
              "null");
    // Waits until one task sleeps on the manual clock; by then the loop's first heartbeat has been
    // recorded, as the next status shows.
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    EXPECT_EQ(call("set_autostart_enabled", R"({"enabled":true})").text, "null");
    EXPECT_EQ(call("get_background_service_status", "{}").text,
              R"({"connected":true,"lastSuccessAt":1700000000,"lastError":null,"autostartEnabled":true})");
    EXPECT_EQ(call("stop_background_presence", R"({"sessionId":"session-aaaaaaaaaaaaaaaa"})").text, "null");
    // Wakes the sleeping loop so it sees the stop, then waits for it to sleep again before reading
    // the status.
    clock_->advance_to_next_wake();
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    EXPECT_EQ(call("get_background_service_status", "{}").text,
              R"({"connected":false,"lastSuccessAt":1700000000,"lastError":null,"autostartEnabled":true})");
    // Another backend is refused with the command's own text.
    std::string elsewhere = presence_payload("1700003600", "session-aaaaaaaaaaaaaaaa");
    // Swaps in a backend URL other than the environment's; the command refuses it with its own
    // text rather than an invalid-args text.
    elsewhere.replace(elsewhere.find(backend_url), std::string_view(backend_url).size(), "https://example.invalid");
    EXPECT_EQ(call("configure_background_presence", elsewhere).text, "La configuración de presencia no es válida.");
}

TEST_F(CommandTableTest, BytesPayloadsAndBrokenJsonFailWithTheFirstKey) {
    // A bytes payload fails at the first key lookup with a reason that names the bytes payload.
    EXPECT_EQ(call("p2p_share_file", IpcBytes{1, 2, 3}).text,
              invalid("path", "p2p_share_file",
                      "command p2p_share_file expected a value for key path but the IPC call used a bytes payload"));
    // Commands without arguments never look at the payload.
    EXPECT_EQ(call("get_runtime_platform", IpcBytes{1}).text, R"("linux-x86_64")");
    Answered broken = call("p2p_share_file", R"({"path":)");
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(broken.text.rfind("invalid args `path` for command `p2p_share_file`: ", 0), 0u);
    // Too deep an argument says where it went too deep.
    std::string deep(10000, '[');
    // 10000 brackets go past json::kMaxDepth. The prefix {"path": is 8 characters, so the bracket
    // at depth kMaxDepth sits at column 8 + kMaxDepth.
    Answered nested = call("p2p_share_file", R"({"path":)" + deep);
    EXPECT_FALSE(nested.ok);
    EXPECT_EQ(nested.text, invalid("path", "p2p_share_file",
                                   fmt::format("recursion limit exceeded at line 1 column {}", 8 + json::kMaxDepth)));
    // So does anything after the value, a NUL byte too.
    EXPECT_EQ(call("set_transfer_badge", IpcJson{std::string("{\"count\":1}\0{\"count\":2}", 23)}).text,
              invalid("count", "set_transfer_badge", "trailing characters at line 1 column 12"));
}

TEST_F(CommandTableTest, DownloadRootMayBeAbsentOrNull) {
    // Absent and null downloadRoot both pass, while authorizedRoots stays required.
    EXPECT_EQ(call("p2p_configure_paths", R"({"authorizedRoots":[]})").text, "null");
    EXPECT_EQ(call("p2p_configure_paths", R"({"authorizedRoots":[],"downloadRoot":null})").text, "null");
    EXPECT_EQ(call("p2p_configure_paths", R"({"downloadRoot":null})").text,
              missing("authorizedRoots", "p2p_configure_paths"));
}

TEST(IndexingProfile, FollowsTheCoreBands) {
    struct Case {
        std::uint64_t cores;
        std::uint64_t logical, metadata, prepare, pause;
    };
    // Covers each band's edges: 0 counts as 1, 4 and 8 are the tops of the first two bands, and 9
    // starts the last.
    for (const Case& c : {Case{0, 1, 1, 1, 3}, Case{1, 1, 1, 1, 3}, Case{4, 4, 1, 1, 3}, Case{5, 5, 2, 1, 2},
                          Case{8, 8, 2, 1, 2}, Case{9, 9, 3, 2, 1}, Case{128, 128, 3, 2, 1}}) {
        IndexingProfile profile = indexing_profile_for(c.cores);
        EXPECT_EQ(profile.logical_cores, c.logical) << c.cores;
        EXPECT_EQ(profile.metadata_workers, c.metadata) << c.cores;
        EXPECT_EQ(profile.p2p_prepare_workers, c.prepare) << c.cores;
        EXPECT_EQ(profile.cooperative_pause_ms, c.pause) << c.cores;
    }
    // Also pins the camelCase JSON names the answer carries.
    EXPECT_EQ(json::to_json(indexing_profile_for(9)),
              R"({"logicalCores":9,"metadataWorkers":3,"p2pPrepareWorkers":2,"cooperativePauseMs":1})");
}

TEST_F(CommandTableTest, IndexingProfileAnswersThisMachine) {
    Answered answer = call("p2p_indexing_profile", "{}");
    EXPECT_TRUE(answer.ok);
    // Compares against the same computation, since the core count differs from machine to machine.
    EXPECT_EQ(answer.text, json::to_json(indexing_profile_for(std::thread::hardware_concurrency())));
}

}  // namespace
}  // namespace selvras
