#include "app/folder_settings.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/background_presence_state.hpp"
#include "app/command_table.hpp"
#include "app/fake_app.hpp"

namespace selvras {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class FolderSettingsTest : public ::testing::Test {
protected:
    FolderSettingsTest() : runtime_(rt::Runtime::multi_thread({.worker_threads = 2})), dispatcher_(runtime_.handle()) {
        app_.states().manage(state_);
        root_ = fs::canonical(fs::temp_directory_path()) /
                ("selvras-folders-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(root_);
        for (const char* folder : {"a", "b", "c"}) fs::create_directories(root_ / folder);
        std::ofstream(root_ / "a" / "track.mp3") << "x";
        std::ofstream(root_ / "file.txt") << "not a folder";
    }
    ~FolderSettingsTest() override { fs::remove_all(root_); }

    testing::Answered configure(const std::vector<std::string>& roots, const nlohmann::json& download = {},
                                bool with_download = false) {
        nlohmann::json payload{{"authorizedRoots", roots}};
        if (with_download) payload["downloadRoot"] = download;
        auto pending = testing::make_call("p2p_configure_paths", IpcJson{payload.dump()});
        EXPECT_TRUE(dispatcher_.dispatch_command(app_, pending.call));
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
};

TEST_F(FolderSettingsTest, DuplicatesKeepTheFirstPositionAndLinksTheirTarget) {
    fs::create_directory_symlink(root_ / "b", root_ / "link-to-b");
    std::string relative_a = fs::relative(root_ / "a", fs::current_path()).string();
    auto answer = configure({(root_ / "a").string(), (root_ / "link-to-b").string(), relative_a,
                             (root_ / "b" / ".." / "a").string(), (root_ / "b").string()});
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(answer.text, "null");
    EXPECT_EQ(roots(), (std::vector<fs::path>{root_ / "a", root_ / "b"}));
}

TEST_F(FolderSettingsTest, MissingRootsFilesAndEmptyTextsAreSkipped) {
    auto answer = configure({"", (root_ / "missing").string(), (root_ / "file.txt").string(), (root_ / "c").string()});
    EXPECT_TRUE(answer.ok) << answer.text;
    EXPECT_EQ(roots(), (std::vector<fs::path>{root_ / "c"}));
    EXPECT_FALSE(download());
}

TEST_F(FolderSettingsTest, DownloadFolderIsCreatedBlankClearsAndAFileFails) {
    std::string wanted = (root_ / "downloads" / "new" / "deep").string();
    EXPECT_TRUE(configure({}, wanted, true).ok);
    EXPECT_EQ(download(), root_ / "downloads" / "new" / "deep");
    EXPECT_TRUE(fs::is_directory(root_ / "downloads" / "new" / "deep"));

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
    auto failed = configure({(root_ / "a").string()}, (root_ / "file.txt").string(), true);
    EXPECT_FALSE(failed.ok);
    EXPECT_FALSE(failed.text.empty());
    EXPECT_EQ(failed.text.find("invalid args"), std::string::npos);
    EXPECT_EQ(roots(), (std::vector<fs::path>{root_ / "a"}));
    EXPECT_EQ(download(), root_ / "downloads" / "new" / "deep");
}

TEST_F(FolderSettingsTest, ScopesFollowTheAuthorisedFolders) {
    EXPECT_TRUE(configure({(root_ / "a").string(), (root_ / "b").string()}).ok);
    EXPECT_TRUE(app_.asset_scope().resolve(root_ / "a" / "track.mp3"));
    EXPECT_TRUE(app_.fs_scope().resolve(root_ / "b"));
    EXPECT_FALSE(app_.asset_scope().resolve(root_ / "file.txt"));

    EXPECT_TRUE(configure({(root_ / "a").string()}).ok);
    EXPECT_EQ(roots(), (std::vector<fs::path>{root_ / "a"}));
    // The dropped folder is no longer readable by the page.
    EXPECT_FALSE(app_.fs_scope().resolve(root_ / "b"));
    EXPECT_FALSE(app_.asset_scope().resolve(root_ / "b"));
    EXPECT_TRUE(app_.asset_scope().resolve(root_ / "a" / "track.mp3"));

    // The same call twice leaves the same state.
    EXPECT_TRUE(configure({(root_ / "a").string()}).ok);
    EXPECT_EQ(app_.fs_scope().folders(), (std::vector<fs::path>{root_ / "a"}));

    EXPECT_TRUE(configure({}).ok);
    EXPECT_TRUE(roots().empty());
    EXPECT_FALSE(app_.asset_scope().resolve(root_ / "a" / "track.mp3"));
}

TEST(FolderSettingsRules, PathEqualityAndBlankTexts) {
    std::vector<fs::path> list{"/music/House", "/music/techno"};
    EXPECT_TRUE(path_list_contains("/music/House", list));
    EXPECT_FALSE(path_list_contains("/music/house", list));
    EXPECT_FALSE(path_list_contains("/music", list));
    EXPECT_FALSE(path_list_contains("/music/House/x", list));
    for (const char* blank : {"", " ", "   ", "\t\n\r", "\u2003\u3000", "\u0085"}) EXPECT_TRUE(is_blank(blank)) << blank;
    for (const char* text : {" a ", "\u200b", "x", "\xff"}) EXPECT_FALSE(is_blank(text)) << text;
}

}  // namespace
}  // namespace selvras
