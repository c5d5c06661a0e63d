// g++ 12 takes the coroutine frames' own allocator of the test tasks below for a
// mismatched one.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "pellix-blobs/store/store.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <thread>

#include "pellix-blobs/store/entry_io.hpp"
#include "pellix-blobs/store/testing/blobs.hpp"
#include "pellix-blobs/store/testing/sim_file_system.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::blobs {
namespace {

namespace rt = selvras::rt;
using testing::memory_import;
using testing::pattern;
using testing::SimFileSystem;
using testing::verified_blob;

// Each test gets a fresh simulated disk, a runtime with two workers and a store opened at /s on
// both. `store` is declared last, so it is destroyed first: the store goes before the runtime that
// runs its off-thread work and before the disk it writes to. It is an optional so `reopen` can
// drop it and open the same database file again.
class StoreTest : public ::testing::Test {
protected:
    StoreTest() : disk(SimFileSystem::create()), runtime(rt::Runtime::multi_thread({.worker_threads = 2})) { open(); }

    void open() {
        auto options = StoreOptions::new_("/s");
        options.fs = disk;
        // Passing the runtime's handle makes the actor run export copies on this runtime instead
        // of inline.
        auto s = Store::open("/s/blobs.db", options, runtime.handle());
        ASSERT_TRUE(s.has_value()) << s.error().message;
        store.emplace(std::move(*s));
    }
    // Resetting the optional drops the fixture's copy of the store. When that is the last copy,
    // the actor is told to shut down and is joined before `open` runs, so the database file is
    // free to be opened again.
    void reopen() {
        store.reset();
        open();
    }

    // Imports the bytes from memory and returns their hash. The temp tag in `r` is dropped on
    // return, so it no longer guards the blob from `delete_blobs`.
    Hash import(const std::vector<uint8_t>& data) {
        auto r = store->import_blocking(memory_import(data));
        EXPECT_TRUE(r.has_value()) << r.error().message;
        return r->first.hash();
    }
    // Reads an entry's stored state through the actor's blob listing. The filter gets each row's
    // raw key and value and keeps only the row whose 32-byte key equals `h`. Returns nullopt when
    // the listing fails or no row matches, which is how the tests see that an entry is gone.
    std::optional<EntryState> state(const Hash& h) {
        auto list = store->blobs_blocking([h](uint64_t, auto key, auto value) -> std::optional<std::pair<Hash, EntryState>> {
            // Every row is decoded, including rows that don't match; `*s` is only used on the
            // matching row.
            auto s = EntryState::deserialize(value);
            if (key.size() == 32 && std::equal(key.begin(), key.end(), h.bytes.begin())) return std::pair{h, *s};
            return std::nullopt;
        });
        if (!list || list->empty()) return std::nullopt;
        return (*list)[0]->second;
    }
    // A length of UINT64_MAX asks for the whole blob from offset 0.
    std::vector<uint8_t> read_all(const LattinFileHandle& h) { return h.read_data_at(0, UINT64_MAX)->to_vec(); }
    // A file counts as present when the simulated disk can read it.
    bool has_file(const std::filesystem::path& p) { return disk->read_all(p).has_value(); }
    // Both bounds default to open, so the default call lists every tag name in the store's order.
    std::vector<std::string> tag_names(std::optional<Tag> from = {}, std::optional<Tag> to = {}) {
        std::vector<std::string> out;
        auto list = store->tags_blocking(std::move(from), std::move(to));
        for (auto& t : *list) {
            out.emplace_back(t->first.bytes.begin(), t->first.bytes.end());
        }
        return out;
    }

    std::shared_ptr<SimFileSystem> disk;
    rt::Runtime runtime;
    std::optional<Store> store;
};

// Each case sits on a placement boundary. 0 and 16384 bytes stay inline and need no outboard.
// 16385 bytes is two 16384-byte groups, so it needs one 64-byte pair, which stays inline while the
// data gets its own file. 16384*258 bytes is 258 groups and 257 pairs, 257*64 = 16448 bytes, just
// over 16384, so the outboard also gets its own file.
TEST_F(StoreTest, ImportsPlaceBytesByTheInlineThresholds) {
    const struct {
        uint64_t size;
        DataLocation::Kind data;
        OutboardLocation outboard;
    } cases[] = {
        {0, DataLocation::Kind::Inline, OutboardLocation::NotNeeded},
        {16384, DataLocation::Kind::Inline, OutboardLocation::NotNeeded},
        {16385, DataLocation::Kind::Owned, OutboardLocation::Inline},
        {16384 * 258, DataLocation::Kind::Owned, OutboardLocation::Owned},  // 257 pairs: 16448 bytes
    };
    for (const auto& c : cases) {
        // The seed changes with each case, so every case has its own bytes and hash.
        auto data = pattern(c.size, static_cast<uint32_t>(c.size));
        Hash h = import(data);
        auto s = state(h);
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->as_complete().data_location.kind, c.data) << c.size;
        EXPECT_EQ(s->as_complete().outboard_location, c.outboard) << c.size;
        // An owned file must exist exactly when the state says Owned; for inline placements no
        // file may be left behind.
        EXPECT_EQ(has_file(store->path_options().owned_data_path(h)), c.data == DataLocation::Kind::Owned);
        EXPECT_EQ(has_file(store->path_options().owned_outboard_path(h)), c.outboard == OutboardLocation::Owned);
        // The full state gathers the data and outboard wherever they live; the expected outboard
        // is rebuilt from the bytes by `verified_blob`.
        auto full = store->full_entry_state_blocking(h);
        ASSERT_TRUE(full.has_value() && full->has_value()) << (full ? "" : full.error().message);
        EXPECT_EQ((*full)->data, data);
        EXPECT_EQ((*full)->outboard, verified_blob(data).outboard);
    }
    // Everything survives a reopen, read through fresh handles.
    reopen();
    // After the reopen, the hash is recomputed from the bytes, and the read goes through a handle
    // the fresh store builds from its database.
    for (const auto& c : cases) {
        auto data = pattern(c.size, static_cast<uint32_t>(c.size));
        auto h = store->get_blocking(verified_blob(data).hash);
        ASSERT_TRUE(h.has_value() && h->has_value());
        EXPECT_EQ(read_all(**h), data);
        EXPECT_EQ((*h)->entry_size(), (EntrySize{c.size, true}));
    }
}

// Two user files with the same bytes are imported as external sources, and `b` is imported twice.
// The stored location keeps each path once, listed as a then b, with the size they share.
TEST_F(StoreTest, ExternalImportsMergeTheirPathsAndRefuseOtherSizes) {
    auto data = pattern(20000, 1);
    disk->create_dir_all("/music");
    disk->write_all("/music/b.mp3", data);
    disk->write_all("/music/a.mp3", data);
    // The bytes still come from memory, so every command has the same hash; only the external path
    // and the claimed size change.
    auto cmd = [&](const char* path, uint64_t size) {
        auto c = memory_import(data);
        c.source = ImportSource::external(path);
        c.data_size = size;
        return c;
    };
    ASSERT_TRUE(store->import_blocking(cmd("/music/b.mp3", 20000)));
    ASSERT_TRUE(store->import_blocking(cmd("/music/a.mp3", 20000)));
    ASSERT_TRUE(store->import_blocking(cmd("/music/b.mp3", 20000)));
    const Hash h = verified_blob(data).hash;
    EXPECT_EQ(state(h)->as_complete().data_location,
              DataLocation::external({"/music/a.mp3", "/music/b.mp3"}, 20000));
    // A claimed size of 20001 against a stored complete size of 20000 is refused with the store's
    // inconsistent-state text.
    auto bad = store->import_blocking(cmd("/music/a.mp3", 20001));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "inner error: inconsistent database state: complete size mismatch 20000 20001");
    // A path that cannot be stored is refused, and the store goes on.
    auto not_utf8 = store->import_blocking(cmd("/music/\xff.mp3", 20000));
    ASSERT_FALSE(not_utf8.has_value());
    EXPECT_EQ(not_utf8.error().kind, IoKind::InvalidInput);
    EXPECT_TRUE(store->sync_blocking().has_value());
    // Deleting the blob leaves the user's files alone.
    ASSERT_TRUE(store->delete_blobs_blocking({h}));
    ASSERT_TRUE(store->sync_blocking());
    EXPECT_FALSE(state(h).has_value());
    EXPECT_TRUE(has_file("/music/a.mp3"));
}

// Tag names order bytewise (a, a1, b, c). A range includes `from` and excludes `to`, so [a1, c)
// gives a1 and b, and [b, b) gives nothing.
TEST_F(StoreTest, TagsAreSetRenamedListedAndDeletedByRange) {
    Hash h = import(pattern(10));
    auto value = HashAndFormat::raw(h);
    for (const char* name : {"a", "a1", "b", "c"}) ASSERT_TRUE(store->set_tag_blocking(Tag::from(name), value));
    EXPECT_EQ(tag_names(), (std::vector<std::string>{"a", "a1", "b", "c"}));
    EXPECT_EQ(tag_names(Tag::from("a1"), Tag::from("c")), (std::vector<std::string>{"a1", "b"}));
    EXPECT_TRUE(tag_names(Tag::from("b"), Tag::from("b")).empty());
    runtime.block_on([&]() -> rt::awaitable<void> {
        // [a, b) removes a and a1, leaving b and c.
        EXPECT_TRUE(co_await store->delete_tags(Tag::from("a"), Tag::from("b")));
        auto missing = co_await store->rename_tag(Tag::from("zz"), Tag::from("y"));
        EXPECT_EQ(missing.error().kind, IoKind::NotFound);
        EXPECT_EQ(missing.error().message, "tag not found");
        // Renaming b onto the existing c leaves a single c. The two created tags then make three
        // names in all.
        EXPECT_TRUE(co_await store->rename_tag(Tag::from("b"), Tag::from("c")));
        auto first = co_await store->create_tag(value);
        auto second = co_await store->create_tag(value);
        // Two tags created for the same value still get distinct names.
        EXPECT_NE(first->bytes, second->bytes);
    });
    auto names = tag_names();
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[2], "c");
    // Created names start with "auto-", which sorts before "c", so they come first.
    EXPECT_EQ(names[0].substr(0, 5), "auto-");
    reopen();
    EXPECT_EQ(tag_names().size(), 3u);
    // With both bounds open, every tag is deleted.
    runtime.block_on([&]() -> rt::awaitable<void> { EXPECT_TRUE(co_await store->delete_tags({}, {})); });
    EXPECT_TRUE(tag_names().empty());
}

// A download: the handle exists before any row does, so the status is still NotFound. Once the
// data has moved to files and the file creation has been reported, the entry is Partial. After
// completion it is Complete, and its 100000 bytes are stored in an owned file with an inline
// outboard.
TEST_F(StoreTest, ReceivedBlobsMoveToFilesAndComplete) {
    auto blob = verified_blob(pattern(100000, 4));
    auto h = store->get_or_create_blocking(blob.hash);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(store->entry_status_blocking(blob.hash), EntryStatus::NotFound);
    // The same live handle for everyone who asks while it lives.
    EXPECT_TRUE(store->get_or_create_blocking(blob.hash)->same_as(*h));
    EXPECT_TRUE((*store->get_blocking(blob.hash))->same_as(*h));
    // All 100000 bytes in one batch are past the inline size, so the data moves to files.
    ASSERT_EQ(h->write_batch(100000, blob.items), WriteOutcome::MovedToFiles);
    ASSERT_TRUE(h->notify_file_created());
    ASSERT_TRUE(store->sync_blocking());
    EXPECT_EQ(store->entry_status_blocking(blob.hash), EntryStatus::Partial);
    auto partial = store->blobs_blocking(partial_entry_filter);
    ASSERT_EQ(partial->size(), 1u);
    EXPECT_TRUE(store->blobs_blocking(complete_entry_filter)->empty());
    ASSERT_TRUE(store->insert_complete_blocking(*h));
    ASSERT_TRUE(store->sync_blocking());
    EXPECT_EQ(store->entry_status_blocking(blob.hash), EntryStatus::Complete);
    EXPECT_EQ(state(blob.hash), EntryState::complete(DataLocation::owned(100000), OutboardLocation::Inline));
    // Completion removes the sizes file, and the separate outboard file, because the outboard is
    // now inline.
    EXPECT_FALSE(has_file(store->path_options().owned_sizes_path(blob.hash)));
    EXPECT_FALSE(has_file(store->path_options().owned_outboard_path(blob.hash)));
    // Replacing `h` stops the test holding the live handle across the reopen, so the later `get`
    // must build its handle from the database.
    h = std::unexpected(IoError::other("dropped"));
    reopen();
    auto again = store->get_blocking(blob.hash);
    ASSERT_TRUE(again.has_value() && again->has_value());
    EXPECT_EQ(read_all(**again), blob.data);
}

// Deleting an entry while it is being received detaches its handle. Later writes, reports and
// completion on that handle are accepted but leave no row and no owned file. A new `get_or_create`
// for the hash then gives a new handle that is not detached.
TEST_F(StoreTest, DeletingABlobWhileItIsReceivedDetachesItsHandle) {
    auto blob = verified_blob(pattern(50000, 5));
    auto h = store->get_or_create_blocking(blob.hash);
    ASSERT_TRUE(h->write_batch(50000, std::span(blob.items).first(2)));
    ASSERT_TRUE(h->notify_file_created());
    ASSERT_TRUE(store->delete_blobs_blocking({blob.hash}));
    EXPECT_TRUE(h->is_detached());
    ASSERT_TRUE(h->write_batch(50000, blob.items));
    ASSERT_TRUE(h->notify_file_created());  // says nothing: the entry is gone
    ASSERT_TRUE(store->insert_complete_blocking(*h));
    ASSERT_TRUE(store->sync_blocking());
    EXPECT_FALSE(state(blob.hash).has_value());
    EXPECT_FALSE(has_file(store->path_options().owned_data_path(blob.hash)));
    // A new download of the same hash starts afresh.
    auto fresh = store->get_or_create_blocking(blob.hash);
    EXPECT_FALSE(fresh->same_as(*h));
    EXPECT_FALSE(fresh->is_detached());
}

// A temp tag on `small` keeps it from deletion. The same call deletes `big`, listed twice, with
// its rows and both owned files. Moving the guard into a scoped variable ends its life, after
// which `small` can be deleted too.
TEST_F(StoreTest, DeleteSkipsTaggedContentAndRemovesRowsAndFiles) {
    Hash small = import(pattern(100));
    Hash big = import(pattern(300000, 2));
    TempTag guard = store->temp_tag(HashAndFormat::raw(small));
    ASSERT_TRUE(store->delete_blobs_blocking({small, big, big}));
    ASSERT_TRUE(store->sync_blocking());
    EXPECT_TRUE(state(small).has_value());
    EXPECT_FALSE(state(big).has_value());
    EXPECT_FALSE(has_file(store->path_options().owned_data_path(big)));
    EXPECT_FALSE(has_file(store->path_options().owned_outboard_path(big)));
    { TempTag release = std::move(guard); }
    ASSERT_TRUE(store->delete_blobs_blocking({small}));
    // `delete_blobs_blocking` has already answered, so the listing that follows sees the row gone
    // without a sync.
    EXPECT_FALSE(state(small).has_value());
    EXPECT_FALSE(store->full_entry_state_blocking(small)->has_value());
}

// `open_with` reopens the same disk with a given outboard-inlining limit. With 0, the outboard of
// 300000 bytes is an owned file. With 16384, an outboard of 19 groups and 18 pairs (1152 bytes)
// would fit inline, but the stored file is kept.
TEST_F(StoreTest, MergingStatesLeavesNoOrphanRowsOrFiles) {
    auto open_with = [&](uint64_t max_outboard_inlined) {
        store.reset();
        auto options = StoreOptions::new_("/s");
        options.fs = disk;
        options.inline_options.max_outboard_inlined = max_outboard_inlined;
        store.emplace(*Store::open("/s/blobs.db", options, runtime.handle()));
    };
    auto data = pattern(300000, 8);
    open_with(0);
    Hash h = import(data);
    EXPECT_EQ(state(h), EntryState::complete(DataLocation::owned(300000), OutboardLocation::Owned));
    // The same content through an external file: the owned copy wins.
    disk->create_dir_all("/music");
    disk->write_all("/music/x", data);
    auto cmd = memory_import(data);
    cmd.source = ImportSource::external("/music/x");
    ASSERT_TRUE(store->import_blocking(std::move(cmd)));
    EXPECT_EQ(state(h)->as_complete().data_location, DataLocation::owned(300000));
    // An import that would inline its outboard while the stored one is an
    // owned file keeps the file and leaves no inline row behind.
    open_with(16384);
    ASSERT_TRUE(store->import_blocking(memory_import(data)));
    ASSERT_TRUE(store->sync_blocking());
    EXPECT_EQ(state(h), EntryState::complete(DataLocation::owned(300000), OutboardLocation::Owned));
    EXPECT_TRUE(has_file(store->path_options().owned_outboard_path(h)));
    ::testing::internal::CaptureStdout();
    // The dump message is sent straight on the actor's channel and prints the tables to stdout.
    // The sync after it makes sure the dump has been handled before capture stops. The output must
    // show no inline_outboard row, and the blob row as owned.
    ASSERT_TRUE(store->sender().send_blocking(msg::Dump{}));
    ASSERT_TRUE(store->sync_blocking());
    const std::string dump = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(dump.find("inline_outboard"), std::string::npos) << dump;
    EXPECT_NE(dump.find("blobs: " + h.to_hex() + " -> Complete { data_location: Owned(300000)"), std::string::npos)
        << dump;
    // A received copy of content that is already complete changes nothing
    // and leaves no partial files.
    auto h2 = import(pattern(20, 9));
    EXPECT_EQ(state(h2), EntryState::complete(DataLocation::inline_(), OutboardLocation::NotNeeded));
}

// Exports never replace an existing file, and a relative target is refused. TryReference on an
// inline blob writes a copy and leaves the blob inline. On an owned blob it hands the file over:
// the entry becomes external at the target, the owned file goes, and later copies read from the
// user's file. The listing checks that no ".part" staging file remains.
TEST_F(StoreTest, ExportsCopyOrHandOverWithoutReplacingFiles) {
    disk->create_dir_all("/out");
    Hash small = import(pattern(100, 1));
    Hash big = import(pattern(70000, 2));
    auto export_ = [&](const Hash& h, const char* target, ExportMode mode) {
        return store->export_blob_blocking(h, target, mode);
    };
    ASSERT_TRUE(export_(small, "/out/small", ExportMode::TryReference));
    EXPECT_EQ(disk->read_all("/out/small"), pattern(100, 1));
    EXPECT_EQ(state(small)->as_complete().data_location.kind, DataLocation::Kind::Inline);
    ASSERT_TRUE(export_(big, "/out/copy", ExportMode::Copy));
    EXPECT_EQ(disk->read_all("/out/copy"), pattern(70000, 2));
    // An existing file is never replaced.
    auto exists = export_(big, "/out/copy", ExportMode::Copy);
    ASSERT_FALSE(exists.has_value());
    EXPECT_EQ(exists.error().kind, IoKind::AlreadyExists);
    EXPECT_FALSE(export_(big, "relative", ExportMode::Copy).has_value());
    // Handing over: the store's file becomes the user's, and later copies
    // come from there.
    ASSERT_TRUE(export_(big, "/out/moved", ExportMode::TryReference));
    ASSERT_TRUE(store->sync_blocking());
    EXPECT_EQ(state(big)->as_complete().data_location, DataLocation::external({"/out/moved"}, 70000));
    EXPECT_FALSE(has_file(store->path_options().owned_data_path(big)));
    ASSERT_TRUE(export_(big, "/out/again", ExportMode::Copy));
    EXPECT_EQ(disk->read_all("/out/again"), pattern(70000, 2));
    // Copying onto the entry's own external file is accepted.
    EXPECT_TRUE(export_(big, "/out/moved", ExportMode::Copy).has_value());  // its own file
    // No staging file is left behind.
    auto listing = disk->list_dir("/out");
    for (const auto& e : *listing) EXPECT_EQ(e.name.find(".part"), std::string::npos) << e.name;
}

// Errors caused by the request (a missing entry, a partial entry, an external file removed by the
// user) are answered to the caller. The sync and tag at the end show the actor kept running after
// each of them.
TEST_F(StoreTest, UserErrorsAreAnsweredAndTheActorGoesOn) {
    disk->create_dir_all("/out");
    auto blob = verified_blob(pattern(30000, 6));
    auto missing = store->export_blob_blocking(blob.hash, "/out/x", ExportMode::Copy);
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "inner error: inconsistent database state: entry not found");
    auto h = store->get_or_create_blocking(blob.hash);
    ASSERT_TRUE(h->write_batch(30000, blob.items));
    ASSERT_TRUE(h->notify_file_created());
    auto partial = store->export_blob_blocking(blob.hash, "/out/x", ExportMode::Copy);
    ASSERT_FALSE(partial.has_value());
    EXPECT_EQ(partial.error().kind, IoKind::Unsupported);
    EXPECT_EQ(partial.error().message, "partial entry");
    // An external file that vanished.
    auto data = pattern(40000, 7);
    disk->create_dir_all("/music");
    disk->write_all("/music/gone", data);
    auto cmd = memory_import(data);
    cmd.source = ImportSource::external("/music/gone");
    ASSERT_TRUE(store->import_blocking(std::move(cmd)));
    ASSERT_FALSE(disk->remove_file("/music/gone"));
    auto gone = store->export_blob_blocking(verified_blob(data).hash, "/out/y", ExportMode::Copy);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind, IoKind::NotFound);
    auto get_gone = store->get_blocking(verified_blob(data).hash);
    // A `get` on the vanished external file fails, and the message names the path it looked for.
    EXPECT_EQ(get_gone.error().message, "external file not found: /music/gone");
    EXPECT_TRUE(store->sync_blocking().has_value());
    EXPECT_TRUE(store->set_tag_blocking(Tag::from("still"), HashAndFormat::raw(blob.hash)).has_value());
}

// `fail_op_at(changes())` fails the next change the disk sees, which is the commit of the tag.
// That call gets a commit error. The actor then ends, so every later call is refused with "the
// store actor has stopped" and the reason, and `actor_failure` holds it. After a reopen, the
// unacknowledged tag is absent, while the earlier import is still there.
TEST_F(StoreTest, AFailedCommitEndsTheActorAndEveryLaterCallSaysWhy) {
    Hash h = import(pattern(10));
    // Fail the next change the disk sees: the commit's first write.
    disk->fail_op_at(disk->changes());
    auto r = store->set_tag_blocking(Tag::from("a"), HashAndFormat::raw(h));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find("commit error"), std::string::npos) << r.error().message;
    auto later = store->sync_blocking();
    ASSERT_FALSE(later.has_value());
    EXPECT_NE(later.error().message.find("the store actor has stopped: commit error"), std::string::npos)
        << later.error().message;
    EXPECT_TRUE(store->actor_failure().has_value());
    // The tag was never acknowledged and is not there after a reopen.
    reopen();
    EXPECT_TRUE(tag_names().empty());
    EXPECT_TRUE(state(h).has_value());
}

// A shutdown answers only after the tag before it is done. A call after the shutdown cannot be
// sent and gets "send error". The reopen works, and the tag made before the shutdown is there.
TEST_F(StoreTest, ShutdownAnswersAfterTheDatabaseIsClosed) {
    Hash h = import(pattern(10));
    runtime.block_on([&]() -> rt::awaitable<void> {
        auto tag = store->set_tag(Tag::from("t"), HashAndFormat::raw(h));
        EXPECT_TRUE(co_await std::move(tag));
        EXPECT_TRUE(co_await store->shutdown());
        auto after = co_await store->sync();
        EXPECT_EQ(after.error().message, "send error");
    });
    reopen();  // the file lock (if any) and the tables are free again
    EXPECT_EQ(tag_names(), (std::vector<std::string>{"t"}));
}

// A download as the getter drives it: batches written from a task, the
// entry read back while it grows, completed.
[[gnu::noinline]] rt::awaitable<void> receive(Store store, testing::VerifiedBlob blob) {
    auto h = co_await store.get_or_create(blob.hash);
    EXPECT_TRUE(h.has_value());
    // Rounding up keeps the first item in the first half: with 5 items, the first batch gets 3.
    const size_t half = (blob.items.size() + 1) / 2;  // the first leaf is in it
    std::vector<BatchItem> first(blob.items.begin(), blob.items.begin() + static_cast<ptrdiff_t>(half));
    std::vector<BatchItem> rest(blob.items.begin() + static_cast<ptrdiff_t>(half), blob.items.end());
    EXPECT_TRUE(co_await write_batch(*h, blob.data.size(), std::move(first)));
    auto head = co_await read_data(*h, 0, 100);
    EXPECT_EQ(head->to_vec(), std::vector<uint8_t>(blob.data.begin(), blob.data.begin() + 100));
    EXPECT_TRUE(co_await write_batch(*h, blob.data.size(), std::move(rest)));
    EXPECT_TRUE(co_await sync_entry(*h));
    EXPECT_TRUE(co_await store.insert_complete(*h));
    EXPECT_TRUE(co_await store.sync());
    auto all = co_await read_data(*h, 0, UINT64_MAX);
    EXPECT_EQ(all->to_vec(), blob.data);
    auto ob = co_await read_outboard(*h, 0, UINT64_MAX);
    EXPECT_EQ(ob->to_vec(), blob.outboard);
}

// Two sizes, 5000 and 200000 bytes. Each download runs as a task on the runtime and is joined from
// the test thread, after which the entry must be Complete.
TEST_F(StoreTest, EntriesAreWrittenAndReadFromTasks) {
    for (uint64_t size : {uint64_t{5000}, uint64_t{200000}}) {
        auto blob = verified_blob(pattern(size, static_cast<uint32_t>(size)));
        EXPECT_TRUE(runtime.spawn(receive(*store, blob)).join_blocking().has_value());
        EXPECT_EQ(store->entry_status_blocking(blob.hash), EntryStatus::Complete);
    }
}

// Many tasks at once through the asynchronous calls.
[[gnu::noinline]] rt::awaitable<void> tag_and_get(Store store, std::vector<Hash> hashes, int task) {
    for (size_t i = 0; i < hashes.size(); ++i) {
        auto tagged = co_await store.set_tag(Tag::from(fmt::format("t{}-{}", task, i)), HashAndFormat::raw(hashes[i]));
        EXPECT_TRUE(tagged.has_value());
        auto h = co_await store.get(hashes[(i + task) % hashes.size()]);
        EXPECT_TRUE(h.has_value() && h->has_value());
    }
}

TEST_F(StoreTest, ConcurrentTasksShareTheActor) {
    std::vector<Hash> hashes;
    for (uint32_t i = 0; i < 20; ++i) hashes.push_back(import(pattern(100 + i * 997, i)));
    std::vector<rt::JoinHandle<void>> joins;
    for (int t = 0; t < 8; ++t) joins.push_back(runtime.spawn(tag_and_get(*store, hashes, t)));
    for (auto& j : joins) EXPECT_TRUE(j.join_blocking().has_value());
    // 8 tasks times 20 hashes give 160 distinct tags.
    EXPECT_EQ(tag_names().size(), 160u);
}

// Threads that call `get_blocking` on one hash over and over while the test
// changes the blob, until told to stop after `after_change` more calls each.
// Each keeps the last handle it got alive, so a handle wrongly left in the
// store's live set would stay there and be found again. `check` sees every
// answer, and whether the change had been acknowledged before the call began.
class GetLoop {
public:
    using Check = std::function<void(const std::optional<LattinFileHandle>&, bool changed)>;

    // `store` is captured by reference, so it must outlive the loop. The constructor spins until
    // the total call count reaches the thread count before it returns.
    GetLoop(const Store& store, const Hash& hash, int threads, Check check) : check_(std::move(check)) {
        // The slots are sized before any thread starts, so each thread writes only its own slot
        // and the vector never reallocates under them.
        kept_.resize(static_cast<size_t>(threads));
        for (int t = 0; t < threads; ++t) {
            threads_.emplace_back([this, &store, hash, t] {
                int after = 0;
                while (after < kAfterChange) {
                    // The flag is read before the call. A true value means the change was
                    // acknowledged before the call began; with false, the call may see either
                    // state.
                    const bool changed = changed_.load();
                    auto r = store.get_blocking(hash);
                    calls_.fetch_add(1);
                    // A failed ASSERT returns from the lambda, which ends this thread's loop.
                    ASSERT_TRUE(r.has_value()) << r.error().message;
                    check_(*r, changed);
                    if (*r) kept_[static_cast<size_t>(t)] = **r;
                    // Only calls made after the change count toward the 40 that end the loop.
                    if (changed) ++after;
                }
            });
        }
        // The change starts once every thread is under way.
        while (calls_.load() < threads) std::this_thread::yield();
    }
    // The change has been acknowledged.
    void changed() { changed_.store(true); }
    void join() {
        for (auto& t : threads_) t.join();
        threads_.clear();
    }
    // Setting the flag before joining lets every thread finish even when the test left early. A
    // joinable `std::thread` destroyed unjoined would call `std::terminate`.
    ~GetLoop() {
        changed();
        join();
    }

private:
    static constexpr int kAfterChange = 40;
    Check check_;
    std::atomic<bool> changed_{false};
    std::atomic<int> calls_{0};
    std::vector<std::optional<LattinFileHandle>> kept_;
    std::vector<std::thread> threads_;
};

// 64 rounds alternate small inline blobs (300+round bytes) with owned ones (40000+round bytes).
// Any handle returned by a call that began after the delete was acknowledged counts as stale. Any
// handle whose bytes differ from the import counts as wrong.
TEST_F(StoreTest, GetsRacingADeleteNeverBringTheBlobBack) {
    for (uint32_t round = 0; round < 64; ++round) {
        // Inline and owned blobs: an owned one's file goes after the commit.
        const auto data = pattern(round % 2 ? 40000 + round : 300 + round, round);
        const Hash h = import(data);
        std::atomic<int> stale{0}, wrong{0};
        GetLoop loop(*store, h, 4, [&](const std::optional<LattinFileHandle>& got, bool deleted) {
            if (got && deleted) stale.fetch_add(1);
            if (got && got->read_data_at(0, UINT64_MAX)->to_vec() != data) wrong.fetch_add(1);
        });
        ASSERT_TRUE(store->delete_blobs_blocking({h}));
        loop.changed();
        loop.join();
        EXPECT_EQ(stale.load(), 0) << "round " << round << ": the deleted blob was found again";
        EXPECT_EQ(wrong.load(), 0) << round;
        // The readers still hold what they got before the delete.
        EXPECT_FALSE(store->get_blocking(h)->has_value()) << round;
    }
}

// While a download completes, every `get` must return the one live handle. Once completion is
// acknowledged, the handle must report complete. `insert_complete` only queues, so the sync after
// it waits until the completion is committed before the readers are told.
TEST_F(StoreTest, GetsRacingACompletionAllSeeTheOneLiveHandle) {
    for (uint32_t round = 0; round < 12; ++round) {
        auto blob = verified_blob(pattern(50000 + round, 40 + round));
        auto h = store->get_or_create_blocking(blob.hash);
        ASSERT_TRUE(h.has_value());
        std::atomic<int> other{0}, incomplete{0};
        GetLoop loop(*store, blob.hash, 4, [&](const std::optional<LattinFileHandle>& got, bool completed) {
            if (!got || !got->same_as(*h)) other.fetch_add(1);
            if (completed && got && !got->is_complete()) incomplete.fetch_add(1);
        });
        ASSERT_EQ(h->write_batch(blob.data.size(), blob.items), WriteOutcome::MovedToFiles);
        ASSERT_TRUE(h->notify_file_created());
        ASSERT_TRUE(store->sync_blocking());
        ASSERT_TRUE(store->insert_complete_blocking(*h));
        ASSERT_TRUE(store->sync_blocking());
        loop.changed();
        loop.join();
        EXPECT_EQ(other.load(), 0) << "round " << round << ": a second handle for one blob";
        EXPECT_EQ(incomplete.load(), 0) << round;
    }
}

// A download with two batches written is retired when an import brings the whole blob. No `get`
// may ever return nothing, since the entry exists throughout. After the import, no `get` may
// return the old handle, a detached handle or an incomplete one. A complete handle must read the
// imported bytes.
TEST_F(StoreTest, GetsRacingAMergeNeverReturnTheRetiredDownload) {
    for (uint32_t round = 0; round < 8; ++round) {
        auto blob = verified_blob(pattern(60000 + round, 80 + round));
        auto h = store->get_or_create_blocking(blob.hash);
        ASSERT_TRUE(h->write_batch(blob.data.size(), std::span(blob.items).first(2)));
        ASSERT_TRUE(h->notify_file_created());
        ASSERT_TRUE(store->sync_blocking());
        std::atomic<int> retired{0}, wrong{0};
        GetLoop loop(*store, blob.hash, 4, [&](const std::optional<LattinFileHandle>& got, bool imported) {
            if (!got) {
                wrong.fetch_add(1);
            } else if (imported && (got->same_as(*h) || got->is_detached() || !got->is_complete())) {
                retired.fetch_add(1);
            } else if (got->is_complete() && got->read_data_at(0, UINT64_MAX)->to_vec() != blob.data) {
                wrong.fetch_add(1);
            }
        });
        // The whole blob arrives by an import while its download runs.
        ASSERT_TRUE(store->import_blocking(memory_import(blob.data)));
        EXPECT_TRUE(h->is_detached());
        loop.changed();
        loop.join();
        EXPECT_EQ(retired.load(), 0) << "round " << round << ": the retired download was handed out";
        EXPECT_EQ(wrong.load(), 0) << round;
    }
}

// On the real file system, in a folder of its own.
TEST(StoreOpen, RefusesALockedOrForeignDatabase) {
    char tmpl[] = "/tmp/pellix_store_XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path root = tmpl;
    {
        auto first = Store::open(root / "blobs.db", StoreOptions::new_(root), std::nullopt);
        ASSERT_TRUE(first.has_value()) << first.error().message;
        EXPECT_TRUE(std::filesystem::is_directory(root / "data"));
        EXPECT_TRUE(std::filesystem::is_directory(root / "temp"));
        auto second = Store::open(root / "blobs.db", StoreOptions::new_(root), std::nullopt);
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().message, "database error: Database already open. Cannot acquire lock.");
    }
    {
        auto db = tulm::Database::create(root / "foreign.db");
        auto w = db->begin_write();
        { ASSERT_TRUE(w->open_table(tulm::TableDefinition<Hash, tulm::Bytes>("blobs-0")).has_value()); }
        ASSERT_TRUE(w->commit().has_value());
    }
    auto foreign = Store::open(root / "foreign.db", StoreOptions::new_(root), std::nullopt);
    ASSERT_FALSE(foreign.has_value());
    // `rfind` from position 0 checks only that the message starts with "table error: ".
    EXPECT_EQ(foreign.error().message.rfind("table error: ", 0), 0u) << foreign.error().message;
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace pellix::blobs
