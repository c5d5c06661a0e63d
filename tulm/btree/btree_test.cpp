/*
 * Tests the copy-on-write B-tree writer and its mutator against a `TreeHarness`, which supplies
 * the writer, a page manager, commits, a whole-tree check against a model map, and ways to read,
 * damage and restore raw pages. The model tests run random inserts, removals, lookups, in-place
 * overwrites and commits on every format kind and compare each result with a `std::map` under the
 * same key order. The targeted tests check when a page is edited in place, copied, queued on the
 * freed list or freed at once, which storage a returned guard uses, and how full pages stay. The
 * last tests cover views, damaged pages and failures, including whether a failed change leaves the
 * root alone or makes the writer refuse further use.
 */
#include "tulm/btree/btree_writer.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>

#include "platform/panic.hpp"
#include "tulm/btree/btree_mutator.hpp"
#include "tulm/base/transaction_guard.hpp"
#include "tulm/testing/tree_test_support.hpp"

namespace tulm {
namespace {

using testing::TreeHarness;
using testing::Blob;
using testing::ModelCompare;

// Builds the 8-byte little-endian key that the `U64` order and an 8-byte key width take; for
// example, 1 gives 01 followed by seven zero bytes.
Blob u64k(uint64_t v) {
    Blob k(8);
    store_le64(k.data(), v);
    return k;
}
Blob filled(size_t n, uint8_t b) { return Blob(n, b); }
// The view borrows the blob, so it is valid only while the blob lives; `B(u64k(1))` works because
// the temporary lives to the end of the full expression.
Bytes B(const Blob& b) { return Bytes(b.data(), b.size()); }
Blob to_blob(Bytes b) { return Blob(b.begin(), b.end()); }

// Fields are key width, value width and key order: fixed 8-byte keys with values of any length.
const TreeFormat kU64Var{8, std::nullopt, KeyOrder::U64};
// Keys and values of any length, compared as plain bytes.
const TreeFormat kStrVar{std::nullopt, std::nullopt, KeyOrder::Bytes};

// ---------------------------------------------------------------------------
// Model test: random changes against std::map on every width kind.

struct Kind {
    const char* name;
    TreeFormat format;
};

// One kind for each key order the tests use, with fixed and variable widths, and zero-width keys
// (`Unit`) or values (`unit0`).
const Kind kKinds[] = {
    {"bytes/bytes", {std::nullopt, std::nullopt, KeyOrder::Bytes}},
    {"u64/bytes", {8, std::nullopt, KeyOrder::U64}},
    {"hash32/bytes", {32, std::nullopt, KeyOrder::Bytes}},
    {"tag/hash-and-format33", {std::nullopt, 33, KeyOrder::Bytes}},
    {"freed16/bytes", {16, std::nullopt, KeyOrder::FreedTableKey}},
    {"allocator5/bytes", {5, std::nullopt, KeyOrder::AllocatorStateKey}},
    {"u64/u64", {8, 8, KeyOrder::U64}},
    {"bytes/unit0", {std::nullopt, 0, KeyOrder::Bytes}},
    {"unit/u64", {0, 8, KeyOrder::Unit}},
};

// `TULM_MODEL_SCALE` multiplies the model tests' step and round counts; when it is unset the
// factor is 1, and a value that parses to 0 is raised to 1.
size_t scale() {
    const char* s = std::getenv("TULM_MODEL_SCALE");
    return s ? std::max<size_t>(1, std::strtoull(s, nullptr, 10)) : 1;
}

// Keys come from small spaces so they repeat and removals and replacements hit existing entries; a
// `Unit` key is empty, so such a tree holds at most one entry.
Blob random_key(std::mt19937_64& rng, const TreeFormat& f) {
    if (f.key_order == KeyOrder::Unit) {
        return {};
    }
    if (f.key_order == KeyOrder::AllocatorStateKey) {
        // Draws 8 and 9 (about one in five) pick the two special keys; the rest pick one of 400
        // regions.
        const uint32_t r = rng() % 10;
        if (r == 8) {
            auto k = AllocatorStateKey::region_tracker().to_bytes();
            return Blob(k.begin(), k.end());
        }
        if (r == 9) {
            auto k = AllocatorStateKey::transaction_id().to_bytes();
            return Blob(k.begin(), k.end());
        }
        auto k = AllocatorStateKey::for_region(static_cast<uint32_t>(rng() % 400)).to_bytes();
        return Blob(k.begin(), k.end());
    }
    if (f.key_order == KeyOrder::FreedTableKey) {
        // 20 by 30 possible keys.
        auto k = FreedTableKey{rng() % 20, rng() % 30}.to_bytes();
        return Blob(k.begin(), k.end());
    }
    if (f.key_order == KeyOrder::U64) {
        return u64k(rng() % 600);
    }
    // Byte strings over a small alphabet, so keys share prefixes.
    const size_t len = f.key_width ? *f.key_width : rng() % 14;
    // Without a fixed width the length is 0 to 13, so the empty key is possible.
    Blob k(len);
    for (auto& b : k) {
        b = static_cast<uint8_t>('a' + rng() % 3);
    }
    return k;
}

// A fixed value width always wins; otherwise about one draw in 40 gives 300 to 1699 bytes, and the
// rest give 0 to 69.
Blob random_value(std::mt19937_64& rng, const TreeFormat& f) {
    size_t len;
    if (f.value_width) {
        len = *f.value_width;
    } else if (rng() % 40 == 0) {
        len = 300 + rng() % 1400;  // larger than a page: multi-page leaves
    } else {
        len = rng() % 70;
    }
    Blob v(len);
    for (auto& b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

// Each step draws `op` in 0..99: below 45 insert, below 75 remove, below 90 get and last, below 95
// in-place overwrite, else commit. `known_keys` keeps every key ever inserted, including removed
// ones, so later removals and gets also test absent keys. `written_since_commit` holds the keys
// whose values this transaction wrote, the only ones an in-place overwrite may target.
void run_model(const Kind& kind, uint64_t seed, size_t steps, uint32_t page_size) {
    SCOPED_TRACE(std::string(kind.name) + " seed " + std::to_string(seed));
    std::mt19937_64 rng(seed);
    TreeHarness t(page_size, kind.format);
    std::map<Blob, Blob, ModelCompare> model(ModelCompare{kind.format.key_order});
    std::vector<Blob> known_keys;
    std::set<Blob, ModelCompare> written_since_commit(ModelCompare{kind.format.key_order});
    // Two times in three, a key seen before; otherwise a fresh random key.
    auto some_key = [&] {
        if (!known_keys.empty() && rng() % 3 != 0) {
            return known_keys[rng() % known_keys.size()];
        }
        return random_key(rng, kind.format);
    };
    size_t max_depth = 0;
    for (size_t step = 0; step < steps; ++step) {
        SCOPED_TRACE("step " + std::to_string(step));
        const unsigned op = rng() % 100;
        if (op < 45) {
            Blob k = some_key(), v = random_value(rng, kind.format);
            auto r = t.writer.insert(B(k), B(v));
            ASSERT_TRUE(r.has_value()) << r.error().to_string();
            auto it = model.find(k);
            if (it == model.end()) {
                // A new key has no old value to hand back.
                EXPECT_FALSE(r->has_value());
                known_keys.push_back(k);
            } else {
                // A replaced key hands back a guard on the value the model still holds.
                ASSERT_TRUE(r->has_value());
                EXPECT_EQ(to_blob((*r)->bytes()), it->second);
            }
            model[k] = v;
            written_since_commit.insert(k);
        } else if (op < 75) {
            Blob k = some_key();
            auto r = t.writer.remove(B(k));
            ASSERT_TRUE(r.has_value()) << r.error().to_string();
            auto it = model.find(k);
            if (it == model.end()) {
                EXPECT_FALSE(r->has_value());
            } else {
                ASSERT_TRUE(r->has_value());
                EXPECT_EQ(to_blob((*r)->bytes()), it->second);
                model.erase(it);
                // A removed key may no longer be overwritten in place.
                written_since_commit.erase(k);
            }
        } else if (op < 90) {
            Blob k = some_key();
            auto r = t.writer.get(B(k));
            ASSERT_TRUE(r.has_value()) << r.error().to_string();
            auto it = model.find(k);
            // The tree and the model must agree on presence, and on the bytes when the key is
            // there.
            ASSERT_EQ(r->has_value(), it != model.end());
            if (it != model.end()) {
                EXPECT_EQ(to_blob((*r)->bytes()), it->second);
            }
            // `last` must give the model's greatest key under the same order, or nothing when the
            // model is empty.
            auto last = t.writer.last();
            ASSERT_TRUE(last.has_value());
            ASSERT_EQ(last->has_value(), !model.empty());
            if (!model.empty()) {
                EXPECT_EQ(to_blob((*last)->first.bytes()), model.rbegin()->first);
                EXPECT_EQ(to_blob((*last)->second.bytes()), model.rbegin()->second);
            }
        } else if (op < 95) {
            // Overwrite in place a value written since the last commit.
            if (written_since_commit.empty()) {
                continue;
            }
            // Picks a uniformly random key from the set.
            auto it = written_since_commit.begin();
            std::advance(it, rng() % written_since_commit.size());
            Blob& current = model[*it];
            Blob v = random_value(rng, kind.format);
            // The new value may not be longer than the stored one, which is reported as
            // corruption; with a fixed value width both already have that width, so the lengths
            // match.
            v.resize(std::min(v.size(), current.size()));
            if (kind.format.value_width) {
                v.resize(*kind.format.value_width);
            }
            auto r = t.writer.insert_inplace(B(*it), B(v));
            ASSERT_TRUE(r.has_value()) << r.error().to_string();
            // The model takes the new value, including a shorter length, so later checks read it
            // back.
            current = v;
        } else {
            // After a commit the pages are committed, so no key qualifies for an in-place
            // overwrite until it is written again.
            t.commit();
            written_since_commit.clear();
        }
        // `check` compares the tree with the model and returns its depth; the loop stops at the
        // first failure so the trace shows the failing step.
        auto depth = t.check(model);
        if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) {
            return;
        }
        max_depth = std::max(max_depth, depth);
    }
    // A final commit checks the same contents once the pages are committed.
    t.commit();
    t.check(model);
    // Small pages with variable values make trees of several levels.
    if (!kind.format.value_width && steps >= 1000) {
        // Fixed-width kinds are left out because their small entries need not reach three levels.
        EXPECT_GE(max_depth, 3u) << "small pages should make deep trees";
    }
}

TEST(BtreeModel, RandomChangesMatchAMapForEveryWidthKind) {
    // 1500 steps per kind on 512-byte pages with seed 17, stopping at the first kind that fails.
    const size_t steps = 1500 * scale();
    for (const auto& kind : kKinds) {
        run_model(kind, 17, steps, 512);
        if (HasFailure()) {
            return;
        }
    }
}

TEST(BtreeModel, LargerPagesAndOtherSeeds) {
    const size_t rounds = 2 * scale();
    for (size_t r = 0; r < rounds; ++r) {
        for (const auto& kind : kKinds) {
            // Seeds 1000 + r, with 1024-byte pages on odd rounds and 4096-byte pages on even ones.
            run_model(kind, 1000 + r, 600, r % 2 ? 1024 : 4096);
            if (HasFailure()) {
                return;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Insertion

TEST(BtreeInsert, IntoAnEmptyTreeAndReplacing) {
    // An empty tree gets one leaf as root; `length` counts entries, and the root's checksum stays
    // deferred until commit.
    TreeHarness t(4096, kU64Var);
    auto r = t.writer.insert(B(u64k(1)), B(filled(10, 1)));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    ASSERT_TRUE(t.writer.get_root());
    EXPECT_EQ(t.writer.get_root()->length, 1u);
    EXPECT_EQ(t.writer.get_root()->checksum, DEFERRED_CHECKSUM);

    // The leaf is this transaction's and has room: edited in place, the old
    // value copied out first.
    const PageNumber leaf = t.writer.get_root()->root;
    r = t.writer.insert(B(u64k(1)), B(filled(20, 2)));
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->storage(), ValueGuard::Storage::Copy);
    EXPECT_EQ(to_blob((*r)->bytes()), filled(10, 1));
    EXPECT_EQ(t.writer.get_root()->root, leaf);
    EXPECT_EQ(t.writer.get_root()->length, 1u);

    // After a commit the leaf is shared with readers: it is copied, queued
    // for freeing, and the guard reads the old value from it.
    t.commit();
    r = t.writer.insert(B(u64k(1)), B(filled(5, 3)));
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->storage(), ValueGuard::Storage::Page);
    EXPECT_EQ(to_blob((*r)->bytes()), filled(20, 2));
    EXPECT_NE(t.writer.get_root()->root, leaf);
    // The committed leaf is queued, not freed, and it still exists, so the guard of storage `Page`
    // can read from it.
    EXPECT_EQ(t.freed_list(), std::vector<PageNumber>{leaf});
    EXPECT_TRUE(t.exists(leaf));

    // A rebuilt leaf of this transaction is freed at once; its bytes live on
    // in the guard.
    const PageNumber leaf2 = t.writer.get_root()->root;
    // 5000 bytes do not fit on a 4096-byte page, so the leaf is rebuilt; `leaf2` was written by
    // this transaction, so it is freed at once instead of being queued.
    r = t.writer.insert(B(u64k(1)), B(filled(5000, 4)));
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->storage(), ValueGuard::Storage::Page);
    EXPECT_FALSE(t.exists(leaf2));
    EXPECT_EQ(to_blob((*r)->bytes()), filled(5, 3));
}

TEST(BtreeInsert, ALeafFilledByOneValueIsLeftAlone) {
    // Runs with the small key placed before the full leaf's key and then after it.
    for (bool before : {true, false}) {
        TreeHarness t(4096, kU64Var);
        // Total length exactly the page size: 4 + 4 + 8 + 4080.
        ASSERT_TRUE(t.writer.insert(B(u64k(50)), B(filled(4080, 7))));
        t.commit();
        const TreeRoot old = *t.writer.get_root();
        // The full leaf is kept as it is and the new key gets its own leaf, so nothing is queued
        // and a branch of one key becomes the root.
        ASSERT_TRUE(t.writer.insert(B(u64k(before ? 10 : 90)), B(filled(3, 1))));
        const TreeRoot now = *t.writer.get_root();
        EXPECT_EQ(now.length, 2u);
        EXPECT_TRUE(t.freed_list().empty());
        auto page = t.page(now.root);
        BranchReader branch(page.memory(), 8);
        ASSERT_EQ(branch.num_keys(), 1u);
        // The separator is the left leaf's last key: 10 when the new key goes first, else 50.
        EXPECT_EQ(to_blob(*branch.key(0)), u64k(before ? 10 : 50));
        const size_t old_slot = before ? 1 : 0;
        EXPECT_EQ(branch.child_page(old_slot), old.root);
        // The kept leaf keeps its committed checksum, and only the new leaf's checksum is
        // deferred.
        EXPECT_EQ(branch.child_checksum(old_slot), old.checksum);
        EXPECT_EQ(branch.child_checksum(1 - old_slot), DEFERRED_CHECKSUM);
    }
    // One byte less and the leaf takes the normal path: both entries need
    // more than a page, so it splits into two leaves of one entry.
    TreeHarness t(4096, kU64Var);
    ASSERT_TRUE(t.writer.insert(B(u64k(50)), B(filled(4079, 7))));
    t.commit();
    const TreeRoot old = *t.writer.get_root();
    // 4079 bytes leave one byte of room, and the 30-byte value does not fit, so the committed leaf
    // is copied into a split and queued.
    ASSERT_TRUE(t.writer.insert(B(u64k(10)), B(filled(30, 1))));
    auto page = t.page(t.writer.get_root()->root);
    BranchReader branch(page.memory(), 8);
    ASSERT_EQ(branch.num_keys(), 1u);
    EXPECT_NE(branch.child_page(1), old.root);
    EXPECT_EQ(t.freed_list(), std::vector<PageNumber>{old.root});
}

TEST(BtreeInsert, RepeatedInsertsIntoThisTransactionsPagesAllocateNothing) {
    TreeHarness t(4096, kU64Var);
    // Descending, so that the leaves split in the middle and keep room.
    for (uint64_t i = 400; i-- > 0;) {
        // Inserts the even keys 798, 796, ... 0.
        ASSERT_TRUE(t.writer.insert(B(u64k(i * 2)), B(filled(8, 1))));
    }
    const size_t pages = t.allocated_pages();
    const PageNumber root = t.writer.get_root()->root;
    for (uint64_t i = 0; i < 10; ++i) {
        // The odd keys 401..419 land among the existing even keys in leaves that still have room.
        ASSERT_TRUE(t.writer.insert(B(u64k(i * 2 + 401)), B(filled(8, 2))));
    }
    // No new pages, the same root, and every child checksum of the root deferred show that the
    // whole path was edited in place.
    EXPECT_EQ(t.allocated_pages(), pages);
    EXPECT_EQ(t.writer.get_root()->root, root);
    auto rp = t.page(root);
    BranchReader branch(rp.memory(), 8);
    for (size_t i = 0; i <= branch.num_keys(); ++i) {
        EXPECT_EQ(branch.child_checksum(i), DEFERRED_CHECKSUM);
    }
}

// ---------------------------------------------------------------------------
// Deletion

// The pages of each level of the tree, left to right, root level first.
std::vector<std::vector<SharedPage>> levels_of(TreeHarness& t) {
    // Goes down one level at a time and stops when the first page of a level is not a branch, so
    // all leaves are taken to share one depth.
    std::vector<std::vector<SharedPage>> levels;
    if (!t.writer.get_root()) return levels;
    levels.push_back({t.page(t.writer.get_root()->root)});
    while (levels.back().front().memory()[0] == BRANCH) {
        std::vector<SharedPage> next;
        for (const SharedPage& p : levels.back()) {
            BranchReader branch(p.memory(), t.writer.format().key_width);
            // A branch of `num_keys` keys has `num_keys + 1` children, taken in order.
            for (size_t i = 0; i <= branch.num_keys(); ++i) next.push_back(t.page(*branch.child_page(i)));
        }
        levels.push_back(std::move(next));
    }
    return levels;
}

TEST(BtreeInsert, AscendingKeysFillPagesLeftToRight) {
    // u64 keys and 40-byte values on 512-byte pages: a leaf holds 9 entries
    // of 52 bytes (472 bytes), a branch 15 keys of 32 bytes (512). Appends
    // leave every page but the last of its level full: a leaf to within one
    // entry, a branch to within two keys (the split of a branch hands its
    // last key and two children to the new page, and one key goes up).
    for (bool commit_each : {false, true}) {
        SCOPED_TRACE(commit_each ? "a commit after every insert" : "one transaction");
        TreeHarness t(512, kU64Var);
        std::map<Blob, Blob, ModelCompare> model(ModelCompare{KeyOrder::U64});
        for (uint64_t i = 0; i < 2000; ++i) {
            ASSERT_TRUE(t.writer.insert(B(u64k(i)), B(filled(40, uint8_t(i)))));
            model[u64k(i)] = filled(40, uint8_t(i));
            // With a commit after every insert, each append copies committed pages instead of
            // editing them, and the fill rules must still hold.
            if (commit_each) t.commit();
        }
        t.commit();
        t.check(model);
        // The leaf level's 2000 entries at 9 a leaf make 223 leaves: 222 full ones hold 1998
        // entries and the last holds 2.
        const auto levels = levels_of(t);
        ASSERT_GE(levels.size(), 3u);
        for (size_t l = 0; l < levels.size(); ++l) {
            // The last page of each level is skipped, since an append leaves it only partly
            // filled.
            for (size_t p = 0; p + 1 < levels[l].size(); ++p) {
                Bytes page = levels[l][p].memory();
                if (page[0] == LEAF) {
                    // No room for one more 52-byte entry, so the leaf is full to within one entry.
                    EXPECT_GT(*LeafReader(page, 8, std::nullopt).total_length() + 52, 512u) << "leaf " << p;
                } else {
                    // Fewer than two more 32-byte keys would fit.
                    EXPECT_GT(*BranchReader(page, 8).total_length() + 2 * 32, 512u) << "level " << l << " page " << p;
                }
            }
        }
        // 2000 entries at 9 a leaf.
        EXPECT_EQ(levels.back().size(), 223u);
    }
}

TEST(BtreeChange, ACommittedLeafIsCopiedToTheBytesARebuildWrites) {
    // Each change of a committed leaf that stays one page: the new page
    // must be what a builder writes for the entries that remain, including
    // the cleared bytes behind them.
    struct Case {
        const char* name;
        TreeFormat format;
        std::function<void(TreeHarness&, std::map<Blob, Blob, ModelCompare>&)> change;
    };
    auto insert = [](Blob key, Blob value) {
        return [=](TreeHarness& t, std::map<Blob, Blob, ModelCompare>& model) {
            ASSERT_TRUE(t.writer.insert(B(key), B(value)));
            model[key] = value;
        };
    };
    auto remove = [](Blob key) {
        return [=](TreeHarness& t, std::map<Blob, Blob, ModelCompare>& model) {
            auto r = t.writer.remove(B(key));
            ASSERT_TRUE(r && r->has_value());
            model.erase(key);
        };
    };
    const TreeFormat fixed{16, 24, KeyOrder::Bytes};
    // Each case changes the one committed leaf so that it stays one page: new keys in the middle
    // and first, a value that grows or shrinks, a removal, for variable and fixed widths.
    const Case cases[] = {
        {"new key in the middle", kStrVar, insert(filled(5, 'c'), filled(30, 'n'))},
        {"new key first", kStrVar, insert(filled(1, 'a'), filled(7, 'n'))},
        {"longer value", kStrVar, insert(filled(5, 'e'), filled(190, 'L'))},
        {"shorter value", kStrVar, insert(filled(5, 'e'), filled(2, 's'))},
        {"removal", kStrVar, remove(filled(5, 'e'))},
        {"fixed widths, new key", fixed, insert(filled(16, 'a'), filled(24, 'n'))},
        {"fixed widths, removal", fixed, remove(filled(16, 'e'))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TreeHarness t(4096, c.format);
        std::map<Blob, Blob, ModelCompare> model(ModelCompare{c.format.key_order});
        // Twelve keys 'b'..'m'; a variable value for 'b' is 40 + 98 = 138 bytes.
        for (uint8_t k = 'b'; k < 'b' + 12; ++k) {
            // Variable keys: "bb", "ccc", ... "mmmmmmmmmmmm".
            Blob key = c.format.key_width ? filled(16, k) : filled(k - 'a' + 1, k);
            Blob value = filled(c.format.value_width ? 24 : 40 + k, k);
            ASSERT_TRUE(t.writer.insert(B(key), B(value)));
            model[key] = value;
        }
        t.commit();
        const PageNumber before = t.writer.get_root()->root;
        c.change(t, model);
        const PageNumber after = t.writer.get_root()->root;
        ASSERT_NE(after, before);
        // The committed leaf is queued as the only replaced page.
        EXPECT_EQ(t.freed_list(), std::vector<PageNumber>{before});
        LeafBuilder builder(model.size(), c.format.key_width, c.format.value_width);
        for (const auto& [k, v] : model) builder.push(B(k), B(v));
        // A zeroed page written by a builder for the remaining entries is what the changed leaf
        // must equal byte for byte.
        Blob expected(4096, 0);
        builder.write(MutBytes(expected.data(), expected.size()), 0, builder.size());
        EXPECT_EQ(to_blob(t.page(after).memory()), expected);
    }
}

TEST(BtreeRemove, EmptyAbsentAndLastEntry) {
    TreeHarness t(4096, kU64Var);
    // Removal from an empty tree finds nothing and is not an error.
    auto r = t.writer.remove(B(u64k(1)));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    ASSERT_TRUE(t.writer.insert(B(u64k(1)), B(filled(4, 1))));
    t.commit();
    const TreeRoot before = *t.writer.get_root();
    r = t.writer.remove(B(u64k(2)));
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    // Removing an absent key copies nothing: the root is unchanged and nothing is queued.
    EXPECT_EQ(*t.writer.get_root(), before);
    EXPECT_TRUE(t.freed_list().empty());
    r = t.writer.remove(B(u64k(1)));
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ(to_blob((*r)->bytes()), filled(4, 1));
    // Removing the last entry leaves no root, and the committed leaf is queued.
    EXPECT_FALSE(t.writer.get_root().has_value());
    EXPECT_EQ(t.freed_list(), std::vector<PageNumber>{before.root});
}

TEST(BtreeRemove, InPlaceRemovalHandsBackACopy) {
    TreeHarness t(4096, TreeFormat{16, std::nullopt, KeyOrder::Bytes});
    for (uint8_t i = 0; i < 20; ++i) {
        ASSERT_TRUE(t.writer.insert(B(filled(16, i)), B(filled(100, i))));
    }
    const PageNumber leaf = t.writer.get_root()->root;
    // 20 entries of 116 bytes: 19 remain, 2164 bytes, at least half a page.
    auto r = t.writer.remove(B(filled(16, 3)));
    ASSERT_TRUE(r && r->has_value());
    EXPECT_EQ((*r)->storage(), ValueGuard::Storage::Copy);
    EXPECT_EQ(t.writer.get_root()->root, leaf);
    EXPECT_EQ(t.writer.get_root()->length, 19u);
    // The entry is gone while the guard lives, and the leaf can be read and
    // changed again: the guard does not hold it.
    EXPECT_EQ(LeafReader(t.page(leaf).memory(), 16, std::nullopt).num_pairs(), 19u);
    auto gone = t.writer.get(B(filled(16, 3)));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(gone->has_value());
    // A new insert into the same leaf does not disturb the bytes the copy guard holds.
    ASSERT_TRUE(t.writer.insert(B(filled(16, 3)), B(filled(90, 7))));
    EXPECT_EQ(to_blob((*r)->bytes()), filled(100, 3));
    EXPECT_EQ((*r)->value<Bytes>()->size(), 100u);
}

TEST(BtreeRemove, FillThresholdsOfALeaf) {
    // 4096-byte pages: third 1365; 16-byte keys, 100-byte values. A leaf of
    // this transaction that keeps at least a third of a page loses the entry
    // in place: at 19 entries (2164 bytes left), 18 (2044) and 13 (1444); at
    // 12 (1324) it is underfull, and as the root it is rebuilt alone.
    struct Case {
        uint8_t entries;
        bool in_place;
    };
    // 13 entries (1444 bytes left) stay at or above the third of 1365 bytes; 12 (1324) fall below
    // it.
    for (auto c : {Case{19, true}, Case{18, true}, Case{13, true}, Case{12, false}}) {
        SCOPED_TRACE(int(c.entries));
        TreeHarness t(4096, TreeFormat{16, std::nullopt, KeyOrder::Bytes});
        for (uint8_t i = 0; i < c.entries; ++i) {
            ASSERT_TRUE(t.writer.insert(B(filled(16, i)), B(filled(100, i))));
        }
        const PageNumber leaf = t.writer.get_root()->root;
        auto r = t.writer.remove(B(filled(16, 0)));
        ASSERT_TRUE(r && r->has_value());
        // An in-place removal copies the value out; a rebuild hands back a guard on the old page.
        EXPECT_EQ((*r)->storage(), c.in_place ? ValueGuard::Storage::Copy
                                              : ValueGuard::Storage::Page);
        EXPECT_EQ(to_blob((*r)->bytes()), filled(100, 0));
        r->reset();
        if (c.in_place) {
            EXPECT_EQ(t.writer.get_root()->root, leaf);
        }
        EXPECT_EQ(t.writer.get_root()->length, c.entries - 1u);
        auto page = t.page(t.writer.get_root()->root);
        EXPECT_EQ(LeafReader(page.memory(), 16, std::nullopt).num_pairs(), c.entries - 1u);
    }
}

// Builds a committed two-level tree of u64 keys 0..n-1 with small pages.
void fill(TreeHarness& t, uint64_t n, size_t value_len = 40) {
    // An `ASSERT` here returns only from `fill`, not from the calling test.
    for (uint64_t i = 0; i < n; ++i) {
        ASSERT_TRUE(t.writer.insert(B(u64k(i)), B(filled(value_len, uint8_t(i)))));
    }
    // The commit makes every page of the filled tree committed, so later changes must copy them.
    t.commit();
}

TEST(BtreeRemove, MergesCollapseTheRoot) {
    TreeHarness t(512, kU64Var);
    fill(t, 60);
    auto first = t.page(t.writer.get_root()->root);
    ASSERT_EQ(first.memory()[0], BRANCH);
    std::map<Blob, Blob, ModelCompare> model(ModelCompare{KeyOrder::U64});
    for (uint64_t i = 0; i < 60; ++i) {
        model[u64k(i)] = filled(40, uint8_t(i));
    }
    for (uint64_t i = 0; i < 60; ++i) {
        // 37 and 60 share no factor, so the loop removes each key 0..59 exactly once, in the order
        // 0, 37, 14, 51, ...
        const uint64_t k = (i * 37) % 60;
        auto r = t.writer.remove(B(u64k(k)));
        ASSERT_TRUE(r && r->has_value());
        r->reset();
        model.erase(u64k(k));
        t.check(model);
        if (HasFailure()) {
            return;
        }
        // Commits after every seventh removal, so merges meet both committed pages and this
        // transaction's own.
        if (i % 7 == 0) {
            t.commit();
        }
    }
    EXPECT_FALSE(t.writer.get_root().has_value());
    t.commit();
    // Once every entry is gone and committed, the pages in use fall back to the harness's
    // baseline.
    EXPECT_EQ(t.allocated_pages(), t.baseline());
}

TEST(TreeMutator, WithoutInPlaceChangesEveryReplacedPageIsQueued) {
    // The draining iterator's setting: even this transaction's own pages are
    // neither edited in place nor freed at once.
    TreeHarness t(512, kU64Var);
    for (uint64_t i = 0; i < 40; ++i) {
        ASSERT_TRUE(t.writer.insert(B(u64k(i)), B(filled(20, uint8_t(i)))));
    }
    // The mutators change this local root and freed list; the writer's root stays the old tree.
    std::optional<TreeRoot> root = t.writer.get_root();
    std::vector<PageNumber> freed;
    const TreeFormat format = kU64Var;
    {
        // `modify_uncommitted` false: pages this transaction wrote are copied and queued like
        // committed ones.
        TreeMutator m(root, *t.mem, freed, false, format);
        auto r = m.remove(B(u64k(5)));
        ASSERT_TRUE(r && r->has_value());
        EXPECT_EQ((*r)->storage(), ValueGuard::Storage::Page);
        EXPECT_EQ(to_blob((*r)->bytes()), filled(20, 5));
    }
    {
        TreeMutator m(root, *t.mem, freed, false, format);
        auto r = m.insert(B(u64k(7)), B(filled(3, 1)));
        ASSERT_TRUE(r && r->first.has_value());
        EXPECT_EQ(r->first->storage(), ValueGuard::Storage::Page);
    }
    // 40 entries minus key 5; inserting key 7 replaced a value, so the count stays 39.
    EXPECT_EQ(root->length, 39u);
    EXPECT_NE(root->root, t.writer.get_root()->root);
    ASSERT_FALSE(freed.empty());
    // Each queued page was this transaction's own, yet it still exists: nothing was freed at once.
    for (PageNumber p : freed) {
        EXPECT_TRUE(t.mem->uncommitted(p)) << "queued without being this transaction's";
        EXPECT_TRUE(t.exists(p)) << "freed at once";
    }
    // None of the old tree's pages was edited: it still reads as it was.
    auto old = t.writer.get(B(u64k(5)));
    // The writer's root still reaches the old pages, and key 5 reads as before.
    ASSERT_TRUE(old && old->has_value());
    EXPECT_EQ(to_blob((*old)->bytes()), filled(20, 5));
}

// ---------------------------------------------------------------------------
// In-place overwrite

TEST(BtreeInsertInplace, OverwritesOnlyTheValueAndThePathChecksums) {
    // 50 keys with 20-byte values on 512-byte pages make a tree of more than one level, all
    // written by this transaction.
    TreeHarness t(512, kU64Var);
    for (uint64_t i = 0; i < 50; ++i) {
        ASSERT_TRUE(t.writer.insert(B(u64k(i)), B(filled(20, 0))));
    }
    const TreeRoot before = *t.writer.get_root();
    const size_t pages = t.allocated_pages();
    // One value of the same length and one shorter.
    ASSERT_TRUE(t.writer.insert_inplace(B(u64k(33)), B(filled(20, 9))));
    ASSERT_TRUE(t.writer.insert_inplace(B(u64k(34)), B(filled(5, 8))));
    EXPECT_EQ(t.writer.get_root()->root, before.root);
    EXPECT_EQ(t.writer.get_root()->length, before.length);
    EXPECT_EQ(t.writer.get_root()->checksum, DEFERRED_CHECKSUM);
    // Only the value bytes and the deferred checksums on the path change: no new page and the same
    // root.
    EXPECT_EQ(t.allocated_pages(), pages);
    EXPECT_EQ(to_blob((*t.writer.get(B(u64k(33))))->bytes()), filled(20, 9));
    EXPECT_EQ(to_blob((*t.writer.get(B(u64k(34))))->bytes()), filled(5, 8));
    EXPECT_EQ(to_blob((*t.writer.get(B(u64k(35))))->bytes()), filled(20, 0));

    // A tree that does not hold what the transaction put there (a longer
    // value, a missing key, a committed page on the path) is damage.
    auto is_corruption = [](const Result<void>& r) {
        return !r && r.error().kind() == StorageError::Kind::Corrupted;
    };
    // One byte longer than the stored value.
    EXPECT_TRUE(is_corruption(t.writer.insert_inplace(B(u64k(33)), B(filled(21, 9)))));
    // A key not in the tree.
    EXPECT_TRUE(is_corruption(t.writer.insert_inplace(B(u64k(99)), B(filled(1, 9)))));
    t.commit();
    // After the commit the path holds committed pages.
    EXPECT_TRUE(is_corruption(t.writer.insert_inplace(B(u64k(33)), B(filled(1, 9)))));

    // On an empty tree the call panics instead of returning an error.
    TreeHarness empty(512, kU64Var);
    try {
        (void)empty.writer.insert_inplace(B(u64k(1)), B(filled(1, 1)));
        ADD_FAILURE() << "no panic";
    } catch (const selvras::Panic& p) {
        EXPECT_NE(std::string(p.what()).find("Key not found (tree is empty)"), std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// Writers and views

TEST(FreedTree, ReservesZeroFilledListsWritableInPlace) {
    TreeHarness t(4096, FreedTree::format());
    // The tree starts empty and is given the harness's page manager and freed list.
    FreedTree tree(std::nullopt, t.mem, nullptr, t.freed);
    {
        // Reserves an 802-byte value for key (7, 0); the handle writes into the stored bytes.
        auto v = tree.insert_freed_list(FreedTableKey{7, 0}, 802);
        ASSERT_TRUE(v);
        EXPECT_EQ(v->bytes().size(), 802u);
        EXPECT_TRUE(std::all_of(v->bytes().begin(), v->bytes().end(), [](uint8_t b) { return b == 0; }));
        // Writes through the handle land in the stored value.
        store_le16(v->value().data(), 1);
        // A write through the handle: the read below must see it.
        store_le64(v->value().data() + 2, PageNumber{0, 3, 0}.to_u64());
        // The leaf of an empty tree holds one 16-byte key and one offset.
        EXPECT_EQ(v->page_number(), tree.get_root()->root);
    }
    // The value written through the handle is read back through the tree.
    auto got = tree.get(FreedTableKey{7, 0}.to_bytes());
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ(load_le16((*got)->bytes().data()), 1u);
    // Reserving 7 bytes for key (7, 1) panics instead of returning an error.
    EXPECT_THROW((void)tree.insert_freed_list(FreedTableKey{7, 1}, 7), selvras::Panic);
}

TEST(Btree, ViewsOfEmptyAndOfUnreadableRoots) {
    TreeHarness t(4096, kU64Var);
    // A view made on no root reads as an empty tree.
    auto view = Btree::make(std::nullopt, PageHint::Clean, nullptr, t.mem, kU64Var);
    ASSERT_TRUE(view);
    EXPECT_FALSE(view->get(B(u64k(1)))->has_value());
    EXPECT_FALSE(view->last()->has_value());

    // A root outside the file cannot be read; the handles given are released.
    auto guard = TransactionGuard::fake();
    // Counts the page manager's references before the failing call, so the test can check that the
    // call releases the handles it was given.
    const long mem_refs = t.mem.use_count();
    // A root whose page cannot be read fails `make` with `Corrupted`.
    auto broken = Btree::make(TreeRoot{PageNumber{0, 0xFFFFF, 0}, 0, 1}, PageHint::Clean, guard,
                              t.mem, kU64Var);
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().kind(), StorageError::Kind::Corrupted);
    // The failed view keeps neither the guard nor an extra reference to the page manager.
    EXPECT_EQ(guard.use_count(), 1);
    EXPECT_EQ(t.mem.use_count(), mem_refs);
}

TEST(Btree, AViewKeepsSeeingTheTreeItWasMadeOn) {
    TreeHarness t(4096, kU64Var);
    ASSERT_TRUE(t.writer.insert(B(u64k(1)), B(filled(3, 1))));
    t.commit();
    auto view = t.writer.view();
    ASSERT_TRUE(view);
    // The insert after the view changes only the writer's root; the view still reaches the
    // committed pages.
    ASSERT_TRUE(t.writer.insert(B(u64k(2)), B(filled(3, 2))));
    EXPECT_FALSE((*view->get(B(u64k(2)))).has_value());
    EXPECT_TRUE((*t.writer.get(B(u64k(2)))).has_value());
}

TEST(Btree, TypedValuesAndTheUnitKey) {
    // The `Unit` key has no bytes, so this tree holds one entry at most.
    TreeHarness t(4096, TreeFormat::of<Unit, SavepointId>());
    ByteForm<Unit> key(Unit{});
    ByteForm<SavepointId> id(SavepointId(42));
    ASSERT_TRUE(t.writer.insert(key.bytes(), id.bytes()));
    auto got = t.writer.get(key.bytes());
    ASSERT_TRUE(got && got->has_value());
    EXPECT_EQ((*got)->value<SavepointId>()->value, 42u);

    TreeHarness s(4096, TreeFormat::of<std::string_view, Bytes>());
    // A `string_view` key with non-ASCII bytes round-trips through `last`.
    ASSERT_TRUE(s.writer.insert(ByteForm<std::string_view>("caf\xC3\xA9").bytes(), B(filled(2, 1))));
    auto last = s.writer.last();
    ASSERT_TRUE(last && last->has_value());
    EXPECT_EQ(*(*last)->first.value<std::string_view>(), "caf\xC3\xA9");
    // Bytes that are not a value of the type: an error, not a crash.
    auto bad = (*last)->second.value<SavepointId>();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), StorageError::Kind::Corrupted);
}

// ---------------------------------------------------------------------------
// Damaged pages and failed changes

TEST(BtreeDamage, CorruptPagesGiveCorruptedWithTheirPageNumber) {
    TreeHarness t(512, kU64Var);
    fill(t, 80);
    const PageNumber root = t.writer.get_root()->root;
    auto rp = t.page(root);
    BranchReader branch(rp.memory(), 8);
    // Child 0 of the root, the leaf that holds key 0.
    const PageNumber child = *branch.child_page(0);

    struct Case {
        const char* name;
        std::function<void(MutBytes)> damage;
    };
    const Case cases[] = {
        {"unknown page type", [](MutBytes p) { p[0] = 7; }},
        {"entry count past the page", [](MutBytes p) { store_le16(p.data() + 2, 0xFFFF); }},
        {"value end past the page", [](MutBytes p) { store_le32(p.data() + 4, 0x7FFFFFFF); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case damages a fresh harness filled the same way as `t`, so `child` names the same
        // page in it.
        TreeHarness d(512, kU64Var);
        fill(d, 80);
        // `damage` returns the page's old bytes, which `restore` puts back below.
        auto saved = d.damage(child, c.damage);
        auto got = d.writer.get(B(u64k(0)));
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind(), StorageError::Kind::Corrupted);
        // The error names the damaged page.
        EXPECT_NE(got.error().to_string().find(child.to_string()), std::string::npos)
            << got.error().to_string();
        // A change that meets the damage on its way down changes nothing and
        // leaves the writer usable.
        const TreeRoot before = *d.writer.get_root();
        auto ins = d.writer.insert(B(u64k(0)), B(filled(3, 3)));
        ASSERT_FALSE(ins);
        EXPECT_EQ(ins.error().kind(), StorageError::Kind::Corrupted);
        // The insert fails on the way down, before it releases or edits a page, so the root is
        // unchanged and the writer records no failure.
        EXPECT_EQ(*d.writer.get_root(), before);
        EXPECT_FALSE(d.writer.failure().has_value());
        auto rem = d.writer.remove(B(u64k(1)));
        ASSERT_FALSE(rem);
        EXPECT_FALSE(d.writer.failure().has_value());
        d.restore(child, saved);
        // With the page restored, the same insert succeeds: the writer stayed usable.
        EXPECT_TRUE(d.writer.insert(B(u64k(0)), B(filled(3, 3))));
    }
}

TEST(BtreeDamage, ACycleOfChildLinksEndsAtTheDepthLimit) {
    TreeHarness t(512, kU64Var);
    fill(t, 80);
    const PageNumber root = t.writer.get_root()->root;
    // Point every child of the root back at the root.
    t.damage(root, [&](MutBytes p) {
        // Reads the root's key count, at the same offset the entry-count damage case uses.
        const size_t k = load_le16(p.data() + 2);
        // A branch of `k` keys has `k + 1` child links, and every one of them is overwritten.
        for (size_t i = 0; i <= k; ++i) {
            store_le64(p.data() + 8 + 16 * (k + 1) + 8 * i, root.to_u64());
        }
    });
    // Reads, `last`, inserts and removals all stop at the depth limit instead of looping.
    for (auto r : {t.writer.get(B(u64k(5))).error(), t.writer.last().error(),
                   t.writer.insert(B(u64k(5)), B(filled(1, 1))).error(),
                   t.writer.remove(B(u64k(5))).error()}) {
        EXPECT_EQ(r.kind(), StorageError::Kind::Corrupted);
        EXPECT_NE(r.to_string().find("levels below the root"), std::string::npos) << r.to_string();
    }
}

TEST(BtreeFailure, AnErrorBeforeAnyChangeLeavesTheTreeAsItWas) {
    // No page cache: every read of a committed page goes to the file.
    TreeHarness t(512, kU64Var, 0);
    // With no page cache, the reads below fail.
    fill(t, 80);
    const TreeRoot before = *t.writer.get_root();
    t.faults->fail_reads = true;
    auto r = t.writer.insert(B(u64k(3)), B(filled(3, 3)));
    ASSERT_FALSE(r);
    // The failed read surfaces as `Io`; no page was touched, so the root stays and the writer
    // keeps no failure.
    EXPECT_EQ(r.error().kind(), StorageError::Kind::Io);
    EXPECT_EQ(*t.writer.get_root(), before);
    EXPECT_FALSE(t.writer.failure().has_value());
    // The file is now sticky-failed; the writer still takes its lock and
    // answers with the page store's error.
    t.faults->fail_reads = false;
    auto again = t.writer.insert(B(u64k(3)), B(filled(3, 3)));
    ASSERT_FALSE(again);
    // The later insert is refused with `PreviousIo`, though reads no longer fail.
    EXPECT_EQ(again.error().kind(), StorageError::Kind::PreviousIo);
}

TEST(BtreeFailure, AnErrorAfterPagesWereReleasedMakesTheWriterRefuseFurtherUse) {
    TreeHarness t(512, kU64Var);
    fill(t, 80);
    const PageNumber root = t.writer.get_root()->root;
    auto rp = t.page(root);
    BranchReader branch(rp.memory(), 8);
    // The keys of child 1 lie after `low` and up to `high`.
    const Blob low = to_blob(*branch.key(0)), high = to_blob(*branch.key(1));
    // Child 0 is child 1's merge partner; make its link point outside the file.
    t.damage(root, [&](MutBytes p) {
        const size_t k = load_le16(p.data() + 2);
        // Overwrites child 0's link.
        store_le64(p.data() + 8 + 16 * (k + 1), PageNumber{0, 0xFFFFF, 0}.to_u64());
    });
    // Emptying child 1 releases its leaf, then needs the partner: the change
    // fails after it has released a page that the unchanged root reaches.
    std::optional<StorageError> error;
    // Holds the root from before the removal that fails.
    TreeRoot before;
    // Removes child 1's keys one by one until a removal fails.
    for (uint64_t k = load_le64(low.data()) + 1; k <= load_le64(high.data()); ++k) {
        before = *t.writer.get_root();
        auto r = t.writer.remove(B(u64k(k)));
        if (!r) {
            error = r.error();
            break;
        }
    }
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), StorageError::Kind::Corrupted);
    // The failed change leaves the root as it was before that removal.
    EXPECT_EQ(*t.writer.get_root(), before);
    // The writer keeps the error, and every later call, including reads and views, returns it.
    ASSERT_TRUE(t.writer.failure().has_value());
    EXPECT_EQ(*t.writer.failure(), *error);
    // No further use (and so no commit) until the transaction is aborted.
    EXPECT_EQ(t.writer.insert(B(u64k(900)), B(filled(3, 3))).error(), *error);
    EXPECT_EQ(t.writer.get(B(u64k(900))).error(), *error);
    EXPECT_EQ(t.writer.remove(B(u64k(70))).error(), *error);
    EXPECT_EQ(t.writer.insert_inplace(B(u64k(70)), B(filled(3, 3))).error(), *error);
    EXPECT_EQ(t.writer.view().error(), *error);
}

}  // namespace
}  // namespace tulm
