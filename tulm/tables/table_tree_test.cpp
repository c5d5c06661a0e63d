// Table definitions (byte form, checks) and table trees (open or create,
// staged roots, delete, flush, verify).
#include "tulm/tables/table_tree.hpp"

#include <gtest/gtest.h>

#include <set>

#include "tulm/base/transaction_guard.hpp"
#include "tulm/btree/btree_walks.hpp"
#include "tulm/testing/page_store_access.hpp"
#include "tulm/testing/in_memory_backend.hpp"

namespace tulm {
namespace {

using Blob = std::vector<uint8_t>;

// Reads two hex digits at a time and skips spaces before each pair, so "03 00" gives the bytes
// 0x03 and 0x00. The loop condition drops a lone trailing digit.
Blob hex(std::string_view h) {
    Blob out;
    for (size_t i = 0; i + 1 < h.size(); i += 2) {
        while (h[i] == ' ') ++i;
        out.push_back(static_cast<uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Joins the pieces in order into one buffer.
Blob cat(std::initializer_list<Blob> parts) {
    Blob out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The string's bytes, with no terminator.
Blob text(std::string_view s) { return Blob(s.begin(), s.end()); }

// Text keys and byte-string values, the types most tests open their tables with.
const TableTypes TEXT_BYTES = TableTypes::of<std::string_view, Bytes>();

TEST(StoredTableDefinition, ByteForm) {
    // A new table of text keys and byte-string values: 75 bytes.
    auto def = StoredTableDefinition::make(TableKind::Normal, std::nullopt, 0, TEXT_BYTES.key, TEXT_BYTES.value);
    // The pieces follow to_bytes' offsets: kind byte, length, root flag, 32 root bytes, the two
    // width flag and field pairs, the two alignments with the key-name length, then each type
    // name.
    const Blob expected = cat({hex("03 0000000000000000 00"), Blob(32, 0), hex("00 00000000 00 00000000"),
                               hex("01000000 01000000 05000000"), hex("01"), text("&str"), hex("01"), text("&[u8]")});
    EXPECT_EQ(def.to_bytes(), expected);
    // 64 fixed bytes plus 11 bytes of type names.
    EXPECT_EQ(expected.size(), 75u);

    // "next_savepoint_id": a present key width of 0, a value width of 8.
    const TableTypes next = next_savepoint_id_types();
    auto ids = StoredTableDefinition::make(TableKind::Normal, std::nullopt, 0, next.key, next.value);
    const Blob bytes = ids.to_bytes();
    // Bytes 42 to 51 hold the key width pair and then the value width pair; a width of 0 is still
    // present, so its flag is set.
    EXPECT_EQ(Blob(bytes.begin() + 42, bytes.begin() + 52), hex("01 00000000 01 08000000"));

    // Reading and writing again gives the same bytes, roots and kinds included.
    auto with_root = StoredTableDefinition::make(TableKind::Multimap, TreeRoot{PageNumber{3, 17, 2}, 0xABCDEF, 42},
                                                 42, TypeDescriptor::of<SavepointId>(), serialized_savepoint_type());
    // Covers no root, a present zero width, a root and the multimap kind, each of which has its
    // own flag or byte in the encoding.
    for (const auto& d : {def, ids, with_root}) {
        auto back = StoredTableDefinition::from_bytes(d.to_bytes());
        ASSERT_TRUE(back);
        // The defaulted equality compares every field, type names included.
        EXPECT_EQ(*back, d);
        EXPECT_EQ(back->to_bytes(), d.to_bytes());
    }
}

TEST(StoredTableDefinition, DamagedBytesAreCorrupted) {
    const Blob good = StoredTableDefinition::make(TableKind::Normal, std::nullopt, 0, TEXT_BYTES.key,
                                                  TEXT_BYTES.value)
                          .to_bytes();
    struct Case {
        const char* what;
        std::function<void(Blob&)> damage;
    };
    // Each case damages a fresh copy of a valid definition. 63 bytes is one short of the fixed
    // part, and kinds other than 3 and 4 are refused. Writing 200 into the key-name length exceeds
    // what follows the fixed part, and cutting after the key name leaves no value name. The last
    // two alter bytes of the key name, which TypeName::from_bytes refuses.
    const Case cases[] = {
        {"too short", [](Blob& b) { b.resize(63); }},
        {"empty", [](Blob& b) { b.clear(); }},
        {"old kind 1", [](Blob& b) { b[0] = 1; }},
        {"old kind 2", [](Blob& b) { b[0] = 2; }},
        {"unknown kind", [](Blob& b) { b[0] = 9; }},
        {"key name longer than the value", [](Blob& b) { b[60] = 200; }},
        {"no value type name", [](Blob& b) { b.resize(64 + 5); }},
        {"unknown classification", [](Blob& b) { b[64] = 7; }},
        {"name not UTF-8", [](Blob& b) { b[65] = 0xFF; }},
    };
    for (const auto& c : cases) {
        Blob b = good;
        c.damage(b);
        auto r = StoredTableDefinition::from_bytes(b);
        ASSERT_FALSE(r) << c.what;
        // Every kind of damage must come back as Corrupted rather than as another error kind.
        EXPECT_TRUE(r.error().is(StorageError::Kind::Corrupted)) << c.what;
    }
}

TEST(StoredTableDefinition, ChecksAgainstTheOpeningTypes) {
    auto stored = [](TableKind kind, TypeDescriptor key, TypeDescriptor value) {
        return StoredTableDefinition::make(kind, std::nullopt, 0, key, value);
    };
    const TypeDescriptor hash{32, 1, TypeName::user_defined("pellix_blobs::Hash")};
    const TypeDescriptor tag{std::nullopt, 1, TypeName::user_defined("Tag")};
    const TypeDescriptor hash_and_format{33, 1, TypeName::user_defined("pellix_blobs::HashAndFormat")};
    const TypeDescriptor hash_and_format_var{std::nullopt, 1, TypeName::user_defined("pellix_blobs::HashAndFormat")};
    // Same display text as TEXT_BYTES' key but classified as user-defined, so the case shows that
    // classification is compared.
    const TypeDescriptor user_str{std::nullopt, 1, TypeName::user_defined("&str")};
    auto aligned = stored(TableKind::Normal, TEXT_BYTES.key, TEXT_BYTES.value);
    // An alignment other than 1 fails check_match before any type comparison.
    aligned.value_alignment = 4;
    // A stored width of 4 for the value type that next_savepoint_id_types gives a width of 8.
    auto narrow_ids = stored(TableKind::Normal, TypeDescriptor::of<Unit>(), TypeDescriptor{4, 1, TypeName::internal("tulm::SavepointId")});
    const TableTypes state = allocator_state_types();
    // The allocator state key's name, classified as user-defined rather than internal.
    auto user_state = stored(TableKind::Normal, TypeDescriptor{5, 1, TypeName::user_defined("tulm::AllocatorStateKey")},
                             state.value);

    struct Case {
        const char* what;
        StoredTableDefinition definition;
        TableKind requested;
        TypeDescriptor key;
        TypeDescriptor value;
        std::string display;
    };
    const Case cases[] = {
        {"multimap opened as normal", stored(TableKind::Multimap, tag, hash_and_format), TableKind::Normal, tag,
         hash_and_format, "t is a multimap table"},
        {"normal opened as multimap", stored(TableKind::Normal, tag, hash_and_format), TableKind::Multimap, tag,
         hash_and_format, "t is not a multimap table"},
        {"stored alignment", aligned, TableKind::Normal, TEXT_BYTES.key, TEXT_BYTES.value,
         "Current definition of &[u8] does not match stored definition (width=None, alignment=4)"},
        {"stored names are named", stored(TableKind::Normal, tag, hash_and_format), TableKind::Normal,
         TEXT_BYTES.key, hash_and_format, "t is of type Table<Tag, pellix_blobs::HashAndFormat>"},
        {"classification differs", stored(TableKind::Normal, TEXT_BYTES.key, TEXT_BYTES.value), TableKind::Normal,
         user_str, TEXT_BYTES.value, "t is of type Table<&str, &[u8]>"},
        {"fixed value width differs", stored(TableKind::Normal, tag, hash_and_format), TableKind::Normal, tag,
         hash_and_format_var,
         "Current definition of pellix_blobs::HashAndFormat does not match stored definition (width=Some(33), "
         "alignment=1)"},
        {"system table value width", narrow_ids, TableKind::Normal, TypeDescriptor::of<Unit>(),
         TypeDescriptor::of<SavepointId>(),
         "Current definition of tulm::SavepointId does not match stored definition (width=Some(4), alignment=1)"},
        {"system table classification", user_state, TableKind::Normal, state.key, state.value,
         "t is of type Table<tulm::AllocatorStateKey, &[u8]>"},
    };
    for (const auto& c : cases) {
        // Every case must fail, and its error's display text must match exactly.
        auto r = c.definition.check_types(c.requested, "t", c.key, c.value);
        ASSERT_FALSE(r) << c.what;
        EXPECT_EQ(r.error().to_string(), c.display) << c.what;
    }
    // Identical stored and requested types pass, a fixed 32-byte key included.
    EXPECT_TRUE(stored(TableKind::Normal, hash, TEXT_BYTES.value).check_types(TableKind::Normal, "t", hash, TEXT_BYTES.value));
    // check_match ignores widths, so the narrow definition passes it here while check_types
    // refuses it above.
    EXPECT_TRUE(narrow_ids.check_match(TableKind::Normal, "t"));
}

// A table tree on an in-memory file with 512-byte pages.
struct TreeFixture {
    TreeFixture() {
        auto created = PageManager::create(std::make_unique<InMemoryBackend>(), DatabaseOptions{512, 512 * 256, 1 << 20, 1 << 20, true});
        EXPECT_TRUE(created);
        mem = std::move(*created);
        EXPECT_TRUE(mem->begin_writable());
    }

    // Commits the tree's current state as the user root.
    void commit(TableTreeWriter& tree) {
        // Staged roots are written into their definitions first, so finalising the table tree
        // afterwards covers those writes.
        ASSERT_TRUE(tree.flush_table_root_updates());
        auto root = tree.finalize_dirty_checksums();
        ASSERT_TRUE(root);
        ASSERT_TRUE(mem->commit(*root, std::nullopt, std::nullopt, TransactionId(++id), false, false));
        // Pages listed by delete_table are freed only once the commit has succeeded, and the list
        // is then emptied for the next transaction.
        for (PageNumber p : freed->pages) ASSERT_TRUE(mem->free(p));
        freed->pages.clear();
    }

    // Fills a table through its own tree writer and stages its root.
    void fill(TableTreeWriter& tree, std::string_view name, int entries) {
        auto def = tree.get_or_create_table(name, TableKind::Normal, TEXT_BYTES);
        ASSERT_TRUE(def) << def.error().to_string();
        // The table gets its own writer, starting from the root get_or_create_table returned,
        // which is none for a new table.
        BtreeWriter table(def->root, tree_format(TEXT_BYTES), mem, guard, freed);
        for (int i = 0; i < entries; ++i) {
            // Keys are the table name plus a counter, so each is distinct; 60-byte values make a
            // few hundred entries span many 512-byte pages.
            const std::string k = std::string(name) + std::to_string(i);
            ASSERT_TRUE(table.insert(as_bytes(k), as_bytes(std::string(60, 'v'))));
        }
        tree.stage_update_table_root(name, table.get_root(), table.len());
    }

    std::shared_ptr<PageManager> mem;
    std::shared_ptr<TransactionGuard> guard = TransactionGuard::fake();
    std::shared_ptr<FreedPageList> freed = std::make_shared<FreedPageList>();
    uint64_t id = 0;
};

TEST(TableTreeWriter, OpensCreatesAndSeesStagedRoots) {
    TreeFixture f;
    TableTreeWriter tree(std::nullopt, f.guard, f.mem, f.freed);
    // An empty tree creates every table it is asked for; the empty name is a
    // name like any other.
    for (std::string_view name : {"media_catalog", "", "folder_stats"}) {
        // The empty name is stored and read back like any other key.
        auto def = tree.get_or_create_table(name, TableKind::Normal, TEXT_BYTES);
        ASSERT_TRUE(def) << def.error().to_string();
        EXPECT_FALSE(def->root.has_value());
        EXPECT_EQ(def->length, 0u);
    }
    f.fill(tree, "media_catalog", 50);
    // Before any flush, the lookup already reports the staged length and root.
    auto staged = tree.get_table("media_catalog", TableKind::Normal, TEXT_BYTES);
    ASSERT_TRUE(staged && *staged);
    EXPECT_EQ((*staged)->length, 50u);
    ASSERT_TRUE((*staged)->root.has_value());

    // Another opening type is refused before anything changes.
    auto wrong = tree.get_or_create_table("media_catalog", TableKind::Normal, TableTypes::of<Bytes, Bytes>());
    ASSERT_FALSE(wrong);
    EXPECT_TRUE(wrong.error().is(TableError::Kind::TableTypeMismatch));

    f.commit(tree);
    // Runs after the commit's flush has emptied the staged map, as verify_checksums requires.
    auto ok = tree.verify_checksums();
    ASSERT_TRUE(ok);
    EXPECT_TRUE(*ok);
    // After the flush the stored definition holds the final root.
    auto view = TableTree::make(f.mem->get_data_root(), PageHint::Normal, f.guard, f.mem);
    ASSERT_TRUE(view);
    auto stored = view->get_table("media_catalog", TableKind::Normal, TEXT_BYTES);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->length, 50u);
    // The flush finalised the table's checksum, so no deferred marker reaches the stored root.
    EXPECT_NE((*stored)->root->checksum, DEFERRED_CHECKSUM);
}

TEST(TableTreeWriter, FlushOfAnUnchangedRootWritesNothing) {
    TreeFixture f;
    TableTreeWriter tree(std::nullopt, f.guard, f.mem, f.freed);
    f.fill(tree, "a", 20);
    f.commit(tree);
    auto def = tree.get_table("a", TableKind::Normal, TEXT_BYTES);
    ASSERT_TRUE(def && *def);
    const auto before = tree.tree().get_root();
    // Stages exactly the committed root and length.
    tree.stage_update_table_root("a", (*def)->root, (*def)->length);
    ASSERT_TRUE(tree.flush_table_root_updates());
    // The flush skipped the equal root: the table tree keeps its root and no page is left
    // uncommitted.
    EXPECT_EQ(tree.tree().get_root(), before);
    EXPECT_EQ(f.mem->uncommitted_count(), 0u);
}

TEST(TableTreeWriter, DeleteListsEveryPageOnce) {
    TreeFixture f;
    TableTreeWriter tree(std::nullopt, f.guard, f.mem, f.freed);
    f.fill(tree, "big", 300);
    f.fill(tree, "small", 3);
    f.commit(tree);

    // A missing name returns false and lists no pages.
    auto missing = tree.delete_table("absent", TableKind::Normal);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    EXPECT_TRUE(f.freed->pages.empty());

    auto def = tree.get_table("big", TableKind::Normal, TEXT_BYTES);
    ASSERT_TRUE(def && *def);
    std::set<PageNumber> pages;
    // Collects the pages of "big" on its own, to compare with the list delete_table builds.
    ASSERT_TRUE(visit_all_pages(*f.mem, (*def)->root, tree_format(TEXT_BYTES), false, [&](const PageTrail& t) -> Result<void> {
        pages.insert(t.back());
        return {};
    }));
    // 300 entries of 60-byte values on 512-byte pages need more than ten pages.
    EXPECT_GT(pages.size(), 10u);

    // A staged entry for the table, so the test can show that deletion drops it.
    tree.stage_update_table_root("big", (*def)->root, (*def)->length);
    auto deleted = tree.delete_table("big", TableKind::Normal);
    ASSERT_TRUE(deleted);
    EXPECT_TRUE(*deleted);
    EXPECT_FALSE(tree.has_pending_table_updates());
    // The table tree's own replaced page may join the list too.
    std::multiset<PageNumber> listed(f.freed->pages.begin(), f.freed->pages.end());
    // Each of the table's pages appears exactly once; the multiset keeps the duplicates a set
    // would hide.
    for (PageNumber p : pages) EXPECT_EQ(listed.count(p), 1u) << p.to_string();
    auto gone = tree.get_table("big", TableKind::Normal, TEXT_BYTES);
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    // This commit frees the listed pages, and the verification after it must still pass.
    f.commit(tree);
    auto ok = tree.verify_checksums();
    ASSERT_TRUE(ok && *ok);
}

TEST(TableTreeWriter, VerifyFindsADamagedTablePage) {
    TreeFixture f;
    TableTreeWriter tree(std::nullopt, f.guard, f.mem, f.freed);
    f.fill(tree, "a", 200);
    f.commit(tree);
    auto def = tree.get_table("a", TableKind::Normal, TEXT_BYTES);
    ASSERT_TRUE(def && *def);
    // Holds the last page the walk visits.
    PageNumber deepest;
    ASSERT_TRUE(visit_all_pages(*f.mem, (*def)->root, tree_format(TEXT_BYTES), false, [&](const PageTrail& t) -> Result<void> {
        deepest = t.back();
        return {};
    }));
    // A byte of the last leaf changes behind the tree's back, as on a disk.
    const auto range_start = deepest.file_offset(f.mem->layout().full_region_layout().len(),
                                                 f.mem->layout().full_region_layout().data_section_start(), 512);
    auto page = PageManagerTestAccess::storage(*f.mem).write(range_start, 512, false);
    ASSERT_TRUE(page);
    // Flips one bit of the page's stored bytes, so its checksum no longer matches.
    page->mem_mut()[20] ^= 0x40;
    page = std::unexpected(StorageError::previous_io());  // checks the page back in
    auto ok = tree.verify_checksums();
    ASSERT_TRUE(ok);
    // The call itself succeeds but reports false for the damaged page.
    EXPECT_FALSE(*ok);
}

}  // namespace
}  // namespace tulm
