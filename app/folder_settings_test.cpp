/*
 * Exercises `p2p_configure_paths` in two ways: through the command dispatcher, with JSON payloads
 * answered on a future, and directly on the runtime with chosen grants. Each test gets its own
 * canonical temporary tree with folders a, b and c, a fake home at home/dj, and a grant store
 * under config. The fixture grants the whole tree, so only the test on picks meets refusals.
 * Results are checked by reading the state's two locks and the fake shell's scopes after each
 * call.
 */
#include "app/folder_settings.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/fake_app.hpp"
#include "app/folder_grants.hpp"

namespace selvras {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FolderSettingsTest : public ::testing::Test {
protected:
    // Two worker threads run the dispatched command while the test thread blocks on the answer.
    FolderSettingsTest() : runtime_(rt::Runtime::multi_thread({.worker_threads = 2})), dispatcher_(runtime_.handle()) {
        app_.states().manage(state_);
        // The temporary folder is canonicalised so that expected paths match what the command
        // produces after following links. The test's name keeps trees from different tests apart.
        root_ = fs::canonical(fs::temp_directory_path()) /
                ("selvras-folders-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        // Clears whatever an earlier, aborted run of the same test left behind.
        fs::remove_all(root_);
        for (const char* folder : {"a", "b", "c", "home/dj/music", "config"}) fs::create_directories(root_ / folder);
        std::ofstream(root_ / "a" / "track.mp3") << "x";
        std::ofstream(root_ / "file.txt") << "not a folder";
        // The home is a fake one inside the tree, so the home rules can be tried without touching
        // the real home, and the store is removed with the tree.
        grants_ = std::make_shared<FolderGrants>(root_ / "config" / "authorized-folders", root_ / "home" / "dj");
        // Registered with the app so that the dispatched command finds these grants.
        app_.states().manage(grants_);
        // The member picked the test's folder in the dialog.
        grants_->grant(root_);
    }
    ~FolderSettingsTest() override { fs::remove_all(root_); }

    // Without `with_download` the payload has no downloadRoot key at all. With it, `download` may
    // be a string or JSON null.
    testing::Answered configure(const std::vector<std::string>& roots, const nlohmann::json& download = {},
                                bool with_download = false) {
        nlohmann::json payload{{"authorizedRoots", roots}};
        if (with_download) payload["downloadRoot"] = download;
        auto pending = testing::make_call("p2p_configure_paths", IpcJson{payload.dump()});
        EXPECT_TRUE(dispatcher_.dispatch_command(app_, pending.call));
        // A thirty-second limit turns a hung command into a failed test instead of a stuck run.
        EXPECT_EQ(pending.answer.wait_for(30s), std::future_status::ready);
        return pending.answer.get();
    }
    std::vector<fs::path> roots() { return *state_->authorized_roots.read_blocking(); }
    std::optional<fs::path> download() { return *state_->download_root.read_blocking(); }

    rt::Runtime runtime_;
    CommandDispatcher dispatcher_;
    testing::FakeApp app_;
    std::shared_ptr<P2pState> state_ = P2pState::create();
    fs::path root_;
    std::shared_ptr<FolderGrants> grants_;
};

TEST_F(FolderSettingsTest, DuplicatesKeepTheFirstPositionAndLinksTheirTarget) {
    fs::create_directory_symlink(root_ / "b", root_ / "link-to-b");
    // Relative to the current directory, so the command must resolve it against that same
    // directory.
    std::string relative_a = fs::relative(root_ / "a", fs::current_path()).string();
    // The five texts name a, b (through the link), a, a and b, so only [a, b] remains, in
    // first-seen order.
    auto answer = configure({(root_ / "a").string(), (root_ / "link-to-b").string(), relative_a,
                             (root_ / "b" / ".." / "a").string(), (root_ / "b").string()});
    EXPECT_TRUE(answer.ok) << answer.text;
    // A void result is answered as JSON null.
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(roots(), (std::vector<fs::path>{root_ / "a", root_ / "b"}));
}

TEST_F(FolderSettingsTest, MissingRootsFilesAndEmptyTextsAreSkipped) {
    // An empty text, a missing path and a plain file all name no folder, and none of them fails
    // the call.
    auto answer = configure({"", (root_ / "missing").string(), (root_ / "file.txt").string(), (root_ / "c").string()});
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(roots(), (std::vector<fs::path>{root_ / "c"}));
    // No downloadRoot key was sent, so no download folder is set.
    EXPECT_FALSE(download());
}

TEST_F(FolderSettingsTest, DownloadFolderIsCreatedBlankClearsAndAFileFails) {
    std::string wanted = (root_ / "downloads" / "new" / "deep").string();
    // Three missing levels are created in one call.
    EXPECT_TRUE(configure({}, wanted, true).ok);
    EXPECT_EQ(download(), root_ / "downloads" / "new" / "deep");
    EXPECT_TRUE(fs::is_directory(root_ / "downloads" / "new" / "deep"));

    // Each blank form, and JSON null, clears the folder. The folder is set again in between so
    // that every clearing can be seen.
    EXPECT_TRUE(configure({}, "   ", true).ok);
    EXPECT_FALSE(download());
    EXPECT_TRUE(configure({}, wanted, true).ok);
    EXPECT_TRUE(configure({}, "\u3000\t\u00a0", true).ok);
    EXPECT_FALSE(download());
    EXPECT_TRUE(configure({}, wanted, true).ok);
    EXPECT_TRUE(configure({}, nullptr, true).ok);
    EXPECT_FALSE(download());

    // A file where the folder should be: the system's text; the roots are stored all the same.
    EXPECT_TRUE(configure({}, wanted, true).ok);
    // file.txt is covered by the fixture's grant, so the check passes and creation then fails on
    // the file in the way.
    auto failed = configure({(root_ / "a").string()}, (root_ / "file.txt").string(), true);
    EXPECT_FALSE(failed.ok);
    EXPECT_FALSE(failed.text.empty());
    // The text is the file system's message rather than an argument-decoding error.
    EXPECT_EQ(failed.text.find("invalid args"), std::string::npos);
    EXPECT_EQ(roots(), (std::vector<fs::path>{root_ / "a"}));
    EXPECT_EQ(download(), root_ / "downloads" / "new" / "deep");
}

TEST_F(FolderSettingsTest, ScopesFollowTheAuthorisedFolders) {
    EXPECT_TRUE(configure({(root_ / "a").string(), (root_ / "b").string()}).ok);
    // A file under an admitted folder resolves through the asset scope.
    EXPECT_TRUE(app_.asset_scope().resolve(root_ / "a" / "track.mp3"));
    EXPECT_TRUE(app_.fs_scope().resolve(root_ / "b"));
    // file.txt lies beside a and b, not under them.
    EXPECT_FALSE(app_.asset_scope().resolve(root_ / "file.txt"));

    EXPECT_TRUE(configure({(root_ / "a").string()}).ok);
    EXPECT_EQ(roots(), (std::vector<fs::path>{root_ / "a"}));
    // The dropped folder is no longer readable by the page.
    EXPECT_FALSE(app_.fs_scope().resolve(root_ / "b"));
    EXPECT_FALSE(app_.asset_scope().resolve(root_ / "b"));
    EXPECT_TRUE(app_.asset_scope().resolve(root_ / "a" / "track.mp3"));

    // The same call twice leaves the same state.
    EXPECT_TRUE(configure({(root_ / "a").string()}).ok);
    // A repeated call leaves one entry, not a doubled list.
    EXPECT_EQ(app_.fs_scope().folders(), (std::vector<fs::path>{root_ / "a"}));

    EXPECT_TRUE(configure({}).ok);
    EXPECT_TRUE(roots().empty());
    // An empty list empties the scopes too.
    EXPECT_FALSE(app_.asset_scope().resolve(root_ / "a" / "track.mp3"));
}

// Only folders the member picked in the dialog become roots, and never the
// file-system root, the home folder or a system folder; a refusal changes
// nothing.
TEST_F(FolderSettingsTest, OnlyPickedFoldersAreAuthorised) {
    // A fresh set of grants: nothing picked yet.
    FolderGrants fresh(root_ / "config" / "fresh", root_ / "home" / "dj");
    // Calls the command body directly so each step can pass its own FolderGrants instead of the
    // fixture's registered one.
    auto configure_with = [&](FolderGrants& grants, std::vector<std::string> roots,
                              std::optional<std::string> download = std::nullopt) {
        return runtime_.block_on(p2p_configure_paths(app_, *state_, grants, std::move(roots), std::move(download)));
    };
    const std::string picked_text = "it was not picked in the folder dialog";
    // Nothing is picked in `fresh` and the roots are still empty, so neither rule admits a.
    auto refused = configure_with(fresh, {(root_ / "a").string()});
    ASSERT_FALSE(refused.has_value());
    // The refusal text is "folder", then the path, then the reason.
    EXPECT_EQ(refused.error(), "folder " + (root_ / "a").string() + " cannot be authorized: " + picked_text);
    EXPECT_TRUE(roots().empty());
    EXPECT_TRUE(app_.fs_scope().folders().empty());

    // A pick covers the folder and everything below it, and is remembered.
    fresh.grant(root_ / "a");
    ASSERT_TRUE(configure_with(fresh, {(root_ / "a").string()}));
    EXPECT_EQ(roots(), std::vector<fs::path>{root_ / "a"});
    fs::create_directories(root_ / "a" / "deeper");
    // a/deeper is covered by the pick of a above it.
    EXPECT_TRUE(configure_with(fresh, {(root_ / "a" / "deeper").string()}));
    // A second object on the same store reads the picks back, as it would after a restart.
    FolderGrants reloaded(root_ / "config" / "fresh", root_ / "home" / "dj");
    EXPECT_TRUE(reloaded.covers(root_ / "a" / "deeper"));
    EXPECT_FALSE(reloaded.covers(root_ / "b"));
    // A folder already authorised in this run stays acceptable.
    ASSERT_TRUE(configure_with(fresh, {(root_ / "a").string()}));
    FolderGrants forgetful(std::nullopt, root_ / "home" / "dj");
    // No store and no picks: a passes only because it is the current root.
    EXPECT_TRUE(configure_with(forgetful, {(root_ / "a").string()}));

    // One refused root among good ones: the call fails and the roots stay.
    auto mixed = configure_with(fresh, {(root_ / "a").string(), (root_ / "b").string()});
    EXPECT_FALSE(mixed.has_value());
    EXPECT_EQ(roots(), std::vector<fs::path>{root_ / "a"});

    // Never, picked or not: the root, the home folder and what holds it,
    // system folders. The member's own folders are fine.
    FolderGrants everything(std::nullopt, root_ / "home" / "dj");
    // Picking / covers every folder, which shows that the never rules win over picks.
    everything.grant("/");
    const std::pair<fs::path, const char*> never[] = {
        {"/", "it is the root of the file system"},
        {root_ / "home" / "dj", "it is the home folder or holds it"},
        {root_ / "home", "it is the home folder or holds it"},
        {"/etc", "it is a system folder"},
        {"/usr/share", "it is a system folder"},
        {"/proc", "it is a system folder"},
        {"/dev", "it is a system folder"},
        {"/var/lib", "it is a system folder"},
    };
    for (const auto& [folder, why] : never) {
        // Folders that do not exist on this machine are skipped.
        if (!fs::is_directory(folder)) continue;
        auto answer = configure_with(everything, {folder.string()});
        ASSERT_FALSE(answer.has_value()) << folder;
        EXPECT_EQ(answer.error(), "folder " + folder.string() + " cannot be authorized: " + why);
    }
    EXPECT_EQ(roots(), std::vector<fs::path>{root_ / "a"});
    // A folder below the home belongs to the member and passes.
    EXPECT_TRUE(configure_with(everything, {(root_ / "home" / "dj" / "music").string()}));
    EXPECT_EQ(never_authorised_reason("/root/Music", "/root"), std::nullopt) << "a home below a system tree";
    EXPECT_EQ(never_authorised_reason("/run/media/dj/USB", "/home/dj"), std::nullopt) << "removable drives";
    // /run/user/1000 is refused while /run/media above was accepted.
    EXPECT_NE(never_authorised_reason("/run/user/1000", "/home/dj"), std::nullopt);

    // The download folder too: where it would be created must be picked.
    auto outside = configure_with(fresh, {(root_ / "a").string()}, (root_ / "b" / "downloads").string());
    ASSERT_FALSE(outside.has_value());
    EXPECT_EQ(outside.error(), "folder " + (root_ / "b" / "downloads").string() + " cannot be authorized: " + picked_text);
    // The check runs before creation, so a refused download folder is never made.
    EXPECT_FALSE(fs::exists(root_ / "b" / "downloads"));
    ASSERT_TRUE(configure_with(fresh, {(root_ / "a").string()}, (root_ / "a" / "downloads").string()));
    EXPECT_EQ(download(), root_ / "a" / "downloads");
    auto system = configure_with(everything, {}, "/etc/cron.d/selvras");
    ASSERT_FALSE(system.has_value());
    // A system folder is refused even with everything picked, and nothing is created under it.
    EXPECT_FALSE(fs::exists("/etc/cron.d/selvras"));
}

TEST(FolderSettingsRules, PathEqualityAndBlankTexts) {
    std::vector<fs::path> list{"/music/House", "/music/techno"};
    EXPECT_TRUE(path_list_contains("/music/House", list));
    // The case differs, so the byte comparison finds no match.
    EXPECT_FALSE(path_list_contains("/music/house", list));
    // Neither a parent nor a child of a listed path counts.
    EXPECT_FALSE(path_list_contains("/music", list));
    EXPECT_FALSE(path_list_contains("/music/House/x", list));
    for (const char* blank : {"", " ", "   ", "\t\n\r", "\u2003\u3000", "\u0085"}) EXPECT_TRUE(is_blank(blank)) << blank;
    for (const char* text : {" a ", "\u200b", "x", "\xff"}) EXPECT_FALSE(is_blank(text)) << text;
}

}  // namespace
}  // namespace selvras
