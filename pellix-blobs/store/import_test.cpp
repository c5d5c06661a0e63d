/*
 * Exercises the import functions against a simulated file system, the real one and, where mounting
 * is allowed, a cloning XFS image. The fixture opens a store at /s over a SimFileSystem with a
 * two-worker runtime. Each test writes source files and runs an import. It then inspects the
 * returned tag and size, the progress events drained from a Progress channel, the stored entry's
 * data location, and the state of the user's file and the temporary folder. Progress is drained
 * only after the import returns, since kinds only polls.
 */
#include "pellix-blobs/store/import.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <future>
#include <thread>

#include "pellix-blobs/store/testing/blobs.hpp"
#include "pellix-blobs/store/testing/sim_file_system.hpp"

namespace pellix::blobs {
namespace {

namespace rt = selvras::rt;
namespace ip = import_progress;
using testing::pattern;
using testing::SimFileSystem;
using testing::verified_blob;

struct Progress {
    // The channel is bounded by capacity, 4096 by default. Sender and receiver are optionals so a
    // test can drop either end: the receiver to make sends fail, or the sender to close the
    // channel for a blocking reader.
    explicit Progress(size_t capacity = 1 << 12) {
        auto channel = rt::channel<ImportProgress>(capacity);
        sender.emplace(ImportProgressSender::wrap(AsyncChannelProgressSender<ImportProgress>(std::move(channel.first))));
        receiver.emplace(std::move(channel.second));
    }
    // The variant index of every event so far, and their ids.
    std::vector<size_t> kinds(std::set<uint64_t>* ids = nullptr) {
        std::vector<size_t> out;
        // try_recv never waits, so the loop stops at the first empty poll and counts only events
        // already sent.
        while (auto e = receiver->try_recv()) {
            out.push_back(e->index());
            // Every alternative of ImportProgress has an id field, so one generic lambda covers
            // them all.
            if (ids) std::visit([&](const auto& ev) { ids->insert(ev.id); }, *e);
        }
        return out;
    }
    std::optional<ImportProgressSender> sender;
    std::optional<rt::Receiver<ImportProgress>> receiver;
};

class ImportTest : public ::testing::Test {
protected:
    ImportTest() : disk(SimFileSystem::create()), runtime(rt::Runtime::multi_thread({.worker_threads = 2})) {
        disk->create_dir_all("/music");
        open();
    }
    void open() {
        auto options = StoreOptions::new_("/s");
        // options.fs routes the store's file access to the simulated disk, which is why tests can
        // list /s/temp through disk.
        options.fs = disk;
        store.emplace(*Store::open("/s/blobs.db", options, runtime.handle()));
    }
    std::optional<EntryState> state(const Hash& h) {
        // Scans every complete entry; returns nullopt for a hash that is absent or not complete,
        // so callers that dereference it rely on the import having finished.
        auto list = store->blobs_blocking(complete_entry_filter);
        for (auto& row : *list) {
            if (row->first == h) return row->second;
        }
        return std::nullopt;
    }

    std::shared_ptr<SimFileSystem> disk;
    rt::Runtime runtime;
    std::optional<Store> store;
};

TEST_F(ImportTest, FilesBecomeMemoryTemporaryOrExternalSources) {
    // Variant indices of ImportProgress: Found 0, CopyProgress 1, Size 2, OutboardProgress 3
    // (filtered out below), OutboardDone 4.
    constexpr size_t Found = 0, Copy = 1, Size = 2, Done = 4;
    const struct {
        uint64_t size;
        ImportMode mode;
        DataLocation::Kind stored;
        std::vector<size_t> events;  // without OutboardProgress
    } cases[] = {
        {0, ImportMode::Copy, DataLocation::Kind::Inline, {Found, Size, Done}},
        {16383, ImportMode::Copy, DataLocation::Kind::Inline, {Found, Size, Done}},
        {16384, ImportMode::Copy, DataLocation::Kind::Inline, {Found, Copy, Size, Done}},
        {100000, ImportMode::Copy, DataLocation::Kind::Owned, {Found, Copy, Size, Done}},
        {100000, ImportMode::TryReference, DataLocation::Kind::External, {Found, Size, Done}},
    };
    // Each case increments seed first, so the files are /music/f1 to /music/f5 with distinct
    // contents and hashes.
    uint32_t seed = 0;
    // The cases pin the boundaries. 0 and 16383 bytes are read without a CopyProgress event and
    // stored inline. 16384 bytes emit CopyProgress yet still end Inline. 100000 bytes by Copy end
    // Owned, and the same size by TryReference is stored External with no copy event.
    for (const auto& c : cases) {
        const auto data = pattern(c.size, ++seed);
        const std::string path = "/music/f" + std::to_string(seed);
        disk->write_all(path, data);
        Progress progress;
        auto r = import_file_sync(*store, path, c.mode, BlobFormat::Raw, *progress.sender);
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(r->size, c.size);
        EXPECT_EQ(r->tag.hash(), verified_blob(data).hash);
        std::set<uint64_t> ids;
        auto kinds = progress.kinds(&ids);
        // The number of OutboardProgress events depends on how many reads the hashing took, so
        // only the other kinds are compared.
        std::erase(kinds, 3);  // OutboardProgress, as often as reads happen
        EXPECT_EQ(kinds, c.events) << c.size;
        // Every event of one import carries the same id.
        EXPECT_EQ(ids.size(), 1u);
        EXPECT_EQ(state(r->tag.hash())->as_complete().data_location.kind, c.stored) << c.size;
        EXPECT_EQ(disk->read_all(path), data);  // the user's file is untouched
        // After every case /s/temp must be empty again, whether the data went inline, into owned
        // files or stayed external.
        EXPECT_TRUE(disk->list_dir("/s/temp")->empty());
    }
}

TEST_F(ImportTest, RefusesBadPathsAndReportsLostListeners) {
    Progress progress;
    // A relative path is refused before any event is sent, as the empty drain on the next check
    // shows.
    auto relative = import_file_sync(*store, "music/x", ImportMode::Copy, BlobFormat::Raw, *progress.sender);
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().into_io_error().message, "path must be absolute");
    EXPECT_TRUE(progress.kinds().empty());
    auto folder = import_file_sync(*store, "/music", ImportMode::Copy, BlobFormat::Raw, *progress.sender);
    EXPECT_EQ(folder.error().into_io_error().message, "path is not a file or symlink");
    auto missing = import_file_sync(*store, "/music/none", ImportMode::Copy, BlobFormat::Raw, *progress.sender);
    // A missing path reports InvalidInput rather than a not-found kind.
    EXPECT_EQ(missing.error().into_io_error().kind, IoKind::InvalidInput);

    disk->write_all("/music/a", pattern(20000));
    // Dropping the receiver closes the channel, so a waiting send fails and the import reports
    // OuterError::Kind::ProgressSend.
    progress.receiver.reset();
    auto gone = import_file_sync(*store, "/music/a", ImportMode::Copy, BlobFormat::Raw, *progress.sender);
    ASSERT_FALSE(gone.has_value());
    EXPECT_EQ(gone.error().kind(), OuterError::Kind::ProgressSend);

    // An import after the actor ended fails with the send error and leaves
    // no temporary tag behind.
    ASSERT_TRUE(runtime.block_on(store->shutdown()));
    // Id 0 and a discarding sender take progress out of the picture, so the failure can only come
    // from handing the source to the ended actor.
    auto late = finalize_import_sync(*store, ImportSource::memory(pattern(10)), BlobFormat::Raw, 0,
                                     discarding_import_progress());
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().to_string(), "send error");
    EXPECT_EQ(store->temp_counters()->len(), 0u);
}

TEST_F(ImportTest, TheTemporaryFolderIsClearedAtOpen) {
    disk->write_all("/s/temp/0123456789abcdef0123456789abcdef.temp", pattern(100));
    // The old store is closed before the reopen, and the reopen is what clears the temporary
    // folder.
    store.reset();
    open();
    EXPECT_TRUE(disk->list_dir("/s/temp")->empty());
}

TEST_F(ImportTest, ASlowListenerDoesNotHoldTheStoreUp) {
    // A progress channel of one event, read slowly by another task, while the
    // import runs on the blocking pool.
    disk->write_all("/music/slow", pattern(5 << 20, 3));
    // Capacity one: per the header, running offsets go through the non-waiting send and may be
    // dropped while the slot is full, whereas milestones wait for the listener, which takes 2 ms
    // per event.
    Progress progress(1);
    auto listener = std::async(std::launch::async, [&] {
        size_t n = 0;
        while (progress.receiver->recv_blocking()) {
            ++n;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return n;
    });
    auto done = std::async(std::launch::async, [&] {
        // block_on runs on its own thread, so the 60-second wait below can detect a stall instead
        // of hanging the test.
        return runtime.block_on(import_file(*store, "/music/slow", ImportMode::Copy, BlobFormat::Raw, *progress.sender));
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "import stalled";
    auto r = done.get();
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ(r->size, 5u << 20);
    // Resetting the sender closes the channel, so recv_blocking returns empty and the listener
    // returns its count; without this, listener.get would block.
    progress.sender.reset();
    // At least three events: the Found, Size and OutboardDone milestones seen in every case above.
    EXPECT_GE(listener.get(), 3u);
    // A second import on the same store afterwards must still succeed.
    auto bytes = runtime.block_on(import_bytes(*store, pattern(7), BlobFormat::HashSeq));
    EXPECT_TRUE(bytes.has_value());
}

// On the real file system: a link is followed once and the caller learns
// where it points.
TEST(ImportLinks, AReferencedLinkRecordsTheFileItPointsTo) {
    char tmpl[] = "/tmp/pellix_import_XXXXXX";
    // mkdtemp fills the XXXXXX in tmpl in place, so tmpl then names the new directory.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path root = tmpl;
    std::filesystem::create_directories(root / "music");
    const auto data = pattern(40000, 5);
    {
        std::ofstream(root / "music" / "real.mp3", std::ios::binary)
            .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    }
    // The link lies outside music and points at the real file, so the resolved path differs from
    // the one passed in.
    std::filesystem::create_symlink(root / "music" / "real.mp3", root / "link.mp3");
    auto opened = Store::open(root / "store" / "blobs.db", StoreOptions::new_(root / "store"), std::nullopt);
    ASSERT_TRUE(opened.has_value());
    // Held in an optional so it can be reset, closing the store, before its directory is removed.
    std::optional<Store> store(std::move(*opened));
    auto r = import_file_sync(*store, root / "link.mp3", ImportMode::TryReference, BlobFormat::Raw,
                              discarding_import_progress());
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    // canonical resolves the link, giving the path that resolved_path must equal.
    EXPECT_EQ(r->resolved_path, std::filesystem::canonical(root / "music" / "real.mp3"));
    auto list = store->blobs_blocking(complete_entry_filter);
    ASSERT_EQ(list->size(), 1u);
    // The referenced entry records the link's target as its only path, not the link itself.
    EXPECT_EQ((*list)[0]->second.as_complete().data_location.paths,
              std::vector<std::filesystem::path>{r->resolved_path});
    // Copies of large files are cloned or copied into the store and synced.
    auto copied = import_file_sync(*store, root / "link.mp3", ImportMode::Copy, BlobFormat::Raw,
                                   discarding_import_progress());
    // Only success is checked here; the same link is imported again, this time in Copy mode.
    ASSERT_TRUE(copied.has_value());
    store.reset();
    std::filesystem::remove_all(root);
}

// A file system of our own on a loop device, for what the machine's own
// file system may not do. Needs the rights to mount; otherwise the test
// that uses it is skipped.
class LoopMount {
public:
    // Formats `command` (with {} for the image) and mounts it.
    static std::optional<LoopMount> create(const std::string& format_command) {
        char tmpl[] = "/tmp/pellix_loop_XXXXXX";
        // Without root rights, or if no directory could be made, nullopt makes the caller skip.
        if (::geteuid() != 0 || ::mkdtemp(tmpl) == nullptr) return std::nullopt;
        LoopMount m{std::filesystem::path(tmpl)};
        std::filesystem::create_directory(m.root / "mnt");
        const auto image = (m.root / "image").string();
        std::ofstream(image).close();
        // 320 << 20 is 335544320 bytes, an image of 320 MiB.
        std::filesystem::resize_file(image, 320 << 20);
        // The {} in format_command becomes the image path; mount runs only if formatting exits
        // with 0, and the output of both is discarded.
        const std::string mount = fmt::format("{} > /dev/null 2>&1 && mount -o loop {} {} > /dev/null 2>&1",
                                              fmt::format(fmt::runtime(format_command), image), image,
                                              (m.root / "mnt").string());
        // On failure m is destroyed with mounted false, so it only removes its directory.
        if (std::system(mount.c_str()) != 0) return std::nullopt;
        m.mounted = true;
        return m;
    }
    // The source gives up mounted, so only the moved-to object unmounts.
    LoopMount(LoopMount&& o) noexcept : root(std::move(o.root)), mounted(std::exchange(o.mounted, false)) {}
    ~LoopMount() {
        if (root.empty()) return;
        // Unmounts before removing, so remove_all does not reach into the mounted file system;
        // errors of both steps are ignored.
        if (mounted) (void)std::system(fmt::format("umount {}", (root / "mnt").string()).c_str());
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::filesystem::path dir() const { return root / "mnt"; }

private:
    explicit LoopMount(std::filesystem::path r) : root(std::move(r)) {}
    std::filesystem::path root;
    bool mounted = false;
};

// Whether every block of `path` is shared with another file.
bool blocks_shared(const std::filesystem::path& path) {
    // filefrag -v lists a file's extents with their flags; stderr is discarded.
    std::FILE* out = ::popen(fmt::format("filefrag -v '{}' 2>/dev/null", path.string()).c_str(), "r");
    if (!out) return false;
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof buf, out)) text += buf;
    ::pclose(out);
    // True when the word shared appears anywhere in the output; false also when popen failed.
    return text.find("shared") != std::string::npos;
}

// On a file system that clones, a copy import takes the user's blocks
// instead of writing them again.
TEST(ImportReflink, ACopyOnACloningFileSystemSharesTheUsersBlocks) {
    auto disk = LoopMount::create("mkfs.xfs -q -m reflink=1 {}");
    if (!disk) GTEST_SKIP() << "cannot make and mount a file system that clones here";
    const auto root = disk->dir();
    std::filesystem::create_directories(root / "music");
    const auto data = pattern(1 << 20, 7);
    std::ofstream(root / "music" / "set.flac", std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    ASSERT_EQ(std::system("sync"), 0);  // blocks on disk, so they can be shared
    // Before the import the user's file shares no blocks, so any sharing seen afterwards comes
    // from the import.
    ASSERT_FALSE(blocks_shared(root / "music" / "set.flac"));
    {
        auto store = Store::open(root / "store" / "blobs.db", StoreOptions::new_(root / "store"), std::nullopt);
        ASSERT_TRUE(store.has_value());
        auto r = import_file_sync(*store, root / "music" / "set.flac", ImportMode::Copy, BlobFormat::Raw,
                                  discarding_import_progress());
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        // Copy mode keeps the blob in the store's owned data file for its hash, whose bytes must
        // equal the source.
        const auto owned = store->path_options().owned_data_path(r->tag.hash());
        std::ifstream in(owned, std::ios::binary);
        std::vector<uint8_t> stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(stored, data);
        // Both the stored copy and the user's file must report shared extents.
        EXPECT_TRUE(blocks_shared(owned));
        EXPECT_TRUE(blocks_shared(root / "music" / "set.flac"));
    }
}

}  // namespace
}  // namespace pellix::blobs
