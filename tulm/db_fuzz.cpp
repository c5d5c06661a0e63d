// Fuzz target: a database file made from the input is opened (with the quick
// path or a full repair when its header asks for recovery), every table of
// both table trees is walked, the tables are opened, changed and committed,
// and the database is closed. A damaged file must open with an error or
// repair; nothing may crash, hang or read outside its memory.
//
// Input: the file's length (u32 little-endian, at most 4 MiB), then pieces
// of it, each an offset (u32), a length (u16) and that many bytes; the rest
// of the file is zeros (real files are mostly zeros, which keeps the seeds
// small). Pages are 512 bytes.
// The seeds in fuzz_corpus/db are small real files; they are written by the
// test DbFuzzSeeds.Write (with TULM_WRITE_FUZZ_SEEDS set to a folder).
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tulm/db.hpp"
#include "tulm/btree/btree_iters.hpp"
#include "tulm/btree/btree_walks.hpp"
#include "tulm/testing/in_memory_backend.hpp"
#include "tulm/tables/table_tree.hpp"
#include "tulm/write_core.hpp"

namespace {

using namespace tulm;

constexpr uint32_t PAGE = 512;
constexpr uint64_t MAX_FILE = 4 << 20;
// Bounds the work on damaged trees whose pages repeat (a branch that names
// one child many times can make a walk exponential in the depth).
constexpr uint64_t MAX_STEPS = 20000;

std::vector<uint8_t> file_of(const uint8_t* data, size_t size) {
    if (size < 4) return {};
    uint32_t len;
    std::memcpy(&len, data, 4);
    std::vector<uint8_t> file(std::min<uint64_t>(len, MAX_FILE), 0);
    size_t at = 4;
    while (at + 6 <= size) {
        uint32_t offset;
        uint16_t n;
        std::memcpy(&offset, data + at, 4);
        std::memcpy(&n, data + at + 4, 2);
        at += 6;
        const size_t take = std::min<size_t>(n, size - at);
        if (offset < file.size()) {
            std::memcpy(file.data() + offset, data + at, std::min<size_t>(take, file.size() - offset));
        }
        at += take;
    }
    return file;
}

// Every entry of one tree, as far as the step budget goes.
void walk_entries(const std::shared_ptr<PageManager>& mem, const std::optional<TreeRoot>& root,
                  const TreeFormat& format, uint64_t& steps) {
    if (!root) return;
    auto it = RangeIter::make(RawBound::unbounded(), RawBound::unbounded(), root->root, format, mem);
    if (!it) return;
    while (steps++ < MAX_STEPS) {
        auto e = it->next();
        if (!e || !*e) return;
        (void)(*e)->key();
        (void)(*e)->value();
    }
}

// Walks a table tree and every table it names; returns the names.
std::vector<std::string> walk_table_tree(const std::shared_ptr<PageManager>& mem, const std::optional<TreeRoot>& root,
                                         uint64_t& steps) {
    std::vector<std::string> names;
    if (!root) return names;
    auto it = RangeIter::make(RawBound::unbounded(), RawBound::unbounded(), root->root, table_tree_format(), mem);
    if (!it) return names;
    while (steps++ < MAX_STEPS) {
        auto e = it->next();
        if (!e || !*e) break;
        names.emplace_back(as_text((*e)->key()));
        auto def = StoredTableDefinition::from_bytes((*e)->value());
        if (!def) continue;
        (void)def->verify_checksums(*mem);
        uint64_t pages = 0;
        (void)def->visit_all_pages(*mem, [&](const PageTrail&) -> Result<void> {
            if (++pages > MAX_STEPS) return std::unexpected(StorageError::corrupted("walk too long"));
            return {};
        });
        if (def->kind == TableKind::Normal) walk_entries(mem, def->root, def->walk_format(), steps);
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using Text = std::string_view;
    auto file = file_of(data, size);
    if (file.empty()) return 0;
    DatabaseBuilder builder;
    builder.set_page_size(PAGE).set_cache_size(256 * 1024);
    auto db = builder.create_with_backend(std::make_unique<InMemoryBackend>(std::move(file)), false);
    if (!db) return 0;

    uint64_t steps = 0;
    (void)db->verify_primary_checksums();
    const auto& mem = DatabaseInternals::page_manager(*db);
    auto names = walk_table_tree(mem, mem->get_data_root(), steps);
    (void)walk_table_tree(mem, mem->get_system_root(), steps);
    walk_entries(mem, mem->get_freed_root(), FreedTree::format(), steps);

    // The tables as users open them.
    if (names.size() > 8) names.resize(8);
    {
        auto r = db->begin_read();
        if (r) {
            for (const auto& name : names) {
                auto t = r->open_table(TableDefinition<Text, Bytes>(name));
                if (!t) continue;
                (void)t->get("k1");
                auto range = t->iter();
                if (!range) continue;
                for (auto& item : *range) {
                    if (!item || steps++ > MAX_STEPS) break;
                    (void)item->key();
                }
            }
        }
    }
    // And changed: the commit releases freed pages, stores the allocator
    // state, and the close commits again.
    for (int round = 0; round < 2; ++round) {
        auto w = db->begin_write();
        if (!w) break;
        if (round == 1) w->set_quick_repair(true);
        bool ok = true;
        for (const auto& name : names) {
            auto t = w->open_table(TableDefinition<Text, Bytes>(name));
            if (!t) continue;
            ok = ok && t->insert("fuzz", as_bytes("value")).has_value();
            ok = ok && t->remove("k1").has_value();
            auto drain = t->drain(Bound<Text>::included("k2"), Bound<Text>::excluded("k4"));
            for (int i = 0; drain && i < 50; ++i) {
                auto e = drain->next();
                if (!e || !*e) break;
            }
        }
        {
            auto t = w->open_table(TableDefinition<Text, Bytes>("fuzz-new"));
            if (t) ok = ok && t->insert("a", as_bytes("b")).has_value();
        }
        if (!ok || !w->commit()) break;
    }
    return 0;
}
