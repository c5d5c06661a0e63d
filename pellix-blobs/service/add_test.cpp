// Adding files, folders and byte streams.
#include "pellix-blobs/service/test_support.hpp"
#include "platform/blake3/blake3.hpp"

namespace pellix::blobs {
namespace {

using testing::collect;
using testing::pattern;
using testing::ServiceTest;
using testing::write_file;

using Lines = std::vector<std::string>;
using namespace std::chrono_literals;

// The tests expect an added blob's hash to equal the BLAKE3 hash of its bytes.
Hash hash_of(const std::vector<uint8_t>& data) { return Hash{selvras::blake3::hash(data)}; }

// Runs add calls through the client and turns their progress into text lines, so whole event
// sequences can be compared exactly.
class AddTest : public ServiceTest {
protected:
    struct Outcome {
        Lines events;  // "Found 0 <name> <size>", "Done 0", "AllDone <format>", "Abort <text>"
        std::optional<client::AddedBlob> added;
    };
    Outcome add(AddPathRequest request) {
        auto progress = run(client->add_path(std::move(request)));
        return drain(std::move(*progress));
    }
    // Reads until the stream ends; an error item is recorded and reading goes on, so the outcome
    // holds everything that arrived.
    Outcome drain(client::AddProgress progress) {
        Outcome out;
        for (;;) {
            auto item = run(progress.next());
            if (!item) break;
            if (!*item) {
                out.events.push_back("error " + item->error().message());
                continue;
            }
            if (auto* f = std::get_if<add_progress::Found>(&**item)) {
                out.events.push_back(fmt::format("Found {} {} {}", f->id, f->name, f->size));
            } else if (auto* d = std::get_if<add_progress::Done>(&**item)) {
                out.events.push_back(fmt::format("Done {}", d->id));
            } else if (auto* a = std::get_if<add_progress::AllDone>(&**item)) {
                out.events.push_back(fmt::format("AllDone {}", to_string(a->format)));
                // The size comes from the progress stream's running total, not from the AllDone
                // event itself.
                out.added = client::AddedBlob{a->hash, a->format, progress.total(), a->tag};
            } else if (auto* abort = std::get_if<add_progress::Abort>(&**item)) {
                out.events.push_back("Abort " + abort->error.message());
            }
        }
        return out;
    }
    // On a load failure it records a test failure and returns no entries, so the caller's
    // comparison fails as well.
    std::vector<CollectionEntry> entries(const Hash& root) {
        auto c = run(Collection::load(*store, root));
        EXPECT_TRUE(c.has_value()) << c.error().message;
        return c ? c->entries : std::vector<CollectionEntry>{};
    }
    std::filesystem::path in() const { return dir.path() / "in"; }
};

TEST_F(AddTest, OneFile) {
    const auto data = pattern(70000, 1);
    write_file(in() / "track.mp3", data);
    // Both modes must give the same events and hash; the second pass reuses the tag name `track`.
    for (bool in_place : {true, false}) {
        auto r = add({in() / "track.mp3", in_place, SetTagOption::named_(Tag::from("track")), {}});
        ASSERT_TRUE(r.added.has_value()) << r.events.back();
        // The add Found is named with the source's full path and carries its 70000 bytes, paired
        // from the import's Found and Size.
        EXPECT_EQ(r.events.front(), fmt::format("Found 0 {} 70000", (in() / "track.mp3").string()));
        // Done for id 0 comes second to last, right before AllDone.
        EXPECT_EQ(r.events[r.events.size() - 2], "Done 0");
        EXPECT_EQ(r.events.back(), "AllDone Raw");
        EXPECT_EQ(r.added->hash, hash_of(data));
        EXPECT_EQ(r.added->size, 70000u);
        EXPECT_EQ(r.added->tag, Tag::from("track"));
    }
    EXPECT_EQ(tag_names(), Lines{"track"});  // named twice: replaced
    // Auto tags: a new one every time.
    auto first = add({in() / "track.mp3", true, SetTagOption::auto_(), {}});
    auto second = add({in() / "track.mp3", true, SetTagOption::auto_(), {}});
    EXPECT_NE(first.added->tag, second.added->tag);
    EXPECT_EQ(tag_names().size(), 3u);
    // No temporary tag outlives a finished add: all temp counters are back to zero.
    EXPECT_EQ(store->temp_counters()->len(), 0u);

    // Wrapped: a collection of one.
    auto wrapped = add({in() / "track.mp3", false, SetTagOption::auto_(), WrapOption::wrap_()});
    ASSERT_TRUE(wrapped.added.has_value());
    // Wrapping turns even a single file into a HashSeq collection.
    EXPECT_EQ(wrapped.added->format, BlobFormat::HashSeq);
    EXPECT_EQ(entries(wrapped.added->hash), (std::vector<CollectionEntry>{{"track.mp3", hash_of(data)}}));
    auto named = add({in() / "track.mp3", false, SetTagOption::auto_(), WrapOption::wrap_("other.mp3")});
    EXPECT_EQ(entries(named.added->hash), (std::vector<CollectionEntry>{{"other.mp3", hash_of(data)}}));
}

TEST_F(AddTest, FoldersBecomeCollectionsSortedByName) {
    const auto a = pattern(100, 1), b = pattern(30000, 2), c = pattern(20, 3);
    write_file(in() / "music" / "zeta.mp3", c);
    write_file(in() / "music" / "a.mp3", a);
    write_file(in() / "music" / "sub" / "b.mp3", b);
    std::filesystem::create_directories(in() / "music" / "empty");
    std::filesystem::create_symlink(in() / "music" / "a.mp3", in() / "music" / "link.mp3");
    std::filesystem::create_directory_symlink(in() / "music" / "sub", in() / "music" / "linked-folder");

    auto plain = add({in() / "music", true, SetTagOption::auto_(), {}});
    ASSERT_TRUE(plain.added.has_value()) << plain.events.back();
    EXPECT_EQ(plain.added->format, BlobFormat::HashSeq);
    // 30120 = 100 + 30000 + 20: only the three regular files count; the entries below show the
    // file link, the folder link and the empty folder left out.
    EXPECT_EQ(plain.added->size, 30120u);
    EXPECT_EQ(entries(plain.added->hash), (std::vector<CollectionEntry>{
                                              {"a.mp3", hash_of(a)}, {"sub/b.mp3", hash_of(b)}, {"zeta.mp3", hash_of(c)}}));
    auto wrapped = add({in() / "music", true, SetTagOption::auto_(), WrapOption::wrap_()});
    // Wrapping prefixes the folder's own name; index 1 is the sub folder's file in sorted order.
    EXPECT_EQ(entries(wrapped.added->hash)[1].name, "music/sub/b.mp3");
    auto renamed = add({in() / "music", true, SetTagOption::auto_(), WrapOption::wrap_("crate")});
    EXPECT_EQ(entries(renamed.added->hash)[0].name, "crate/a.mp3");

    std::filesystem::create_directories(in() / "nothing");
    // An empty folder still makes a valid collection, with no entries.
    auto empty = add({in() / "nothing", false, SetTagOption::auto_(), {}});
    ASSERT_TRUE(empty.added.has_value());
    EXPECT_TRUE(entries(empty.added->hash).empty());
    EXPECT_EQ(store->temp_counters()->len(), 0u);
}

TEST_F(AddTest, Refusals) {
    write_file(in() / "f", pattern(10, 1));
    const struct {
        AddPathRequest request;
        std::string abort;
    } cases[] = {
        {{"relative/path", false, {}, {}}, "path must be absolute"},
        {{in() / "missing", false, {}, {}},
         fmt::format("trying to add missing path: {}", (in() / "missing").string())},
        {{in() / "f", false, {}, WrapOption::wrap_("../escape")}, "invalid entry name ../escape"},
        {{in() / "f", false, {}, WrapOption::wrap_("/abs")}, "invalid entry name /abs"},
        {{in(), false, {}, WrapOption::wrap_("a\\b")}, "invalid entry name a\\b/f"},
    };
    // Each refused request must produce exactly one Abort and no other event.
    for (const auto& c : cases) {
        auto r = add(c.request);
        EXPECT_EQ(r.events, Lines{"Abort " + c.abort}) << c.request.path;
    }
    // No refused add leaves a tag behind.
    EXPECT_TRUE(tag_names().empty());
}

TEST_F(AddTest, BatchAddPath) {
    const auto data = pattern(20000, 1);
    write_file(in() / "f", data);
    // Optional so the batch can be dropped further down, while the test keeps running.
    std::optional<Batch> batch(std::move(*run(client->batch_create())));
    auto lines = [&](BatchAddPathRequest request) {
        Lines out;
        for (auto& item : run(collect(*run(client->batch_add_path(std::move(request)))))) {
            std::visit(
                [&](const auto& e) {
                    using E = std::decay_t<decltype(e)>;
                    if constexpr (std::is_same_v<E, batch_add_path_progress::Found>) out.push_back(fmt::format("Found {}", e.size));
                    if constexpr (std::is_same_v<E, batch_add_path_progress::Done>) out.push_back("Done");
                    if constexpr (std::is_same_v<E, batch_add_path_progress::Abort>) out.push_back("Abort " + e.error.message());
                },
                *item);
        }
        return out;
    };
    // One success sends Done twice: once when the import has its hash, once after the batch holds
    // the tag.
    EXPECT_EQ(lines({in() / "f", ImportMode::Copy, BlobFormat::Raw, batch->id()}), (Lines{"Found 20000", "Done", "Done"}));
    // The batch holds one raw reference to the blob.
    EXPECT_EQ(store->temp_counters()->counts(hash_of(data))->raw, 1u);
    // A folder is refused by the file import itself, before any progress event.
    EXPECT_EQ(lines({in(), ImportMode::Copy, BlobFormat::Raw, batch->id()}), (Lines{"Abort path is not a file or symlink"}));
    // A batch id that does not exist fails only after the import, so Found and Done still come
    // first.
    EXPECT_EQ(lines({in() / "f", ImportMode::Copy, BlobFormat::Raw, BatchId{99}}), (Lines{"Found 20000", "Done", "Abort batch not found"}));
    // Dropping the batch releases its tags after a delay, so the test polls for up to 500 × 10 ms,
    // about 5 s.
    batch.reset();
    for (int i = 0; i < 500 && store->temp_counters()->len() > 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(store->temp_counters()->len(), 0u);
}

TEST_F(AddTest, ByteStreams) {
    // Sends the chunks, optionally aborts, closes the sending side, then drains the responses as
    // add progress.
    auto send_all = [&](std::vector<std::vector<uint8_t>> chunks, bool abort) {
        auto call = run(client->add_stream({SetTagOption::named_(Tag::from("s"))}));
        for (auto& c : chunks) EXPECT_TRUE(run(call->send(SharedBytes(std::move(c)))));
        if (abort) {
            EXPECT_TRUE(run(call->abort()));
        }
        call->finish();
        return drain(client::AddProgress(std::move(call->responses)));
    };
    auto empty = send_all({}, false);
    ASSERT_TRUE(empty.added.has_value());
    // An empty stream still adds a blob: the hash of no bytes.
    EXPECT_EQ(empty.added->hash, hash_of({}));
    EXPECT_TRUE(empty.events.front().starts_with("Found 0 ")) << empty.events.front();
    EXPECT_TRUE(empty.events.front().ends_with(".temp 0"));

    const auto a = pattern(5000, 1), b = pattern(70000, 2);
    std::vector<uint8_t> joined = a;
    joined.insert(joined.end(), b.begin(), b.end());
    auto two = send_all({a, b}, false);
    ASSERT_TRUE(two.added.has_value());
    EXPECT_EQ(two.added->hash, hash_of(joined));
    EXPECT_EQ(two.added->size, joined.size());
    EXPECT_EQ(two.events.back(), "AllDone Raw");

    // All tags are deleted, so the check below sees only what the aborted call left.
    ASSERT_TRUE(run(client->tags_delete({{}, {}})));
    auto aborted = send_all({a}, true);
    EXPECT_EQ(aborted.events, Lines{"Abort Remote abort"});
    EXPECT_TRUE(tag_names().empty());
    // A stream that failed leaves no temporary file.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() / "store" / "temp"));

    auto batch = run(client->batch_create());
    auto call = run(client->batch_add_stream({BlobFormat::HashSeq, batch->id()}));
    // 64 bytes of value 7 are imported as a HashSeq blob into the batch.
    EXPECT_TRUE(run(call->send(SharedBytes(std::vector<uint8_t>(64, 7)))));
    call->finish();
    auto answers = run(collect(std::move(call->responses)));
    ASSERT_FALSE(answers.empty());
    auto* result = std::get_if<batch_add_stream_response::Result>(&*answers.back());
    ASSERT_NE(result, nullptr);
    EXPECT_EQ(result->hash, hash_of(std::vector<uint8_t>(64, 7)));
    // The batch holds one HashSeq reference to the result.
    EXPECT_EQ(store->temp_counters()->counts(result->hash)->hash_seq, 1u);
}

// The caller going away ends the call, and the job behind it stops at its
// next event, leaving no file and no temporary tag behind (whether it got
// as far as its tag is a race with the end of its data).
TEST_F(AddTest, DroppingACallStopsItsJob) {
    // The store's temporary folder, where a stream import writes its file.
    const auto temp = dir.path() / "store" / "temp";
    {
        auto call = run(client->add_stream({SetTagOption::named_(Tag::from("s"))}));
        ASSERT_TRUE(run(call->send(SharedBytes(pattern(70000, 1)))));
        // Waits until the job has created its temporary file, so the call is dropped in the middle
        // of an import.
        for (int i = 0; i < 500 && std::filesystem::is_empty(temp); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_FALSE(std::filesystem::is_empty(temp));
    }
    // The job removes its file, then drops what it held.
    auto stopped = [&] { return std::filesystem::is_empty(temp) && store->temp_counters()->len() == 0; };
    // Polls for up to about 5 s, since the job notices the drop only at its next event.
    for (int i = 0; i < 500 && !stopped(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(std::filesystem::is_empty(temp));
    EXPECT_EQ(store->temp_counters()->len(), 0u);
}

}  // namespace
}  // namespace pellix::blobs
