/*
 * Tests FileBackend on real files in a temporary directory: whole-range reads and writes, length
 * changes, end-of-file errors, gathered writes spread over several system calls, and the exclusive
 * lock within one process and across processes. Each test makes its own TempDir, so file names
 * never collide and the files are removed when the test ends. The last tests run a PageManager on
 * the file. They check that a committed page survives a reopen, and that Clean reads are views of
 * the map that keep their bytes while the file grows, whereas the writer and an InMemoryBackend
 * get copies.
 */
#include "tulm/page_store/file_backend.hpp"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "tulm/page_store/page_manager.hpp"
#include "tulm/testing/in_memory_backend.hpp"

namespace tulm {
namespace {

namespace fs = std::filesystem;

// mkdtemp replaces the XXXXXX with a unique suffix and creates the directory. The destructor
// removes it with all its contents, using the error_code overload so that a failed removal cannot
// throw out of a destructor.
class TempDir {
public:
    TempDir() {
        // The pattern is a mutable string because mkdtemp writes the suffix into the buffer in
        // place.
        std::string pattern = (fs::temp_directory_path() / "tulm-file-XXXXXX").string();
        path_ = mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    fs::path operator/(const char* name) const { return path_ / name; }

private:
    fs::path path_;
};

TEST(FileBackend, ReadsWritesLengthAndEnd) {
    TempDir dir;
    auto backend = FileBackend::open(dir / "data.db");
    ASSERT_TRUE(backend) << backend.error().to_string();
    auto& b = **backend;
    EXPECT_EQ(b.len().value(), 0u);
    const std::vector<uint8_t> bytes(10000, 0x3C);
    ASSERT_TRUE(b.write(100, bytes));
    // Writing 10000 bytes at offset 100 grows the file to 10100, with bytes 0 to 99 never written.
    EXPECT_EQ(b.len().value(), 10100u);
    auto back = b.read_vec(100, bytes.size());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bytes);
    // For zero bytes the read loop's condition is false at once, so no read_at call is made.
    EXPECT_EQ(b.read_vec(5, 0).value().size(), 0u);
    ASSERT_TRUE(b.sync_data(false));
    // The shrink to 50 goes through set_len, which shrinks the map before the file.
    ASSERT_TRUE(b.set_len(50));
    EXPECT_EQ(b.len().value(), 50u);

    // A read past the end ends with an error instead of retrying forever.
    auto past = b.read_vec(40, 20);
    // Bytes 40 to 49 exist but 50 to 59 do not. read_at returns 0 after 10 bytes, and read reports
    // UnexpectedEof rather than looping.
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().kind, IoError::Kind::UnexpectedEof);
    EXPECT_FALSE(b.read_vec(1000, 1));
}

TEST(FileBackend, GatheredWritesLandBackToBack) {
    TempDir dir;
    auto backend = FileBackend::open(dir / "gather.db");
    ASSERT_TRUE(backend);
    // More parts than one system call takes, some of them empty.
    std::vector<std::vector<uint8_t>> buffers;
    std::vector<uint8_t> expected;
    // Every seventh part (i % 7 == 0) is empty and the others hold 1 to 13 bytes of their index's
    // low byte; for example, i = 8 gives 9 bytes of 0x08. With 2500 parts, write_gathered must
    // skip the empty ones and split the rest across calls of at most max_gather parts.
    for (int i = 0; i < 2500; ++i) {
        buffers.emplace_back(static_cast<size_t>(i % 7 == 0 ? 0 : 1 + i % 13), static_cast<uint8_t>(i));
        expected.insert(expected.end(), buffers.back().begin(), buffers.back().end());
    }
    std::vector<std::span<const uint8_t>> parts(buffers.begin(), buffers.end());
    // The nonzero offset checks that each call advances the offset by the bytes it wrote.
    ASSERT_TRUE((*backend)->write_gathered(3, parts));
    EXPECT_EQ((*backend)->read_vec(3, expected.size()).value(), expected);
}

TEST(FileBackend, SecondOpenInTheSameProcessFails) {
    TempDir dir;
    auto first = FileBackend::open(dir / "one.db");
    ASSERT_TRUE(first);
    ASSERT_TRUE((*first)->write(0, std::vector<uint8_t>{1, 2, 3}));
    auto second = FileBackend::open(dir / "one.db");
    ASSERT_FALSE(second);
    // This process's first backend holds the lock, so try_lock_exclusive reports it held elsewhere
    // and create maps that to DatabaseAlreadyOpen.
    EXPECT_EQ(second.error().to_string(), "Database already open. Cannot acquire lock.");
    EXPECT_EQ((*first)->read_vec(0, 3).value(), (std::vector<uint8_t>{1, 2, 3}));  // untouched
    // Destroying the first backend releases its lock, so a third open succeeds.
    first->reset();
    EXPECT_TRUE(FileBackend::open(dir / "one.db"));
}

TEST(FileBackend, SecondOpenFromAChildProcessFails) {
    TempDir dir;
    const fs::path path = dir / "shared.db";
    auto first = FileBackend::open(path);
    ASSERT_TRUE(first);
    // The child's exit code tells the parent the outcome: 0 for DatabaseAlreadyOpen, 1 for an open
    // that succeeded, 2 for any other error. _exit skips the exit handlers the child copied.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto other = FileBackend::open(path);
        int code = other ? 1 : (other.error().kind() == DatabaseError::Kind::DatabaseAlreadyOpen ? 0 : 2);
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FileBackend, OpenFailureIsAnIoError) {
    TempDir dir;
    // The parent folder does not exist, so creating the file fails and open wraps the errno as
    // Storage(Io).
    auto r = FileBackend::open(dir / "missing-folder" / "x.db");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "I/O error: No such file or directory (os error 2)");
}

TEST(FileBackend, DatabaseOnARealFile) {
    TempDir dir;
    const fs::path path = dir / "real.db";
    PageNumber page;
    {
        // The scope destroys this PageManager before the reopen, releasing the file's lock.
        auto pm = PageManager::create(std::move(*FileBackend::open(path)), DatabaseOptions{4096, std::nullopt, 1 << 20, 1 << 20, true});
        ASSERT_TRUE(pm);
        ASSERT_TRUE((*pm)->begin_writable());
        auto p = (*pm)->allocate(4096);
        ASSERT_TRUE(p);
        p->memory_mut()[7] = 0xE7;
        page = p->get_page_number();
        p = std::unexpected(StorageError::previous_io());
        ASSERT_TRUE((*pm)->commit(TreeRoot{page, 1, 1}, std::nullopt, std::nullopt, TransactionId(1), false, true));
    }
    EXPECT_EQ(fs::file_size(path), 1589248u);
    auto pm = PageManager::create(std::move(*FileBackend::open(path)), DatabaseOptions{4096, std::nullopt, 1 << 20, 1 << 20, false});
    ASSERT_TRUE(pm);
    EXPECT_FALSE((*pm)->closed_uncleanly());
    // The byte written before the commit is read back from the file after the reopen.
    EXPECT_EQ((*pm)->get_page(page)->memory()[7], 0xE7);
}

// Committed pages read for a snapshot (`Clean`) are views of the file's map
// on a real file, and copies on any other backend or for the writer. A view
// keeps its bytes while the file grows and while later pages are written.
TEST(FileBackend, CleanReadsOfARealFileAreViewsOfItsMap) {
    TempDir dir;
    const DatabaseOptions options{4096, uint64_t{4096} * 64, 1 << 20, 1 << 20, true};
    auto pm = PageManager::create(std::move(*FileBackend::open(dir / "mapped.db")), options);
    ASSERT_TRUE(pm);
    ASSERT_TRUE((*pm)->begin_writable());
    PageNumber first;
    {
        auto p = (*pm)->allocate(4096);
        ASSERT_TRUE(p);
        std::fill(p->memory_mut().begin(), p->memory_mut().end(), 0x5A);
        first = p->get_page_number();
    }
    ASSERT_TRUE((*pm)->commit(TreeRoot{first, 1, 1}, std::nullopt, std::nullopt, TransactionId(1), false, true));

    // A Clean read of a committed page on a FileBackend is served from mapped().
    auto view = (*pm)->get_page_with_hint(first, PageHint::Clean);
    ASSERT_TRUE(view);
    EXPECT_TRUE(view->buffer().is_view());
    EXPECT_EQ(view->memory()[100], 0x5A);
    auto copy = (*pm)->get_page(first);
    ASSERT_TRUE(copy);
    EXPECT_FALSE(copy->buffer().is_view());

    // Growth: far more pages than the first regions hold, written and committed.
    const uint64_t before = (*pm)->layout().len();
    // 300 pages of 4096 bytes far exceed the 64-page regions, so the file and its map grow. The
    // earlier view must still read 0x5A afterwards.
    for (int i = 0; i < 300; ++i) {
        auto p = (*pm)->allocate(4096);
        ASSERT_TRUE(p);
        std::fill(p->memory_mut().begin(), p->memory_mut().end(), 0xC3);
    }
    ASSERT_TRUE((*pm)->commit(TreeRoot{first, 1, 1}, std::nullopt, std::nullopt, TransactionId(2), false, true));
    EXPECT_GT((*pm)->layout().len(), before);
    EXPECT_TRUE(std::all_of(view->memory().begin(), view->memory().end(), [](uint8_t b) { return b == 0x5A; }));

    // These options are the same, but InMemoryBackend has no map, so a Clean read copies.
    auto in_memory = PageManager::create(std::make_unique<InMemoryBackend>(), options);
    ASSERT_TRUE(in_memory);
    ASSERT_TRUE((*in_memory)->begin_writable());
    PageNumber page;
    {
        auto p = (*in_memory)->allocate(4096);
        ASSERT_TRUE(p);
        page = p->get_page_number();
    }
    ASSERT_TRUE((*in_memory)->commit(TreeRoot{page, 1, 1}, std::nullopt, std::nullopt, TransactionId(1), false, true));
    auto read = (*in_memory)->get_page_with_hint(page, PageHint::Clean);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->buffer().is_view());
}

}  // namespace
}  // namespace tulm
