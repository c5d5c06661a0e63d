/*
 * Exercises the page manager end to end over an in-memory file. A fresh file is initialised, and
 * pages are allocated, written, read back and freed before commit. A root is then committed, the
 * manager is dropped, and the same bytes are reopened without initialisation to check that the
 * root, the transaction id and the page contents persisted. The shared-pointer wrapper is what
 * lets the second open see the first one's writes.
 */
#include "tulm/tree_store/page_store/page_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tulm/tree_store/page_store/in_memory_backend.hpp"

namespace tulm {
namespace {

// A backend whose bytes outlive the page manager that owns it, so a test can
// reopen the same "file".
class SharedMemoryBackend final : public StorageBackend {
public:
    // Every call forwards to the shared inner backend, so the page manager owning this wrapper
    // never owns the bytes themselves.
    explicit SharedMemoryBackend(std::shared_ptr<InMemoryBackend> inner) : inner_(std::move(inner)) {}
    std::string debug_string() const override { return inner_->debug_string(); }
    std::expected<uint64_t, IoError> len() const override { return inner_->len(); }
    std::expected<void, IoError> read(uint64_t o, std::span<uint8_t> out) const override {
        return inner_->read(o, out);
    }
    std::expected<void, IoError> set_len(uint64_t l) const override { return inner_->set_len(l); }
    std::expected<void, IoError> sync_data(bool e) const override { return inner_->sync_data(e); }
    std::expected<void, IoError> write(uint64_t o, std::span<const uint8_t> d) const override {
        return inner_->write(o, d);
    }

private:
    std::shared_ptr<InMemoryBackend> inner_;
};

// Opens with 4096-byte pages and the default cache and buffer sizes; a failed create is reported
// with its error text and yields null, which each test then asserts against.
std::shared_ptr<PageManager> open(std::shared_ptr<InMemoryBackend> file, bool allow_initialize = true) {
    auto pm = PageManager::create(std::make_unique<SharedMemoryBackend>(file), allow_initialize, 4096,
                                  std::nullopt, DEFAULT_READ_CACHE_BYTES, DEFAULT_WRITE_BUFFER_BYTES);
    EXPECT_TRUE(pm.has_value()) << (pm ? "" : pm.error().to_string());
    return pm ? *pm : nullptr;
}

TEST(PageManager, FreshFileAllocatesWritesReadsAndFrees) {
    auto file = std::make_shared<InMemoryBackend>();
    auto pm = open(file);
    ASSERT_TRUE(pm);
    ASSERT_TRUE(pm->begin_writable());

    PageNumber a, b;
    {
        auto page = pm->allocate(100);
        ASSERT_TRUE(page);
        a = page->get_page_number();
        EXPECT_EQ(page->memory().size(), 4096u);
        std::fill(page->memory_mut().begin(), page->memory_mut().end(), 0xA1);
    }
    {
        // 4097 bytes do not fit one 4096-byte page, so the allocation goes up to order 1, twice
        // the size: 8192 bytes.
        auto page = pm->allocate(4097);
        ASSERT_TRUE(page);
        b = page->get_page_number();
        EXPECT_EQ(b.page_order, 1);
        EXPECT_EQ(page->memory().size(), 8192u);
        page->memory_mut()[0] = 0xB2;
    }
    EXPECT_TRUE(pm->uncommitted(a));
    EXPECT_TRUE(pm->uncommitted(b));
    {
        auto page = pm->get_page(a);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->memory()[4095], 0xA1);
    }
    {
        auto page = pm->get_page_mut(b);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->memory()[0], 0xB2);
        page->memory_mut()[1] = 0xB3;
    }
    // Freeing an uncommitted page succeeds once; the second call returns false because b is no
    // longer uncommitted.
    EXPECT_TRUE(pm->free_if_uncommitted(b));
    EXPECT_FALSE(pm->uncommitted(b));
    EXPECT_FALSE(pm->free_if_uncommitted(b));

    TreeRoot root{a, 77, 1};
    ASSERT_TRUE(pm->commit(root, std::nullopt, std::nullopt, TransactionId(1), false, false));
    EXPECT_FALSE(pm->uncommitted(a));
    EXPECT_EQ(pm->get_data_root(), root);
    {
        auto page = pm->get_page_with_hint(a, PageHint::Clean);
        ASSERT_TRUE(page);
        EXPECT_EQ(page->memory()[0], 0xA1);
    }
    // Dropping the only reference closes the file cleanly, so the reopen below, which may not
    // initialise, must report that no repair is needed.
    pm.reset();  // clean close

    auto again = open(file, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->needs_repair().value(), false);
    EXPECT_EQ(again->get_data_root(), root);
    EXPECT_EQ(again->get_last_committed_transaction_id().value(), TransactionId(1));
    auto page = again->get_page(a);
    ASSERT_TRUE(page);
    // Byte 100 was filled with 0xA1 along with the rest of page a before the commit, so this
    // checks that the data survived the reopen.
    EXPECT_EQ(page->memory()[100], 0xA1);
}

}  // namespace
}  // namespace tulm
