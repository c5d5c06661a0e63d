// The media library's commands driven through the command table: IPC
// arguments in, JSON answers and events out.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_table.hpp"
#include "app/fake_app.hpp"
#include "app/folder_grants.hpp"
#include "app/folder_settings.hpp"
#include "app/library/media_files.hpp"
#include "app/p2p/p2p_state.hpp"
#include "app/records/json_codec.hpp"

namespace selvras {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Answered;
using testing::FakeApp;

// Fixture giving each test its own two-thread runtime, a dispatcher on that runtime's handle and a
// fake app whose data directory sits in a fresh temporary folder. It also grants the whole
// temporary folder as if the member had picked it in the folder dialog. The destructor deletes the
// folder, so no test sees another test's manifests or index files.
class LibraryCommandsTest : public ::testing::Test {
protected:
    // Members are built in declaration order, and runtime_ is declared before dispatcher_. The
    // runtime therefore exists before the dispatcher takes its handle, and swapping the two fields
    // would break that.
    LibraryCommandsTest() : runtime_(rt::Runtime::multi_thread({.worker_threads = 2})), dispatcher_(runtime_.handle()) {
        // mkdtemp rewrites the trailing XXXXXX in place, so the pattern must be a writable array
        // and not a string literal; each test gets a directory with a distinct name.
        char pattern[] = "/tmp/library-commands-XXXXXX";
        temp_ = ::mkdtemp(pattern);
        // Commands write under this data folder; the tests later read data/library-manifests and
        // data/local-index directly from it.
        fs::create_directories(temp_ / "data");
        app_.set_app_data_dir(temp_ / "data");
        // The P2P state and the folder grants are both put into the app's state store before any
        // command is dispatched.
        app_.states().manage(P2pState::create());
        // The member picked the test's folder in the folder dialog.
        auto grants = std::make_shared<FolderGrants>(std::nullopt, "/home/nobody");
        // fs::canonical resolves symlinks and dot segments, so the granted folder has the same
        // resolved form as the canonical paths the commands answer with.
        grants->grant(fs::canonical(temp_));
        app_.states().manage(grants);
    }
    // remove_all deletes the whole tree, including files written by the commands themselves.
    ~LibraryCommandsTest() override { fs::remove_all(temp_); }

    // Dispatch failure and timeout are recorded with EXPECT rather than ASSERT, so the test keeps
    // going. The Answered value carries the ok flag and the answer text.
    Answered call(const std::string& command, const std::string& json) {
        auto pending = testing::make_call(command, IpcJson{json});
        EXPECT_TRUE(dispatcher_.dispatch_command(app_, pending.call));
        EXPECT_EQ(pending.answer.wait_for(60s), std::future_status::ready) << command;
        return pending.answer.get();
    }
    // Writes the text as a JSON string literal with quotes and escapes. Paths can then be spliced
    // into argument JSON even when they hold characters such as $ or backslashes.
    static std::string quoted(const std::string& text) {
        std::string out;
        json::write_string(out, text);
        return out;
    }
    // Creates any missing parent folders, then writes the file in binary mode with the given
    // content, one byte "x" by default. It returns the full path as a string.
    std::string write(const std::string& relative, std::string_view content = "x") {
        fs::path file = temp_ / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }
    // Only builds the path and never touches the disk, so it also works for files and folders that
    // must not exist.
    std::string at(const std::string& relative) const { return (temp_ / relative).string(); }
    // Sets the playback-authorised roots through p2p_configure_paths. ASSERT inside a void helper
    // only returns from the helper, so the calling test continues after a failure here.
    void authorize(const std::string& folders_json) {
        Answered answer = call("p2p_configure_paths", R"({"authorizedRoots":)" + folders_json + "}");
        ASSERT_TRUE(answer.ok) << answer.text;
    }

    rt::Runtime runtime_;
    CommandDispatcher dispatcher_;
    FakeApp app_;
    fs::path temp_;
};

// Counting works on any existing folder. Validating a track for playback is refused until its
// folder is authorised through p2p_configure_paths, even though the fixture grant already covers
// the folder.
TEST_F(LibraryCommandsTest, CountAndPlaybackCheck) {
    write("music/a.mp3");
    write("music/b/c.FLAC");
    write("music/readme.txt");
    std::string track = write("music/b/d.wav");

    // Three of the four files count: a.mp3, b/c.FLAC and b/d.wav. This shows that nested folders
    // are walked, upper-case extensions match and readme.txt is left out.
    EXPECT_EQ(call("p2p_count_media_files", R"({"root":)" + quoted(at("music")) + "}").text, "3");
    // A root that does not exist is answered as a failure with a user-facing message, not as a
    // count of zero.
    Answered missing = call("p2p_count_media_files", R"({"root":)" + quoted(at("nope")) + "}");
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.text, "La carpeta seleccionada no existe o no se puede leer.");

    std::string validate = R"({"path":)" + quoted(track) + "}";
    EXPECT_EQ(call("p2p_validate_audio_path", validate).text,
              "La carpeta del archivo todavía no está autorizada para reproducción.");
    authorize("[" + quoted(at("music")) + "]");
    Answered ok = call("p2p_validate_audio_path", validate);
    EXPECT_TRUE(ok.ok);
    // Once the folder is authorised, the answer is the canonical path of the track, written as a
    // JSON string.
    EXPECT_EQ(ok.text, quoted(fs::canonical(track).string()));
}

// Manifests are stored one file per user under data/library-manifests. A save followed by a load
// fills in the optional fields, and refused saves leave the stored file untouched.
TEST_F(LibraryCommandsTest, ManifestSavedAndLoadedBack) {
    const std::string entries =
        R"([{"trackId":"t-1","folderId":"f-1","sourceRelativePath":"a/b.mp3","bytes":7,"modifiedAtMs":340282366920938463463374607431768211455,"genre":"House","available":true,"offered":false,"scannerVersion":6},)"
        R"({"trackId":"t-2","folderId":"f-1","sourceRelativePath":"c.mp3","bytes":1,"modifiedAtMs":5,"available":false,"offered":true}])";

    // With no file yet for the user, loading answers an empty list rather than an error.
    EXPECT_EQ(call("p2p_load_library_manifest", R"({"userId":"user-1"})").text, "[]");
    // Through IPC a modifiedAtMs beyond 64 bits arrives as a float and is refused.
    Answered too_big = call("p2p_save_library_manifest", R"({"userId":"user-1","entries":)" + entries + "}");
    EXPECT_FALSE(too_big.ok);
    EXPECT_NE(too_big.text.find("invalid args `entries`"), std::string::npos) << too_big.text;

    std::string fitting = entries;
    // The 39-digit value is replaced by one that fits in 64 bits; 39 is exactly the count of
    // digits being replaced.
    fitting.replace(fitting.find("340282366920938463463374607431768211455"), 39, "18446744073709551615");
    Answered saved = call("p2p_save_library_manifest", R"({"userId":"user-1","entries":)" + fitting + "}");
    ASSERT_TRUE(saved.ok) << saved.text;
    // A successful save answers the JSON text null.
    EXPECT_EQ(saved.text, "null");
    // In the stored form an absent genre becomes null and an absent scannerVersion becomes 0. Keys
    // come out in a fixed order, and the large modifiedAtMs value is written back digit for digit.
    const std::string stored =
        R"([{"trackId":"t-1","folderId":"f-1","sourceRelativePath":"a/b.mp3","bytes":7,"modifiedAtMs":18446744073709551615,"genre":"House","available":true,"offered":false,"scannerVersion":6},)"
        R"({"trackId":"t-2","folderId":"f-1","sourceRelativePath":"c.mp3","bytes":1,"modifiedAtMs":5,"genre":null,"available":false,"offered":true,"scannerVersion":0}])";
    EXPECT_EQ(call("p2p_load_library_manifest", R"({"userId":"user-1"})").text, stored);
    // The bytes on disk are exactly the text that load answers.
    std::ifstream file(temp_ / "data/library-manifests/user-1.json");
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), stored);

    // Entry rules come before the identity rule; neither touches the manifest.
    std::string bad_entry = R"([{"trackId":"t_1","folderId":"f-1","sourceRelativePath":"a.mp3","bytes":1,"modifiedAtMs":1,"available":true,"offered":true}])";
    // The entry's trackId has an underscore and the user id has a space, yet the answer names the
    // entry. This shows that entry rules run first.
    EXPECT_EQ(call("p2p_save_library_manifest", R"({"userId":"bad id","entries":)" + bad_entry + "}").text,
              "invalid library manifest");
    // An empty entry list passes the entry rules, so the identity rule is the one that answers.
    EXPECT_EQ(call("p2p_save_library_manifest", R"({"userId":"bad id","entries":[]})").text,
              "invalid manifest identity");
    // An underscore in a user id is refused on load as well as on save.
    EXPECT_EQ(call("p2p_load_library_manifest", R"({"userId":"bad_id"})").text, "invalid manifest identity");
    // None of the refused calls above changed user-1's manifest.
    EXPECT_EQ(call("p2p_load_library_manifest", R"({"userId":"user-1"})").text, stored);

    // A manifest that does not parse answers the reader's text with its position.
    std::ofstream(temp_ / "data/library-manifests/user-2.json") << "[{\"trackId\":1}]";
    Answered broken = call("p2p_load_library_manifest", R"({"userId":"user-2"})");
    EXPECT_FALSE(broken.ok);
    // Only the position part of the reader's message is checked, not its full wording.
    EXPECT_NE(broken.text.find("line 1 column"), std::string::npos) << broken.text;
}

// Twelve saves for the same user are dispatched before any answer is awaited, so they can overlap
// on the two worker threads. All must succeed, and afterwards the folder must hold a single file
// that loads as a whole manifest.
TEST_F(LibraryCommandsTest, OverlappingSavesOfOneUserLeaveOneWholeManifest) {
    std::vector<testing::PendingCall> calls;
    for (int i = 0; i < 12; ++i) {
        std::string list = "[";
        // The inclusive bound gives save i exactly i*50+1 entries: one for i=0 and 551 for i=11.
        // Every entry in save i has trackId t-i.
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
    // Which save finishes last is not fixed, so only the opening of the loaded text is checked. An
    // answer that starts like an entry list means the file was read as a complete manifest.
    EXPECT_TRUE(loaded.starts_with(R"([{"trackId":"t-)")) << loaded.substr(0, 40);
    // Exactly one directory entry means the overlapping saves left no second file behind.
    EXPECT_EQ(std::distance(fs::directory_iterator(temp_ / "data/library-manifests"), fs::directory_iterator()), 1);
}

TEST_F(LibraryCommandsTest, MetadataBatchReadsTagsOfAuthorisedMediaFilesOnly) {
    // LIBRARY_FIXTURES names the folder holding the tagged sample files that are copied in below.
    const std::string fixtures = LIBRARY_FIXTURES;
    fs::create_directories(temp_ / "music/sub");
    fs::copy_file(fixtures + "/vorbis.flac", temp_ / "music/sub/a.flac");
    fs::copy_file(fixtures + "/id3v23.mp3", temp_ / "music/b.mp3");
    fs::create_directories(temp_ / "other");
    fs::copy_file(fixtures + "/id3v23.mp3", temp_ / "other/c.mp3");
    write("music/notes.txt");
    authorize("[" + quoted(at("music")) + "]");

    // This spelling climbs out of sub and back up, yet still lands inside the authorised music
    // folder.
    std::string relative_form = at("music/sub/../b.mp3");
    // The six paths are an authorised flac, a file in the unauthorised other folder, a non-media
    // txt, a missing mp3, the dotted spelling of b.mp3 and the flac again. Only three results come
    // back, in input order: the flac, the dotted mp3 and the repeated flac.
    std::string paths = "[" + quoted(at("music/sub/a.flac")) + "," + quoted(at("other/c.mp3")) + "," +
                        quoted(at("music/notes.txt")) + "," + quoted(at("music/gone.mp3")) + "," +
                        quoted(relative_form) + "," + quoted(at("music/sub/a.flac")) + "]";
    Answered answer = call("p2p_read_media_metadata_batch", R"({"paths":)" + paths + "}");
    ASSERT_TRUE(answer.ok) << answer.text;
    const std::string flac_tags =
        R"({"title":"Selva","artist":"Koa","album":"Raices","version":"Dub","genre":"Organic House","year":2020,"bpm":118.0,"musicalKey":"5A","comment":"Warm up","metadataSource":"embedded:vorbis"})";
    const std::string mp3_tags =
        R"({"title":"Night Drive","artist":"Ana Soler","album":"Coastline","version":"Extended Mix","genre":"Deep House","year":2019,"bpm":124.0,"musicalKey":"8A","comment":"Nice","metadataSource":"embedded:id3"})";
    // Each result keeps its path exactly as it was sent, dot segments included. A repeated path is
    // answered again rather than merged.
    EXPECT_EQ(answer.text, "[{\"path\":" + quoted(at("music/sub/a.flac")) + ",\"metadata\":" + flac_tags + "}," +
                               "{\"path\":" + quoted(relative_form) + ",\"metadata\":" + mp3_tags + "}," +
                               "{\"path\":" + quoted(at("music/sub/a.flac")) + ",\"metadata\":" + flac_tags + "}]");

    // Empty lists and lists of 251 paths are refused as a whole, not answered with partial
    // results.
    EXPECT_EQ(call("p2p_read_media_metadata_batch", R"({"paths":[]})").text, "invalid metadata batch");
    std::string too_many = "[";
    for (int i = 0; i < 251; ++i) too_many += std::string(i ? "," : "") + "\"x.mp3\"";
    EXPECT_EQ(call("p2p_read_media_metadata_batch", R"({"paths":)" + too_many + "]}").text, "invalid metadata batch");
    std::string outside_only = "[" + quoted(at("other/c.mp3")) + "]";
    // When every path is unauthorised, the answer is an empty list, not an error.
    EXPECT_EQ(call("p2p_read_media_metadata_batch", R"({"paths":)" + outside_only + "}").text, "[]");
}

TEST_F(LibraryCommandsTest, ScansAnswerAfterTheirEventsAndOnlyForAuthorisedFolders) {
    const std::string fixtures = LIBRARY_FIXTURES;
    fs::create_directories(temp_ / "music/sub");
    fs::copy_file(fixtures + "/id3v23.mp3", temp_ / "music/known.mp3");
    fs::copy_file(fixtures + "/vorbis.flac", temp_ / "music/sub/new.flac");
    // The full scan below lists this file first, while the delta scan's total counts two files.
    write("music/$RECYCLE.BIN/old.mp3");
    authorize("[" + quoted(at("music")) + "]");
    std::uint64_t bytes = fs::file_size(temp_ / "music/known.mp3");
    // The manifest entry for known.mp3 carries its real size and modification time. The delta scan
    // therefore sends no event for it and reports only new.flac, while gone.mp3 exists only in the
    // manifest and comes back as removed.
    auto stat = file_stat(at("music/known.mp3"), true).value();
    std::string known_ms = json::u128_text(library::modified_at_ms(stat.modified_seconds, stat.modified_nanos));
    std::string manifest = R"([{"trackId":"t1","folderId":"f-1","sourceRelativePath":"known.mp3","bytes":)" +
                           std::to_string(bytes) + R"(,"modifiedAtMs":)" + known_ms +
                           R"(,"available":true,"offered":true},)"
                           R"({"trackId":"t2","folderId":"f-1","sourceRelativePath":"gone.mp3","bytes":1,"modifiedAtMs":1,"available":true,"offered":true}])";
    ASSERT_TRUE(call("p2p_save_library_manifest", R"({"userId":"u-1","entries":)" + manifest + "}").ok);

    // The answer is given only after every event of the scan was sent.
    std::size_t events_at_answer = 0;
    std::promise<Answered> done;
    // The resolver records how many events had been sent at the moment the answer arrives. This
    // proves the answer comes after every event of the scan.
    IpcResolver resolver([&](bool ok, std::string text) {
        events_at_answer = app_.events().size();
        done.set_value(Answered{ok, std::move(text), {}});
    });
    // Another spelling of the authorised folder is accepted; paths keep it.
    std::string spelled = at("music/sub/..");
    IpcCall delta{"p2p_scan_folder_delta",
                  IpcJson{R"({"root":)" + quoted(spelled) + R"(,"scanId":"s-1","userId":"u-1","folderId":"f-1"})"},
                  std::move(resolver)};
    ASSERT_TRUE(dispatcher_.dispatch_command(app_, delta));
    auto future = done.get_future();
    ASSERT_EQ(future.wait_for(60s), std::future_status::ready);
    Answered summary = future.get();
    EXPECT_EQ(summary.text, R"({"total":2,"skippedFiles":0,"removedRelativePaths":["gone.mp3"]})");
    auto events = app_.events();
    EXPECT_EQ(events_at_answer, events.size());
    // The single batch event holds only the new file, and its metadata fields are null with an
    // empty metadataSource.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "slv-scan-batch");
    auto stat_new = file_stat(at("music/sub/new.flac"), true).value();
    EXPECT_EQ(events[0].second,
              R"({"scanId":"s-1","files":[{"path":)" + quoted(spelled + "/sub/new.flac") +
                  R"(,"fileName":"new.flac","bytes":)" + std::to_string(stat_new.size) + R"(,"modifiedAtMs":)" +
                  json::u128_text(library::modified_at_ms(stat_new.modified_seconds, stat_new.modified_nanos)) +
                  R"(,"metadata":{"title":null,"artist":null,"album":null,"version":null,"genre":null,"year":null,"bpm":null,"musicalKey":null,"comment":null,"metadataSource":""}}]})");

    // The full scan answers every file with its tags, the streaming scan one
    // event per file.
    Answered full = call("p2p_scan_folder", R"({"root":)" + quoted(at("music")) + "}");
    ASSERT_TRUE(full.ok) << full.text;
    auto files = nlohmann::json::parse(full.text);
    // Three files come back: old.mp3 first, then the mp3 with its ID3 title, then the flac with
    // Vorbis tags.
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[0]["fileName"], "old.mp3");
    EXPECT_EQ(files[1]["metadata"]["title"], "Night Drive");
    EXPECT_EQ(files[2]["metadata"]["metadataSource"], "embedded:vorbis");
    // The streaming scan answers with the file count and sends one slv-scan-file event per file,
    // so the event total goes from 1 to 4.
    EXPECT_EQ(call("p2p_scan_folder_stream", R"({"root":)" + quoted(at("music")) + R"(,"scanId":"s-2"})").text, "3");
    EXPECT_EQ(app_.events().size(), 4u);
    EXPECT_EQ(app_.events().back().first, "slv-scan-file");

    struct Refused {
        std::string command;
        std::string args;
        std::string text;
    };
    // A scan id of 129 characters is refused by both the streaming and the delta scan.
    std::string scan_id_129(129, 's');
    // A subfolder of the authorised root is refused as a scan root, even though files under it
    // passed the metadata batch. In the delta rows, the bad user id is reported even though the
    // root does not exist, so identity is checked before the folder.
    const Refused refused[] = {
        {"p2p_scan_folder", R"({"root":)" + quoted(at("music/sub")) + "}", "folder has not been authorized by this DJ"},
        {"p2p_scan_folder", R"({"root":)" + quoted(at("music/known.mp3")) + "}", "music folder is not a directory"},
        {"p2p_scan_folder", R"({"root":)" + quoted(at("nowhere")) + "}", "No such file or directory"},
        {"p2p_scan_folder_stream", R"({"root":)" + quoted(at("music")) + R"(,"scanId":")" + scan_id_129 + "\"}",
         "invalid scan id"},
        {"p2p_scan_folder_stream", R"({"root":)" + quoted(at("music/sub")) + R"(,"scanId":"s"})",
         "folder has not been authorized by this DJ"},
        {"p2p_scan_folder_delta",
         R"({"root":)" + quoted(at("music")) + R"(,"scanId":")" + scan_id_129 + R"(","userId":"u-1","folderId":"f"})",
         "invalid incremental scan"},
        {"p2p_scan_folder_delta", R"({"root":)" + quoted(at("music")) + R"(,"scanId":"s","userId":"u-1","folderId":"f_1"})",
         "invalid incremental scan"},
        {"p2p_scan_folder_delta", R"({"root":)" + quoted(at("nowhere")) + R"(,"scanId":"s","userId":"u_1","folderId":"f"})",
         "invalid manifest identity"},
        {"p2p_scan_folder_delta", R"({"root":)" + quoted(at("music/sub")) + R"(,"scanId":"s","userId":"u-1","folderId":"f"})",
         "folder has not been authorized by this DJ"},
    };
    for (const Refused& r : refused) {
        Answered answer = call(r.command, r.args);
        EXPECT_FALSE(answer.ok) << r.command << " " << r.args;
        EXPECT_EQ(answer.text, r.text) << r.command << " " << r.args;
    }
    // None of the refused calls sent an event.
    EXPECT_EQ(app_.events().size(), 4u);
}

// The two commands that carry whole libraries read their arguments straight
// from the text; what they take and refuse stays what the argument tree
// takes and refuses.
TEST_F(LibraryCommandsTest, EntryListsReadFromTheirTextAsFromTheTree) {
    // MS is a placeholder; with_ms swaps its two characters for the number under test.
    const std::string entry =
        R"({"folderId":"f-1","sourceRelativePath":"a.mp3","file":{"path":"/m/a.mp3","fileName":"a.mp3","bytes":1,"modifiedAtMs":MS,"metadata":{"metadataSource":"filename"}},"catalogState":"ready"})";
    auto with_ms = [&](const std::string& ms) { return std::string(entry).replace(entry.find("MS"), 2, ms); };
    struct Case {
        std::string command;
        std::string args;
        bool ok;
        // Compared as a prefix through rfind at position 0, so refusals only need their fixed
        // opening to match.
        std::string text;  // the answer, or the start of the refusal
    };
    const Case cases[] = {
        // Any key order, unknown keys skipped, white space around.
        {"p2p_store_local_catalog", " {\"entries\":[" + with_ms("2") + "],\"extra\":{\"a\":[1]},\"userId\":\"u-1\"} ", true, "null"},
        {"p2p_store_local_catalog", "{\"userId\":\"u-1\",\"entries\":[" + with_ms("18446744073709551615") + "]}", true, "null"},
        {"p2p_save_library_manifest",
         R"({"entries":[{"trackId":"t-1","folderId":"f-1","sourceRelativePath":"a.mp3","bytes":1,"modifiedAtMs":2,"available":true,"offered":false}],"userId":"u-1"})",
         true, "null"},
        // An integer beyond 64 bits arrives through IPC as a float.
        {"p2p_store_local_catalog", "{\"userId\":\"u-1\",\"entries\":[" + with_ms("18446744073709551616") + "]}", false,
         "invalid args `entries` for command `p2p_store_local_catalog`: "},
        // The arguments are an object, never a list of values in field order.
        {"p2p_store_local_catalog", "[\"u-1\",[]]", false,
         "invalid args `userId` for command `p2p_store_local_catalog`: command p2p_store_local_catalog missing required key userId"},
        {"p2p_save_library_manifest", R"({"userId":"u-1"})", false,
         "invalid args `entries` for command `p2p_save_library_manifest`: command p2p_save_library_manifest missing required key entries"},
        {"p2p_save_library_manifest", R"({"userId":"u-1","entries":[]} x)", false,
         "invalid args `userId` for command `p2p_save_library_manifest`: "},
    };
    for (const Case& c : cases) {
        Answered answer = call(c.command, c.args);
        EXPECT_EQ(answer.ok, c.ok) << c.args << " -> " << answer.text;
        EXPECT_EQ(answer.text.rfind(c.text, 0), 0u) << c.args << " -> " << answer.text;
    }
    // Only the manifest save in the table writes this file, and its missing fields are filled with
    // null and 0 when stored.
    EXPECT_EQ(call("p2p_load_library_manifest", R"({"userId":"u-1"})").text,
              R"([{"trackId":"t-1","folderId":"f-1","sourceRelativePath":"a.mp3","bytes":1,"modifiedAtMs":2,"genre":null,"available":true,"offered":false,"scannerVersion":0}])");
}

// Eight catalog stores and eight folder-stat stores for the same user are dispatched alternately
// before any answer is awaited. Every one must answer null, and the user's local index file must
// exist afterwards.
TEST_F(LibraryCommandsTest, CatalogStoresOfOneUserWaitForEachOther) {
    auto catalog_call = [](int i) {
        std::string entries = "[";
        for (int k = 0; k < 40; ++k) {
            if (k) entries += ',';
            // Each call i writes 40 entries whose relative paths call i/k differ from one call to
            // the next.
            entries += R"({"folderId":"f-1","sourceRelativePath":"call)" + std::to_string(i) + "/" + std::to_string(k) +
                       R"(.mp3","file":{"path":"/m/a.mp3","fileName":"a.mp3","bytes":1,"modifiedAtMs":2,"metadata":{"metadataSource":"filename"}},"catalogState":"ready"})";
        }
        // The loop leaves the list open; the closing bracket is appended here, just before the
        // closing brace of the arguments.
        return testing::make_call("p2p_store_local_catalog", IpcJson{R"({"userId":"u-1","entries":)" + entries + "]}"});
    };
    std::vector<testing::PendingCall> calls;
    for (int i = 0; i < 8; ++i) {
        calls.push_back(catalog_call(i));
        ASSERT_TRUE(dispatcher_.dispatch_command(app_, calls.back().call));
        calls.push_back(testing::make_call(
            "p2p_store_local_folder_stats",
            IpcJson{R"({"userId":"u-1","stats":{"folderId":"f-1","discovered":)" + std::to_string(i) +
                    R"(,"indexed":0,"ready":0,"revision":1,"state":"scanning"}})"}));
        ASSERT_TRUE(dispatcher_.dispatch_command(app_, calls.back().call));
    }
    for (auto& pending : calls) {
        ASSERT_EQ(pending.answer.wait_for(60s), std::future_status::ready);
        Answered answer = pending.answer.get();
        EXPECT_TRUE(answer.ok) << answer.text;
        EXPECT_EQ(answer.text, "null");
    }
    EXPECT_TRUE(fs::is_regular_file(temp_ / "data/local-index/u-1.tulm"));

    struct Refused {
        std::string command;
        std::string args;
        std::string text;
    };
    const Refused refused[] = {
        {"p2p_store_local_catalog", R"({"userId":"u_1","entries":[]})", "invalid catalog identity"},
        {"p2p_store_local_catalog",
         R"({"userId":"u-1","entries":[{"folderId":"f_1","sourceRelativePath":"a","file":{"path":"/a","fileName":"a","bytes":1,"modifiedAtMs":1,"metadata":{"metadataSource":""}},"catalogState":"ready"}]})",
         "invalid local catalog entry"},
        // The statistics are checked before the identity.
        {"p2p_store_local_folder_stats",
         R"({"userId":"bad id","stats":{"folderId":"f","discovered":0,"indexed":0,"ready":0,"revision":0,"state":")" +
             std::string(41, 's') + R"("}})",
         "invalid local folder stats"},
        {"p2p_store_local_folder_stats",
         R"({"userId":"bad id","stats":{"folderId":"f","discovered":0,"indexed":0,"ready":0,"revision":0,"state":"ready"}})",
         "invalid catalog identity"},
    };
    for (const Refused& r : refused) {
        Answered answer = call(r.command, r.args);
        EXPECT_FALSE(answer.ok) << r.args;
        EXPECT_EQ(answer.text, r.text) << r.args;
    }
}

}  // namespace
}  // namespace selvras
