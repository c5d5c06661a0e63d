// Test support for whole-database tests: a database on the simulated disk, a
// model of the committed tables, comparisons of the two, a check that no page
// is leaked or freed twice, and a forger of persistent savepoints (which this
// system only ever finds in files). Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tulm/db.hpp"
#include "tulm/write_core.hpp"
#include "tulm/base/endian.hpp"
#include "tulm/btree/multimap_table.hpp"
#include "tulm/btree/btree_walks.hpp"
#include "tulm/testing/fault_injection_backend.hpp"
#include "tulm/testing/in_memory_backend.hpp"
#include "tulm/tables/table_tree.hpp"

namespace tulm::testing {

using Text = std::string_view;
using TextTable = TableDefinition<Text, Bytes>;
// Committed contents: table name -> key -> value.
using Model = std::map<std::string, std::map<std::string, std::string>>;

inline Bytes B(std::string_view s) { return as_bytes(s); }
inline std::string S(Bytes b) { return std::string(as_text(b)); }

// Scales randomized tests for soak runs (TULM_TEST_SCALE=10 runs ten times
// as long).
inline int test_scale() {
    const char* s = std::getenv("TULM_TEST_SCALE");
    return s ? std::max(1, std::atoi(s)) : 1;
}

// Small pages and regions: trees get deep and files span several regions
// with little data; a small cache makes reads go to the disk.
inline DatabaseBuilder small_builder() {
    DatabaseBuilder b;
    b.set_page_size(512).set_region_size(512 * 128).set_cache_size(64 * 1024);
    return b;
}

template <class T>
std::map<std::string, std::string> contents_of(const T& table) {
    std::map<std::string, std::string> out;
    auto range = table.iter();
    EXPECT_TRUE(range.has_value());
    if (!range) return out;
    for (auto& item : *range) {
        EXPECT_TRUE(item.has_value()) << item.error().to_string();
        if (!item) break;
        out.emplace(S(item->key_bytes()), S(item->value_bytes()));
    }
    return out;
}

// Whether a read transaction of `db` shows exactly the model (tables in
// `names` that the model lacks must not exist).
inline ::testing::AssertionResult matches(const Database& db, const Model& model,
                                          const std::set<std::string>& names) {
    auto r = db.begin_read();
    if (!r) return ::testing::AssertionFailure() << "begin_read: " << r.error().to_string();
    for (const auto& name : names) {
        auto t = r->open_table(TextTable(name));
        auto expected = model.find(name);
        if (expected == model.end()) {
            if (t) return ::testing::AssertionFailure() << "table " << name << " exists but was never committed";
            if (!t.error().is(TableError::Kind::TableDoesNotExist)) {
                return ::testing::AssertionFailure() << "open " << name << ": " << t.error().to_string();
            }
            continue;
        }
        if (!t) return ::testing::AssertionFailure() << "open " << name << ": " << t.error().to_string();
        if (t->len() != expected->second.size()) {
            return ::testing::AssertionFailure() << name << " has " << t->len() << " entries, expected "
                                                 << expected->second.size();
        }
        auto got = contents_of(*t);
        if (got != expected->second) {
            for (const auto& [k, v] : expected->second) {
                auto it = got.find(k);
                if (it == got.end()) return ::testing::AssertionFailure() << name << " lacks key " << k;
                if (it->second != v) return ::testing::AssertionFailure() << name << " key " << k << " differs";
            }
            return ::testing::AssertionFailure() << name << " holds keys that were never committed";
        }
    }
    return ::testing::AssertionSuccess();
}

// Data pages in use, at page granularity, without the region tracker page.
inline std::set<std::pair<uint32_t, uint32_t>> pages_in_use(const PageManager& mem) {
    const Allocators a = mem.allocators();
    const PageNumber tracker = mem.header().region_tracker;
    std::set<std::pair<uint32_t, uint32_t>> out;
    for (uint32_t r = 0; r < a.region_allocators.size(); ++r) {
        const auto& region = a.region_allocators[r];
        for (uint32_t i = 0; i < region.len(); ++i) {
            const bool in_tracker = r == tracker.region && i >= tracker.page_index &&
                                    i < tracker.page_index + (1u << tracker.page_order);
            if (!in_tracker && !region.is_free_block(i, 0)) out.emplace(r, i);
        }
    }
    return out;
}

// Reopens a copy of `image` with a full repair, which rebuilds the allocator
// state from the pages the last durable commit reaches: a page that `live`
// holds beyond those is leaked, one it lacks was freed while still in use.
inline ::testing::AssertionResult no_leaks(const PageManager& live, std::vector<uint8_t> image,
                                           const DatabaseBuilder& builder) {
    auto repaired = builder.create_with_backend(std::make_unique<InMemoryBackend>(std::move(image)), false);
    if (!repaired) return ::testing::AssertionFailure() << "reopen: " << repaired.error().to_string();
    const auto expected = pages_in_use(*DatabaseInternals::page_manager(*repaired));
    const auto got = pages_in_use(live);
    if (expected == got) return ::testing::AssertionSuccess();
    auto failure = ::testing::AssertionFailure();
    int shown = 0;
    for (auto p : got) {
        if (!expected.count(p) && shown++ < 8) failure << " leaked r" << p.first << "." << p.second;
    }
    for (auto p : expected) {
        if (!got.count(p) && shown++ < 16) failure << " free-but-reachable r" << p.first << "." << p.second;
    }
    return failure;
}

// A stored savepoint as the file format holds it, without region states.
inline std::vector<uint8_t> savepoint_bytes(SavepointId id, TransactionId transaction) {
    std::vector<uint8_t> out(124, 0);
    out[0] = SerializedSavepoint::VERSION;
    store_le64(out.data() + 1, id.value);
    store_le64(out.data() + 9, transaction.value);
    return out;
}

// Writes persistent savepoints into a cleanly closed database image the way
// an engine that creates them would: one commit that adds them to
// "persistent_savepoints" and sets "next_savepoint_id".
inline std::vector<uint8_t> forge_savepoints(std::vector<uint8_t> image, uint32_t page_size,
                                             const std::vector<SavepointId>& ids, TransactionId pinned,
                                             SavepointId next_id) {
    auto disk = SimulatedDisk::create(std::move(image));
    {
        auto created = PageManager::create(disk->backend(), DatabaseOptions{page_size, std::nullopt, 1 << 20, 1 << 20, false});
        EXPECT_TRUE(created) << created.error().to_string();
        if (!created) return {};
        std::shared_ptr<PageManager> mem = std::move(*created);
        EXPECT_FALSE(mem->needs_recovery());
        EXPECT_TRUE(mem->begin_writable());
        auto latest = mem->get_last_committed_transaction_id();
        auto guard = TransactionGuard::fake();
        auto freed = std::make_shared<FreedPageList>();
        TableTreeWriter system(mem->get_system_root(), guard, mem, freed);
        auto add_table = [&](std::string_view name, const TableTypes& types,
                             const std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>& entries) {
            auto def = system.get_or_create_table(name, TableKind::Normal, types);
            EXPECT_TRUE(def) << def.error().to_string();
            BtreeWriter tree(def->root, tree_format(types), mem, guard, freed);
            for (const auto& [k, v] : entries) EXPECT_TRUE(tree.insert(k, v));
            system.stage_update_table_root(name, tree.get_root(), tree.len());
        };
        std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> savepoints;
        for (SavepointId id : ids) {
            auto key = TypeTraits<SavepointId>::to_bytes(id);
            savepoints.emplace_back(std::vector<uint8_t>(key.begin(), key.end()), savepoint_bytes(id, pinned));
        }
        add_table(PERSISTENT_SAVEPOINTS_TABLE, persistent_savepoints_types(), savepoints);
        auto next = TypeTraits<SavepointId>::to_bytes(next_id);
        add_table(NEXT_SAVEPOINT_ID_TABLE, next_savepoint_id_types(),
                  {{{}, std::vector<uint8_t>(next.begin(), next.end())}});
        EXPECT_TRUE(system.flush_table_root_updates());
        auto root = system.finalize_dirty_checksums();
        EXPECT_TRUE(root);
        EXPECT_TRUE(mem->commit(mem->get_data_root(), *root, mem->get_freed_root(), latest->next(), false, true));
        // Nothing reads the commit before: the pages it alone used go back.
        for (PageNumber p : freed->pages) EXPECT_TRUE(mem->free(p));
    }
    return disk->current_image();
}

// Adds a multimap table (text keys, 8-byte values) to a cleanly closed
// image, as an engine that writes them would: key "inline" keeps its values
// in the leaf, keys "sub0".."sub2" in value subtrees of `values` values each.
inline std::vector<uint8_t> forge_multimap_table(std::vector<uint8_t> image, uint32_t page_size, std::string name,
                                                 uint64_t values) {
    auto disk = SimulatedDisk::create(std::move(image));
    {
        auto created = PageManager::create(disk->backend(), DatabaseOptions{page_size, std::nullopt, 1 << 20, 1 << 20, false});
        EXPECT_TRUE(created) << created.error().to_string();
        if (!created) return {};
        std::shared_ptr<PageManager> mem = std::move(*created);
        EXPECT_TRUE(mem->begin_writable());
        auto latest = mem->get_last_committed_transaction_id();
        auto guard = TransactionGuard::fake();
        auto freed = std::make_shared<FreedPageList>();
        TableTreeWriter user(mem->get_data_root(), guard, mem, freed);
        const TableTypes types{TypeDescriptor::of<std::string_view>(), TypeDescriptor{8, 1, TypeName::internal("u64")},
                               KeyOrder::Bytes};
        auto def = user.get_or_create_table(name, TableKind::Multimap, types);
        EXPECT_TRUE(def) << def.error().to_string();
        BtreeWriter table(std::nullopt, multimap_tree_format(std::nullopt), mem, guard, freed);
        std::vector<uint8_t> inline_values = {VALUE_COLLECTION_INLINE, 0, 0, 0, 0, 0, 0, 0, 0};
        EXPECT_TRUE(table.insert(as_bytes("inline"), inline_values));
        for (int s = 0; s < 3; ++s) {
            BtreeWriter subtree(std::nullopt, value_subtree_format(8), mem, guard, freed);
            for (uint64_t v = 0; v < values; ++v) {
                uint8_t key[8];
                store_le64(key, v * 3 + s);
                EXPECT_TRUE(subtree.insert(Bytes(key, 8), Bytes{}));
            }
            std::vector<uint8_t> collection(SUBTREE_COLLECTION_LEN);
            collection[0] = VALUE_COLLECTION_SUBTREE;
            subtree.get_root()->write_to(collection.data() + 1);
            EXPECT_TRUE(table.insert(as_bytes("sub" + std::to_string(s)), collection));
        }
        user.stage_update_table_root(name, table.get_root(), table.len());
        EXPECT_TRUE(user.flush_table_root_updates());
        auto root = user.finalize_dirty_checksums();
        EXPECT_TRUE(root);
        EXPECT_TRUE(mem->commit(*root, mem->get_system_root(), mem->get_freed_root(), latest->next(), false, true));
        for (PageNumber p : freed->pages) EXPECT_TRUE(mem->free(p));
    }
    return disk->current_image();
}

}  // namespace tulm::testing
