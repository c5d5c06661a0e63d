// The media library's commands driven through the command table: IPC
// arguments in, JSON answers and events out.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/command_table.hpp"
#include "app/fake_app.hpp"
#include "app/folder_grants.hpp"
#include "app/folder_settings.hpp"
#include "app/p2p/p2p_state.hpp"
#include "app/records/json_codec.hpp"

namespace selvras {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answered;
using testing::FakeApp;

class LibraryCommandsTest : public ::testing::Test {
protected:
    LibraryCommandsTest() : runtime_(rt::Runtime::multi_thread({.worker_threads = 2})), dispatcher_(runtime_.handle()) {
        char pattern[] = "/tmp/library-commands-XXXXXX";
        temp_ = ::mkdtemp(pattern);
        fs::create_directories(temp_ / "data");
        app_.set_app_data_dir(temp_ / "data");
        app_.states().manage(P2pState::create());
        // The member picked the test's folder in the folder dialog.
        auto grants = std::make_shared<FolderGrants>(std::nullopt, "/home/nobody");
        grants->grant(fs::canonical(temp_));
        app_.states().manage(grants);
    }
    ~LibraryCommandsTest() override { fs::remove_all(temp_); }

    Answered call(const std::string& command, const std::string& json) {
        auto pending = testing::make_call(command, IpcJson{json});
        EXPECT_TRUE(dispatcher_.dispatch_command(app_, pending.call));
        EXPECT_EQ(pending.answer.wait_for(60s), std::future_status::ready) << command;
        return pending.answer.get();
    }
    static std::string quoted(const std::string& text) {
        std::string out;
        json::write_string(out, text);
        return out;
    }
    std::string write(const std::string& relative, std::string_view content = "x") {
        fs::path file = temp_ / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }
    std::string at(const std::string& relative) const { return (temp_ / relative).string(); }
    void authorize(const std::string& folders_json) {
        Answered answer = call("p2p_configure_paths", R"({"authorizedRoots":)" + folders_json + "}");
        ASSERT_TRUE(answer.ok) << answer.text;
    }

    rt::Runtime runtime_;
    CommandDispatcher dispatcher_;
    FakeApp app_;
    fs::path temp_;
};

TEST_F(LibraryCommandsTest, CountAndPlaybackCheck) {
    write("music/a.mp3");
    write("music/b/c.FLAC");
    write("music/readme.txt");
    std::string track = write("music/b/d.wav");

    EXPECT_EQ(call("p2p_count_media_files", R"({"root":)" + quoted(at("music")) + "}").text, "3");
    Answered missing = call("p2p_count_media_files", R"({"root":)" + quoted(at("nope")) + "}");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "La carpeta seleccionada no existe o no se puede leer.");

    std::string validate = R"({"path":)" + quoted(track) + "}";
    EXPECT_EQ(call("p2p_validate_audio_path", validate).text,
              "La carpeta del archivo todavía no está autorizada para reproducción.");
    authorize("[" + quoted(at("music")) + "]");
    Answered ok = call("p2p_validate_audio_path", validate);
    EXPECT_TRUE(ok.ok);
    EXPECT_EQ(ok.text, quoted(fs::canonical(track).string()));
}

TEST_F(LibraryCommandsTest, ManifestSavedAndLoadedBack) {
    const std::string entries =
        R"([{"trackId":"t-1","folderId":"f-1","sourceRelativePath":"a/b.mp3","bytes":7,"modifiedAtMs":340282366920938463463374607431768211455,"genre":"House","available":true,"offered":false,"scannerVersion":6},)"
        R"({"trackId":"t-2","folderId":"f-1","sourceRelativePath":"c.mp3","bytes":1,"modifiedAtMs":5,"available":false,"offered":true}])";

    EXPECT_EQ(call("p2p_load_library_manifest", R"({"userId":"user-1"})").text, "[]");
    // Through IPC a modifiedAtMs beyond 64 bits arrives as a float and is refused.
    Answered too_big = call("p2p_save_library_manifest", R"({"userId":"user-1","entries":)" + entries + "}");
    EXPECT_FALSE(too_big.ok);
    EXPECT_NE(too_big.text.find("invalid args `entries`"), std::string::npos) << too_big.text;

    std::string fitting = entries;
    fitting.replace(fitting.find("340282366920938463463374607431768211455"), 39, "18446744073709551615");
    Answered saved = call("p2p_save_library_manifest", R"({"userId":"user-1","entries":)" + fitting + "}");
    ASSERT_TRUE(saved.ok) << saved.text;
    EXPECT_EQ(saved.text, "null");
    const std::string stored =
        R"([{"trackId":"t-1","folderId":"f-1","sourceRelativePath":"a/b.mp3","bytes":7,"modifiedAtMs":18446744073709551615,"genre":"House","available":true,"offered":false,"scannerVersion":6},)"
        R"({"trackId":"t-2","folderId":"f-1","sourceRelativePath":"c.mp3","bytes":1,"modifiedAtMs":5,"genre":null,"available":false,"offered":true,"scannerVersion":0}])";
    EXPECT_EQ(call("p2p_load_library_manifest", R"({"userId":"user-1"})").text, stored);
    std::ifstream file(temp_ / "data/library-manifests/user-1.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), stored);

    // Entry rules come before the identity rule; neither touches the manifest.
    std::string bad_entry = R"([{"trackId":"t_1","folderId":"f-1","sourceRelativePath":"a.mp3","bytes":1,"modifiedAtMs":1,"available":true,"offered":true}])";
    EXPECT_EQ(call("p2p_save_library_manifest", R"({"userId":"bad id","entries":)" + bad_entry + "}").text,
              "invalid library manifest");
    EXPECT_EQ(call("p2p_save_library_manifest", R"({"userId":"bad id","entries":[]})").text,
              "invalid manifest identity");
    EXPECT_EQ(call("p2p_load_library_manifest", R"({"userId":"bad_id"})").text, "invalid manifest identity");
    EXPECT_EQ(call("p2p_load_library_manifest", R"({"userId":"user-1"})").text, stored);

    // A manifest that does not parse answers the reader's text with its position.
    std::ofstream(temp_ / "data/library-manifests/user-2.json") << "[{\"trackId\":1}]";
    Answered broken = call("p2p_load_library_manifest", R"({"userId":"user-2"})");
    EXPECT_FALSE(broken.ok);
    EXPECT_NE(broken.text.find("line 1 column"), std::string::npos) << broken.text;
}

TEST_F(LibraryCommandsTest, OverlappingSavesOfOneUserLeaveOneWholeManifest) {
    std::vector<testing::PendingCall> calls;
    for (int i = 0; i < 12; ++i) {
        std::string list = "[";
        for (int k = 0; k <= i * 50; ++k) {
            if (k) list += ',';
            list += R"({"trackId":"t-)" + std::to_string(i) + R"(","folderId":"f","sourceRelativePath":"x/)" +
                    std::to_string(k) + R"(.mp3","bytes":1,"modifiedAtMs":1,"available":true,"offered":false})";
        }
        list += "]";
        calls.push_back(testing::make_call("p2p_save_library_manifest", IpcJson{R"({"userId":"u","entries":)" + list + "}"}));
        ASSERT_TRUE(dispatcher_.dispatch_command(app_, calls.back().call));
    }
    for (auto& pending : calls) {
        ASSERT_EQ(pending.answer.wait_for(60s), std::future_status::ready);
        EXPECT_TRUE(pending.answer.get().ok);
    }
    std::string loaded = call("p2p_load_library_manifest", R"({"userId":"u"})").text;
    EXPECT_TRUE(loaded.starts_with(R"([{"trackId":"t-)")) << loaded.substr(0, 40);
    EXPECT_EQ(std::distance(fs::directory_iterator(temp_ / "data/library-manifests"), fs::directory_iterator()), 1);
}

TEST_F(LibraryCommandsTest, MetadataBatchReadsTagsOfAuthorisedMediaFilesOnly) {
    const std::string fixtures = LIBRARY_FIXTURES;
    fs::create_directories(temp_ / "music/sub");
    fs::copy_file(fixtures + "/vorbis.flac", temp_ / "music/sub/a.flac");
    fs::copy_file(fixtures + "/id3v23.mp3", temp_ / "music/b.mp3");
    fs::create_directories(temp_ / "other");
    fs::copy_file(fixtures + "/id3v23.mp3", temp_ / "other/c.mp3");
    write("music/notes.txt");
    authorize("[" + quoted(at("music")) + "]");

    std::string relative_form = at("music/sub/../b.mp3");
    std::string paths = "[" + quoted(at("music/sub/a.flac")) + "," + quoted(at("other/c.mp3")) + "," +
                        quoted(at("music/notes.txt")) + "," + quoted(at("music/gone.mp3")) + "," +
                        quoted(relative_form) + "," + quoted(at("music/sub/a.flac")) + "]";
    Answered answer = call("p2p_read_media_metadata_batch", R"({"paths":)" + paths + "}");
    ASSERT_TRUE(answer.ok) << answer.text;
    const std::string flac_tags =
        R"({"title":"Selva","artist":"Koa","album":"Raices","version":"Dub","genre":"Organic House","year":2020,"bpm":118.0,"musicalKey":"5A","comment":"Warm up","metadataSource":"embedded:vorbis"})";
    const std::string mp3_tags =
        R"({"title":"Night Drive","artist":"Ana Soler","album":"Coastline","version":"Extended Mix","genre":"Deep House","year":2019,"bpm":124.0,"musicalKey":"8A","comment":"Nice","metadataSource":"embedded:id3"})";
    EXPECT_EQ(answer.text, "[{\"path\":" + quoted(at("music/sub/a.flac")) + ",\"metadata\":" + flac_tags + "}," +
                               "{\"path\":" + quoted(relative_form) + ",\"metadata\":" + mp3_tags + "}," +
                               "{\"path\":" + quoted(at("music/sub/a.flac")) + ",\"metadata\":" + flac_tags + "}]");

    EXPECT_EQ(call("p2p_read_media_metadata_batch", R"({"paths":[]})").text, "invalid metadata batch");
    std::string too_many = "[";
    for (int i = 0; i < 251; ++i) too_many += std::string(i ? "," : "") + "\"x.mp3\"";
    EXPECT_EQ(call("p2p_read_media_metadata_batch", R"({"paths":)" + too_many + "]}").text, "invalid metadata batch");
    std::string outside_only = "[" + quoted(at("other/c.mp3")) + "]";
    EXPECT_EQ(call("p2p_read_media_metadata_batch", R"({"paths":)" + outside_only + "}").text, "[]");
}

}  // namespace
}  // namespace selvras
