// Range iteration, page walks and draining over trees of several levels.
#include "tulm/btree/btree_iters.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "tulm/btree/btree_walks.hpp"
#include "tulm/testing/tree_test_support.hpp"

namespace tulm {
namespace {

using testing::Blob;
using testing::ModelCompare;
using testing::TreeHarness;

// Big-endian numbers: their byte order is their numeric order.
Blob key_of(uint64_t v) {
    // Writes the most significant byte first. For example, 258 becomes seven zero bytes... no: six
    // zero bytes followed by 0x01 and 0x02, so byte order and numeric order agree.
    Blob k(8);
    for (int i = 0; i < 8; ++i) k[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return k;
}
// Folds the bytes in order, undoing `key_of` for an 8-byte key: 0x01 then 0x02 gives 1*256+2 =
// 258.
uint64_t number_of(Bytes k) {
    uint64_t v = 0;
    for (uint8_t b : k) v = (v << 8) | b;
    return v;
}
Bytes B(const Blob& b) { return Bytes(b.data(), b.size()); }

// Keys are 8 bytes wide, values have no fixed width, and keys compare as bytes. `key_of` gives
// exactly such keys, so the tree orders them numerically.
const TreeFormat kFormat{8, std::nullopt, KeyOrder::Bytes};

// Even keys 0, 2, ..., 2(n-1) with short values: many leaves of 512 bytes.
void fill(TreeHarness& t, uint64_t n) {
    // Only even keys go in, so every odd probe falls in a gap between entries. Value bytes wrap
    // every 256 entries, which does not matter because the tests compare only keys.
    for (uint64_t i = 0; i < n; ++i) {
        ASSERT_TRUE(t.writer.insert(B(key_of(2 * i)), B(Blob(20, static_cast<uint8_t>(i)))));
    }
}

// An empty writer gives no root, and `RangeIter::make` reads that as an empty tree.
std::optional<PageNumber> root_of(const TreeHarness& t) {
    if (!t.writer.get_root()) return std::nullopt;
    return t.writer.get_root()->root;
}

// Collects key numbers until the end. An error is recorded as a test failure and cuts the walk
// short, returning what was collected so far.
std::vector<uint64_t> walk(RangeIter& it) {
    std::vector<uint64_t> out;
    while (true) {
        auto e = it.next();
        EXPECT_TRUE(e) << e.error().to_string();
        if (!e || !*e) return out;
        out.push_back(number_of((*e)->key()));
    }
}

struct BoundCase {
    BoundKind kind;
    uint64_t key;
};

// What a range should yield, from the sorted keys.
std::vector<uint64_t> expected(const std::set<uint64_t>& keys, BoundCase lo, BoundCase hi) {
    // The model answer: the sorted key set filtered by both bounds. For example, {0,2,4,6,8} with
    // an excluded 2 and an included 6 gives {4,6}.
    std::vector<uint64_t> out;
    for (uint64_t k : keys) {
        if (lo.kind == BoundKind::Included && k < lo.key) continue;
        if (lo.kind == BoundKind::Excluded && k <= lo.key) continue;
        if (hi.kind == BoundKind::Included && k > hi.key) continue;
        if (hi.kind == BoundKind::Excluded && k >= hi.key) continue;
        out.push_back(k);
    }
    return out;
}

TEST(RangeIter, EveryBoundAgainstTheModel) {
    TreeHarness t(512, kFormat);
    const uint64_t n = 300;
    fill(t, n);
    t.commit();
    std::set<uint64_t> keys;
    // The same keys `fill` inserted, for `expected` to filter.
    for (uint64_t i = 0; i < n; ++i) keys.insert(2 * i);

    // Interesting keys: the first and last key of every leaf and their
    // absent neighbours, the ends of the tree and beyond.
    std::set<uint64_t> probes = {0, 1, 2 * n - 2, 2 * n - 1, 2 * n + 5};
    {
        // Walks every page so that probes come from real leaf edges rather than guessed ones.
        auto pages = TreePageIter::make(*root_of(t), kFormat, t.mem);
        ASSERT_TRUE(pages);
        int leaves = 0;
        while (true) {
            auto p = pages->next();
            ASSERT_TRUE(p);
            if (!*p) break;
            auto page = t.page(**p);
            if (page.memory()[0] != LEAF) continue;
            LeafReader leaf(page.memory(), 8, std::nullopt);
            // Leaves 1, 4, 7 and so on: every third leaf keeps the square of bound pairs below
            // small.
            if (++leaves % 3 != 1) continue;  // enough of them
            // The first and last entry of the leaf. Their neighbours k-1 and k+1 are odd and
            // therefore absent keys.
            for (size_t i : {size_t{0}, leaf.num_pairs() - 1}) {
                const uint64_t k = number_of(*leaf.key(i));
                probes.insert(k);
                probes.insert(k + 1);
                // Skips k-1 for key 0, where it would wrap around to the largest number.
                if (k > 0) probes.insert(k - 1);
            }
        }
        // More than ten leaves, so ranges cross leaf and branch boundaries.
        ASSERT_GT(leaves, 10);
    }
    // The key of an unbounded end is never read.
    std::vector<BoundCase> bounds = {{BoundKind::Unbounded, 0}};
    for (uint64_t k : probes) {
        bounds.push_back({BoundKind::Included, k});
        bounds.push_back({BoundKind::Excluded, k});
    }
    // `B` borrows the blob, so the storage has to outlive the `RawBound`; `a` and `b` live for the
    // whole of one iteration.
    auto raw = [](const BoundCase& b, Blob& storage) {
        storage = key_of(b.key);
        return RawBound{b.kind, B(storage)};
    };
    // Every pair of bounds, including those where the start orders after the end, which must yield
    // nothing.
    for (const auto& lo : bounds) {
        for (const auto& hi : bounds) {
            Blob a, b;
            auto it = RangeIter::make(raw(lo, a), raw(hi, b), root_of(t), kFormat, t.mem);
            ASSERT_TRUE(it);
            auto got = walk(*it);
            ASSERT_EQ(got, expected(keys, lo, hi))
                << int(lo.kind) << ":" << lo.key << " .. " << int(hi.kind) << ":" << hi.key;
            // A finished iterator stays finished.
            auto again = it->next();
            // After the end, `next` keeps returning an empty entry and no error.
            ASSERT_TRUE(again && !*again);
        }
    }
}

TEST(RangeIter, EmptyTreesAndSingleLeaves) {
    TreeHarness t(512, kFormat);
    // No root means no page is read and nothing is yielded.
    auto empty = RangeIter::make(RawBound::unbounded(), RawBound::unbounded(), std::nullopt, kFormat, t.mem);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(walk(*empty).empty());
    // Left uncommitted: keys 0, 2 and 4 in one leaf owned by the running transaction.
    fill(t, 3);
    Blob k2 = key_of(2), k3 = key_of(3);
    struct Case {
        RawBound lo, hi;
        std::vector<uint64_t> want;
    };
    // Key 3 is absent. A range that includes and excludes the same key, or whose start lies after
    // its end, is empty.
    const Case cases[] = {
        {RawBound::unbounded(), RawBound::unbounded(), {0, 2, 4}},
        {RawBound::included(B(k2)), RawBound::included(B(k2)), {2}},
        {RawBound::included(B(k3)), RawBound::included(B(k3)), {}},
        {RawBound::included(B(k2)), RawBound::excluded(B(k2)), {}},
        {RawBound::excluded(B(k2)), RawBound::included(B(k2)), {}},
        {RawBound::included(B(k3)), RawBound::excluded(B(k2)), {}},
    };
    for (const auto& c : cases) {
        auto it = RangeIter::make(c.lo, c.hi, root_of(t), kFormat, t.mem);
        ASSERT_TRUE(it);
        EXPECT_EQ(walk(*it), c.want);
    }
}

TEST(RangeIter, AReadFailureIsOneErrorThenTheEnd) {
    // A cache too small to keep the leaves: stepping reads the file.
    TreeHarness t(512, kFormat, 0);
    fill(t, 200);
    t.commit();
    auto it = RangeIter::make(RawBound::unbounded(), RawBound::unbounded(), root_of(t), kFormat, t.mem);
    ASSERT_TRUE(it);
    size_t yielded = 0;
    while (true) {
        auto e = it->next();
        ASSERT_TRUE(e);
        ASSERT_TRUE(e->has_value());
        // Five entries come from a healthy file before reads are made to fail.
        if (++yielded == 5) break;
    }
    t.faults->fail_reads = true;
    bool failed = false;
    // The error appears only when a step actually reads a page, so the loop allows up to 100
    // steps. Each step before that must still yield an entry, never the end.
    for (int i = 0; i < 100 && !failed; ++i) {
        auto e = it->next();
        failed = !e.has_value();
        ASSERT_TRUE(failed || e->has_value());
    }
    EXPECT_TRUE(failed);
    t.faults->fail_reads = false;
    // With reads working again, the iterator still reports the end, because the walk ended with
    // the error.
    auto after = it->next();
    ASSERT_TRUE(after);
    EXPECT_FALSE(after->has_value());
}

TEST(RangeIter, DamagedPagesEndTheWalkWithCorrupted) {
    TreeHarness t(512, kFormat);
    fill(t, 200);
    t.commit();
    const PageNumber root = *root_of(t);
    // The root's first child gets the type byte 0.
    auto page = t.page(root);
    // The first child lies on the path to the left end of an unbounded range, so `make` itself
    // meets the damage.
    const PageNumber child = *BranchReader(page.memory(), 8).child_page(0);
    // `damage` returns the original bytes so that `restore` can undo the change before the next
    // case.
    auto saved = t.damage(child, [](MutBytes b) { b[0] = 0; });
    auto it = RangeIter::make(RawBound::unbounded(), RawBound::unbounded(), root, kFormat, t.mem);
    // The error comes from `make`, not from a later `next`, because finding the start descends
    // into that child.
    ASSERT_FALSE(it);
    EXPECT_TRUE(it.error().is(StorageError::Kind::Corrupted));
    t.restore(child, saved);
    // A leaf that claims no entries.
    saved = t.damage(child, [](MutBytes b) { b[2] = b[3] = 0; });
    it = RangeIter::make(RawBound::unbounded(), RawBound::unbounded(), root, kFormat, t.mem);
    ASSERT_FALSE(it);
    EXPECT_TRUE(it.error().is(StorageError::Kind::Corrupted));
}

TEST(TreePageIter, EveryPageOnceBranchesFirst) {
    TreeHarness t(512, kFormat);
    fill(t, 400);
    t.commit();
    std::vector<PageNumber> walked;
    // The reference order: every page reached by `visit_all_pages`, taking the last page of each
    // trail.
    ASSERT_TRUE(visit_all_pages(*t.mem, t.writer.get_root(), kFormat, false, [&](const PageTrail& trail) -> Result<void> {
        walked.push_back(trail.back());
        return {};
    }));
    auto pages = TreePageIter::make(*root_of(t), kFormat, t.mem);
    ASSERT_TRUE(pages);
    std::vector<PageNumber> iterated;
    while (true) {
        auto p = pages->next();
        ASSERT_TRUE(p);
        if (!*p) break;
        iterated.push_back(**p);
    }
    // The same order as the visitor, so each branch comes before its children.
    EXPECT_EQ(iterated, walked);
    // No page number appears twice.
    EXPECT_EQ(std::set<PageNumber>(walked.begin(), walked.end()).size(), walked.size());
    EXPECT_EQ(iterated.front(), *root_of(t));
}

TEST(DrainIter, DeletesWhatItYieldsAndReleasesOnDrop) {
    // Uncommitted pages are freed as soon as they are released; pages of an earlier commit are
    // queued for after commit.
    for (bool committed : {false, true}) {
        SCOPED_TRACE(committed);
        TreeHarness t(512, kFormat);
        fill(t, 200);
        if (committed) t.commit();
        std::set<PageNumber> before;
        // All pages of the tree before the drain, to find out later which ones it replaced.
        ASSERT_TRUE(visit_all_pages(*t.mem, t.writer.get_root(), kFormat, false, [&](const PageTrail& trail) -> Result<void> {
            before.insert(trail.back());
            return {};
        }));
        Blob lo = key_of(100), hi = key_of(300);
        std::vector<uint64_t> drained;
        {
            auto drain = DrainIter::make(t.writer, RawBound::included(B(lo)), RawBound::excluded(B(hi)));
            ASSERT_TRUE(drain);
            while (true) {
                auto e = drain->next();
                ASSERT_TRUE(e);
                if (!*e) break;
                drained.push_back(number_of((*e)->key()));
                // The walk's pages stay as they were until the drain is dropped.
                EXPECT_TRUE(t.exists((*e)->page().get_page_number()));
            }
            // Nothing has been released or queued before the drain is destroyed.
            EXPECT_TRUE(t.freed_list().empty());
        }
        std::vector<uint64_t> want;
        for (uint64_t k = 100; k < 300; k += 2) want.push_back(k);
        EXPECT_EQ(drained, want);
        // Keys 100 to 298 in steps of 2 make 100 entries, leaving 200 - 100 = 100.
        EXPECT_EQ(t.writer.len(), 100u);
        std::set<PageNumber> after;
        ASSERT_TRUE(visit_all_pages(*t.mem, t.writer.get_root(), kFormat, false, [&](const PageTrail& trail) -> Result<void> {
            after.insert(trail.back());
            return {};
        }));
        // Replaced pages of an earlier commit wait for after commit; those of
        // this transaction are free again.
        const auto queue = t.freed_list();
        // Every page the drain took out of the tree is queued exactly once, and still exists, only
        // when it came from a commit.
        for (PageNumber p : before) {
            if (after.count(p)) continue;
            const bool queued = std::count(queue.begin(), queue.end(), p) == 1;
            EXPECT_EQ(queued, committed) << p.to_string();
            EXPECT_EQ(t.exists(p), committed) << p.to_string();
        }
        std::map<Blob, Blob, ModelCompare> model(ModelCompare{kFormat.key_order});
        for (uint64_t i = 0; i < 200; ++i) {
            // The entries outside [100, 300) with the values `fill` gave them.
            if (2 * i < 100 || 2 * i >= 300) model[key_of(2 * i)] = Blob(20, static_cast<uint8_t>(i));
        }
        t.check(model);
    }
}

TEST(DrainIter, StoppedEarlyDeletedOnlyWhatItYielded) {
    TreeHarness t(512, kFormat);
    fill(t, 50);
    t.commit();
    {
        auto drain = DrainIter::make(t.writer, RawBound::unbounded(), RawBound::unbounded());
        ASSERT_TRUE(drain);
        // Seven steps delete keys 0, 2 and so on up to 12, leaving 50 - 7 = 43 entries whose first
        // key is 14.
        for (int i = 0; i < 7; ++i) ASSERT_TRUE(drain->next());
    }
    EXPECT_EQ(t.writer.len(), 43u);
    auto first = RangeIter::make(RawBound::unbounded(), RawBound::unbounded(), root_of(t), kFormat, t.mem);
    ASSERT_TRUE(first);
    EXPECT_EQ(walk(*first).front(), 14u);
    // An empty range deletes nothing and queues nothing.
    Blob k = key_of(1);
    {
        // Key 1 is absent, so the included..included range is empty.
        auto drain = DrainIter::make(t.writer, RawBound::included(B(k)), RawBound::included(B(k)));
        ASSERT_TRUE(drain);
        auto e = drain->next();
        ASSERT_TRUE(e && !*e);
    }
    EXPECT_EQ(t.writer.len(), 43u);
}

}  // namespace
}  // namespace tulm
