// The online commands through the real command table: the recording lookup,
// the chart sources and the update installer against loopback servers that
// only the test's own certificate authority vouches for.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/fake_app.hpp"
#include "app/p2p/p2p_state.hpp"
#include "app/service_settings.hpp"
#include "app/services/presence_state.hpp"
#include "platform/http/testing/loopback_server.hpp"
#include "platform/http/testing/test_certificates.hpp"
#include "platform/sha256/sha256.hpp"

namespace selvras {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using http::testing::FixtureReply;
using http::testing::FixtureRequest;
using http::testing::LoopbackServer;
using testing::Answered;
using testing::FakeApp;

// Reads the whole file as raw bytes. A file that is missing or cannot be opened reads as an empty
// string, which the installer tests treat as not yet written.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// One loopback server answers for every online service; its replies are
// chosen by request target, and a target without a reply answers 404.
class OnlineCommandsTest : public ::testing::Test {
protected:
    // The server's handler takes the same mutex as reply(), so a reply that a test swaps between
    // calls is never read half-written. Targets without a reply answer 404.
    OnlineCommandsTest()
        : runtime_(rt::Runtime::multi_thread({.worker_threads = 2})),
          dispatcher_(runtime_.handle()),
          server_([this](const FixtureRequest& request) {
              std::lock_guard lock(replies_mutex_);
              auto found = replies_.find(request.target);
              return found == replies_.end() ? FixtureReply::text(404, "not here") : found->second;
          }) {
        // mkdtemp replaces the XXXXXX in place, giving each test a fresh folder. The app data
        // folder sits one level below it, so files beside it, like the marker, stay outside the
        // app's reach.
        char pattern[] = "/tmp/selvras-online-XXXXXX";
        data_dir_ = ::mkdtemp(pattern);
        app_.set_app_data_dir(data_dir_ / "com.selvra.desktop");
        app_.states().manage(P2pState::create());
        app_.states().manage(std::make_shared<BackgroundPresenceState>());
        auto services = ServiceSettings::from_build_settings();
        // Every service's base address points at the one loopback server, so each outgoing request
        // meets replies_ and shows up in server_.requests().
        services->recording_lookup.musicbrainz_base = server_.base_url();
        ChartSourceSettings& charts = services->chart_sources;
        charts.apple_music_rss_base = charts.spotify_web_base = charts.deezer_api_base = charts.beatport_web_base =
            server_.base_url();
        services->updates.backend_url = server_.base_url();
        // Trusts only the test certificate authority, which vouches for the loopback server's
        // certificate.
        services->trust_only(http::testing::test_certificates().ca_pem);
        app_.states().manage(services);
    }
    ~OnlineCommandsTest() override { fs::remove_all(data_dir_); }

    // Replaces any earlier reply for the same target. The lookup test relies on this to change one
    // search's answer between calls.
    void reply(const std::string& target, FixtureReply answer) {
        std::lock_guard lock(replies_mutex_);
        replies_[target] = std::move(answer);
    }

    // Sends the command through the real dispatcher and blocks for its answer. Both a refused
    // dispatch and a slow answer are recorded as failures rather than stopping the test, so the
    // answer text is still reported.
    Answered call(const std::string& command, const std::string& json) {
        auto pending = testing::make_call(command, IpcJson{json});
        EXPECT_TRUE(dispatcher_.dispatch_command(app_, pending.call));
        EXPECT_EQ(pending.answer.wait_for(60s), std::future_status::ready) << command;
        return pending.answer.get();
    }

    // An address under the public app-releases path on the loopback server, the only place the
    // installer accepts.
    std::string release_url(const std::string& name) const {
        return server_.base_url() + "/storage/v1/object/public/app-releases/" + name;
    }
    // The arguments of install_app_update. The extra "notes" key checks that unknown keys pass,
    // and the version names the folder the installer is stored in.
    static std::string release_json(const std::string& url, const std::string& sha256,
                                    const std::string& version = "1.4.0") {
        return nlohmann::json{{"release",
                               {{"platform", "linux-x86_64"},
                                {"version", version},
                                {"downloadUrl", url},
                                {"sha256", sha256},
                                {"notes", "extra keys are ignored"}}}}
            .dump();
    }

    rt::Runtime runtime_;
    CommandDispatcher dispatcher_;
    FakeApp app_;
    std::mutex replies_mutex_;
    std::map<std::string, FixtureReply> replies_;
    // Declared after replies_mutex_ and replies_, so the handler's table exists before the server
    // starts and outlives it on destruction.
    LoopbackServer server_;
    fs::path data_dir_;
};

TEST_F(OnlineCommandsTest, LookupRecordingAnswersTheMatchNullOrTheClientsText) {
    const std::string search = "/ws/2/recording?query=Amor+de+Colmado&fmt=json&limit=1";
    reply(search, FixtureReply::text(200, R"({"count":1,"recordings":[{"id":"rec-1","score":88,"title":"Amor de Colmado",
        "artist-credit":[{"name":"Trío Cibao"},{"name":"Marisol Peña"}],"first-release-date":"2003-05",
        "tags":[{"count":2,"name":"bachata"}]}]})",
                                      "application/json"));
    // The padded query is trimmed and its spaces encoded as '+', which is why it meets the search
    // target above. The credits are joined with ", ", the year is cut from "2003-05", and the
    // genre comes from the tag.
    Answered found = call("lookup_recording", R"({"query":"  Amor de Colmado "})");
    ASSERT_TRUE(found.ok) << found.text;
    EXPECT_EQ(found.text, R"({"title":"Amor de Colmado","artist":"Trío Cibao, Marisol Peña","year":"2003",)"
                          R"("genre":"bachata","score":88,"sourceUrl":")" +
                              server_.base_url() + R"(/recording/rec-1"})");

    // No recordings is not an error: the command succeeds with JSON null.
    reply(search, FixtureReply::text(200, R"({"recordings":[]})"));
    Answered none = call("lookup_recording", R"({"query":"Amor de Colmado"})");
    ASSERT_TRUE(none.ok) << none.text;
    EXPECT_EQ(none.text, "null");

    reply(search, FixtureReply::text(503, "busy"));
    Answered busy = call("lookup_recording", R"({"query":"Amor de Colmado"})");
    EXPECT_FALSE(busy.ok);
    EXPECT_EQ(busy.text, "HTTP status server error (503 Service Unavailable) for url (" + server_.base_url() + search + ")");

    // A recording without an id fails decoding as a whole rather than giving a partial match.
    reply(search, FixtureReply::text(200, R"({"recordings":[{"title":"no id"}]})"));
    Answered malformed = call("lookup_recording", R"({"query":"Amor de Colmado"})");
    EXPECT_FALSE(malformed.ok);
    EXPECT_EQ(malformed.text, "error decoding response body");

    Answered blank = call("lookup_recording", R"({"query":"   "})");
    EXPECT_EQ(blank.text, "invalid metadata query");
    Answered typed = call("lookup_recording", R"({"query":12})");
    EXPECT_EQ(typed.text.rfind("invalid args `query` for command `lookup_recording`: ", 0), 0u) << typed.text;
    // Four requests for six calls: the blank and the wrongly typed query are refused before any
    // request.
    EXPECT_EQ(server_.requests().size(), 4u);
}

TEST_F(OnlineCommandsTest, FetchChartSourcesAnswersTheRowsAsJson) {
    // With no replies every chart source answers 404, and all failing gives this single error.
    Answered empty = call("fetch_chart_sources", "{}");
    EXPECT_FALSE(empty.ok);
    EXPECT_EQ(empty.text, "No chart source responded");

    reply("/chart/0/tracks?limit=25", FixtureReply::text(200, R"({"data":[
        {"id":987,"title":"Global \"Hit\"","position":1,"link":"https://www.deezer.com/track/987",
         "artist":{"name":"Artiste"},"album":{"cover_medium":""}}]})"));
    Answered rows = call("fetch_chart_sources", "{}");
    ASSERT_TRUE(rows.ok) << rows.text;
    // Deezer's position becomes the rank and its empty cover becomes a null imageUrl. The row is
    // labelled Global, with the Deezer id as text.
    EXPECT_EQ(rows.text, R"([{"genre":"Global","rank":1,"title":"Global \"Hit\"","artist":"Artiste",)"
                         R"("sourceName":"Deezer Charts","sourceUrl":"https://www.deezer.com/track/987",)"
                         R"("sourceItemId":"987","imageUrl":null,"publishedAt":null}])");
}

// The installer writes its arguments and its session to a marker.
std::string installer_script(const fs::path& marker) {
    // Writes the arguments joined by '|' and then field 6 of /proc/$$/stat, the shell's session
    // id, to a ".part" file. It then renames that file, so the marker appears only when complete.
    return "#!/bin/sh\nprintf '%s|' \"$@\" > '" + marker.string() + ".part'\n" +
           "cut -d' ' -f6 /proc/$$/stat >> '" + marker.string() + ".part'\n" + "mv '" + marker.string() +
           ".part' '" + marker.string() + "'\n";
}

TEST_F(OnlineCommandsTest, InstallAppUpdateStoresVerifiesStartsAndExitsAfterTheDelay) {
    fs::path marker = data_dir_ / "installer-ran";
    std::string installer = installer_script(marker);
    reply("/storage/v1/object/public/app-releases/selvras-1.4.0.sh", [&] {
        FixtureReply answer;
        answer.body = installer;
        answer.headers.push_back({"Content-Type", "application/octet-stream"});
        return answer;
    }());
    // The digest of exactly the bytes served, so verification should pass.
    std::string digest = sha256::to_hex(sha256::digest(installer));
    auto started = std::chrono::steady_clock::now();
    Answered done = call("install_app_update", release_json(release_url("selvras-1.4.0.sh"), digest));
    ASSERT_TRUE(done.ok) << done.text;
    EXPECT_EQ(done.text, "null");

    // Stored under updates/<version>/selvra-update.exe whatever the downloaded file was called.
    fs::path stored = data_dir_ / "com.selvra.desktop" / "updates" / "1.4.0" / "selvra-update.exe";
    EXPECT_EQ(slurp(stored), installer);
    struct stat st {};
    ASSERT_EQ(::stat(stored.c_str(), &st), 0);
    // Both the installer and its version folder are private to the owner (0700).
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(stored.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Only the installer is left in the folder (no temporary file).
    EXPECT_EQ(std::distance(fs::directory_iterator(stored.parent_path()), fs::directory_iterator()), 1);

    auto exit = app_.wait_for_exit(5s);
    ASSERT_TRUE(exit.has_value()) << "the application was never asked to exit";
    EXPECT_EQ(exit->code, 0);
    // The exit is asked for with code 0 and not before about 350ms after the call started.
    EXPECT_GE(exit->at - started, 350ms);
    // Polls up to 200 × 25ms, about five seconds, for the installer's marker.
    for (int i = 0; i < 200 && !fs::exists(marker); ++i) std::this_thread::sleep_for(25ms);
    std::string ran = slurp(marker);
    ASSERT_FALSE(ran.empty()) << "the installer did not run";
    // "/S|<the installer's session>": one argument, and a session of its own.
    EXPECT_EQ(ran.rfind("/S|", 0), 0u) << ran;
    // The text between "/S|" and the newline is the session id the installer saw.
    std::string session = ran.substr(3, ran.find('\n') - 3);
    EXPECT_FALSE(session.empty());
    // A session different from the test's shows the installer was started in a session of its own.
    EXPECT_NE(session, std::to_string(::getsid(0)));
    // Waits a little longer so that a second, late exit request would be counted.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(app_.exit_request_count(), 1u);

    auto requests = server_.requests();
    ASSERT_EQ(requests.size(), 1u);
    // Exactly one request, the download, and it carries the updater's User-Agent.
    EXPECT_EQ(requests[0].header("User-Agent"), "Selvra/0.2.33 updater");
}

TEST_F(OnlineCommandsTest, AWrongDigestWritesNothingRunsNothingAndKeepsTheApplication) {
    fs::path marker = data_dir_ / "installer-ran";
    std::string installer = installer_script(marker);
    // The served body is the installer with a line appended, while the release claims the
    // untampered digest.
    std::string tampered = installer + "\ntouch '" + (data_dir_ / "tampered").string() + "'\n";
    reply("/storage/v1/object/public/app-releases/selvras-1.4.0.sh", FixtureReply::text(200, tampered));
    Answered refused =
        call("install_app_update", release_json(release_url("selvras-1.4.0.sh"), sha256::to_hex(sha256::digest(installer))));
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "La actualización no superó la verificación de integridad.");
    EXPECT_FALSE(app_.wait_for_exit(600ms).has_value());
    // The download was staged in "updates" and removed; no version folder.
    fs::path updates = data_dir_ / "com.selvra.desktop" / "updates";
    EXPECT_TRUE(!fs::exists(updates) || fs::is_empty(updates));
    // No marker and no "tampered" file: neither version of the script was run.
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(data_dir_ / "tampered"));
}

TEST_F(OnlineCommandsTest, EscapingOrForeignAddressesAreRefusedBeforeAnyRequest) {
    const std::string digest(64, 'a');
    // Path escapes (plain, percent-encoded, backslashed, hidden behind a query or fragment),
    // another bucket and another host all count as outside.
    const std::string outside[] = {
        release_url("../user-files/installer.sh"),
        release_url("%2e%2e/user-files/installer.sh"),
        release_url("..%2Fuser-files%2Finstaller.sh"),
        release_url("a\\..\\..\\installer.sh"),
        release_url("installer.sh?/../../x"),
        release_url("installer.sh#/../../x"),
        server_.base_url() + "/storage/v1/object/public/profile-photos/installer.sh",
        "https://elsewhere.example/storage/v1/object/public/app-releases/installer.sh",
    };
    for (const std::string& url : outside) {
        Answered refused = call("install_app_update", release_json(url, digest));
        EXPECT_EQ(refused.text, "El origen de la actualización no es válido.") << url;
    }
    // The address check happens before any download: the server saw nothing.
    EXPECT_TRUE(server_.requests().empty());
    // A two-part version is refused even though the address is fine.
    Answered bad_version = call("install_app_update", release_json(release_url("a.sh"), digest, "1.4"));
    EXPECT_EQ(bad_version.text, "La versión de la actualización no es válida.");
    Answered missing = call("install_app_update", R"({"release":{"platform":"linux-x86_64","version":"1.0.0"}})");
    EXPECT_EQ(missing.text, "invalid args `release` for command `install_app_update`: missing field `downloadUrl`");
    // None of these refusals asks the application to exit.
    EXPECT_FALSE(app_.wait_for_exit(0ms).has_value());
}

}  // namespace
}  // namespace selvras
