// Fuzzes the page readers, checksums, lookups and changes of the B-tree on a
// page whose bytes come from the input, as a damaged file would give them.
//
// Input: byte 0 picks the tree format, byte 1 the query key's length, then
// the query key, then the page's bytes (zero-filled to a page). The page is
// the committed root of a tree in an in-memory database of one page; links
// in it lead to that page itself or to unwritten pages. Every operation must
// end with a value, absent, or an error, never a crash, a hang or a read
// outside a page.
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/panic.hpp"
#include "tulm/btree/btree_writer.hpp"
#include "tulm/testing/in_memory_backend.hpp"

namespace {

using namespace tulm;

constexpr uint32_t PAGE_SIZE = 512;

const TreeFormat FORMATS[] = {
    {std::nullopt, std::nullopt, KeyOrder::Bytes},
    {8, std::nullopt, KeyOrder::U64},
    {32, std::nullopt, KeyOrder::Bytes},
    {std::nullopt, 33, KeyOrder::Bytes},
    {16, std::nullopt, KeyOrder::FreedTableKey},
    {5, std::nullopt, KeyOrder::AllocatorStateKey},
    {0, 8, KeyOrder::Unit},
    {8, 8, KeyOrder::U64},
    {0, 0, KeyOrder::Unit},
};

struct Database {
    std::shared_ptr<PageManager> mem;
    PageNumber page;
};

Database& database() {
    static Database db = [] {
        auto pm = PageManager::create(std::make_unique<InMemoryBackend>(), DatabaseOptions{PAGE_SIZE, uint64_t{PAGE_SIZE} << 12, 1 << 20, 1 << 20, true});
        SLV_ASSERT(pm.has_value(), "fuzz database could not be created");
        SLV_ASSERT((*pm)->begin_writable().has_value(), "fuzz database is not writable");
        PageNumber page;
        {
            auto p = (*pm)->allocate(PAGE_SIZE);
            SLV_ASSERT(p.has_value(), "fuzz page could not be allocated");
            page = p->get_page_number();
        }
        SLV_ASSERT((*pm)->non_durable_commit(TreeRoot{page, 0, 1}, std::nullopt, std::nullopt,
                                             TransactionId(1))
                       .has_value(),
                   "fuzz database could not commit");
        return Database{*pm, page};
    }();
    return db;
}

void sweep_readers(Bytes page, const TreeFormat& f, Bytes key) {
    LeafReader leaf(page, f.key_width, f.value_width);
    const size_t n = std::min<size_t>(leaf.num_pairs(), 300);
    for (size_t i = 0; i <= n + 1; ++i) {
        (void)leaf.entry(i);
        (void)leaf.value_range(i);
        (void)leaf.value_start(i);
        (void)leaf.length_of_pairs(0, i);
    }
    (void)leaf.locate(key, f.key_order);
    (void)leaf.last_entry();
    BranchReader branch(page, f.key_width);
    const size_t k = std::min<size_t>(branch.num_keys(), 300);
    for (size_t i = 0; i <= k + 1; ++i) {
        (void)branch.key(i);
        (void)branch.child_page(i);
        (void)branch.child_checksum(i);
    }
    (void)branch.child_for_key(key, f.key_order);
    (void)leaf_checksum(page, PageNumber{}, f.key_width, f.value_width);
    (void)branch_checksum(page, PageNumber{}, f.key_width);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) {
        return 0;
    }
    const TreeFormat& format = FORMATS[data[0] % std::size(FORMATS)];
    size_t key_len = format.key_width ? *format.key_width : data[1] % 48;
    std::vector<uint8_t> key(key_len, 0);
    size_t at = 2;
    for (size_t i = 0; i < key_len && at < size; ++i) {
        key[i] = data[at++];
    }
    Database& db = database();
    {
        auto w = db.mem->get_page_mut(db.page);
        SLV_ASSERT(w.has_value(), "fuzz page is not writable");
        auto bytes = w->memory_mut();
        std::memset(bytes.data(), 0, bytes.size());
        std::memcpy(bytes.data(), data + at, std::min(size - at, bytes.size()));
    }
    {
        auto page = db.mem->get_page(db.page);
        SLV_ASSERT(page.has_value(), "fuzz page is not readable");
        sweep_readers(page->memory(), format, key);
    }

    const std::optional<TreeRoot> root = TreeRoot{db.page, 0, 1000};
    auto guard = nullptr;
    if (auto view = Btree::make(root, PageHint::Normal, guard, db.mem, format)) {
        if (auto got = view->get(key); got && *got) {
            (void)(*got)->bytes();
        }
        if (auto last = view->last(); last && *last) {
            (void)(*last)->first.bytes();
            (void)(*last)->second.bytes();
        }
    }

    // Changes copy the damaged page; what they build is thrown away.
    const size_t value_len = format.value_width.value_or(key_len + 3);
    const std::vector<uint8_t> value(value_len, 0x5A);
    for (int op = 0; op < 2; ++op) {
        BtreeWriter writer(root, format, db.mem, guard, std::make_shared<FreedPageList>());
        if (op == 0) {
            (void)writer.insert(key, value);
        } else {
            (void)writer.remove(key);
        }
        if (!writer.failure()) {
            if (auto got = writer.get(key); got && *got) {
                (void)(*got)->bytes();
            }
        }
    }
    db.mem->rollback_uncommitted_writes();
    return 0;
}
