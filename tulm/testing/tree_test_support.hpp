// Test support for the B-tree: a writer over a page manager on an in-memory
// file that can be told to fail, a stand-in for the commit (checksums
// finalised bottom-up, a non-durable commit, queued pages released), and an
// invariant checker that walks the whole tree. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "tulm/btree/btree_writer.hpp"
#include "tulm/testing/in_memory_backend.hpp"

namespace tulm::testing {

using Blob = std::vector<uint8_t>;

// Orders a model's keys as a tree of that key order does. (Also spares
// g++ 12's optimised builds a false alarm on std::less of two vectors.)
struct ModelCompare {
    // The key order of the tree under test. Every comparison goes through compare_keys with it, so
    // a std::map keyed by Blob with this comparator iterates in the order check() collects the
    // tree's entries.
    KeyOrder order;
    bool operator()(const Blob& a, const Blob& b) const {
        return compare_keys(order, Bytes(a.data(), a.size()), Bytes(b.data(), b.size())) < 0;
    }
};

// An in-memory file whose reads can be made to fail.
class FaultyBackend final : public StorageBackend {
public:
    // Shared by pointer between the test and the backend, so a test can still flip fail_reads
    // after the page manager has taken ownership of the backend. It is atomic, so flipping it
    // needs no lock.
    struct Faults {
        std::atomic<bool> fail_reads{false};
    };
    explicit FaultyBackend(std::shared_ptr<Faults> faults) : faults_(std::move(faults)) {}
    std::string debug_string() const override { return inner_.debug_string(); }
    std::expected<uint64_t, IoError> len() const override { return inner_.len(); }
    std::expected<void, IoError> read(uint64_t o, std::span<uint8_t> out) const override {
        // Only reads are made to fail. Writes, length changes and syncs still reach the in-memory
        // file, so what was written survives a burst of injected read failures.
        if (faults_->fail_reads) {
            return std::unexpected(IoError::other("injected read failure"));
        }
        return inner_.read(o, out);
    }
    std::expected<void, IoError> set_len(uint64_t l) const override { return inner_.set_len(l); }
    std::expected<void, IoError> sync_data(bool e) const override { return inner_.sync_data(e); }
    std::expected<void, IoError> write(uint64_t o, std::span<const uint8_t> d) const override {
        return inner_.write(o, d);
    }

private:
    std::shared_ptr<Faults> faults_;
    InMemoryBackend inner_;
};

// Creates a page manager over a fresh FaultyBackend and opens it for writing. The size passed
// after page_size is page_size << 12, i.e. 4096 pages (16 MiB at 4 KiB pages), and cache_bytes is
// passed for both cache limits. Failures are reported as non-fatal expectations.
inline std::shared_ptr<PageManager> open_page_manager(uint32_t page_size,
                                                      std::shared_ptr<FaultyBackend::Faults> faults,
                                                      uint64_t cache_bytes) {
    // Small regions keep the allocators' bitmaps small; trees then span
    // several regions.
    auto pm = PageManager::create(std::make_unique<FaultyBackend>(std::move(faults)), DatabaseOptions{page_size, uint64_t{page_size} << 12, cache_bytes, cache_bytes, true});
    EXPECT_TRUE(pm.has_value());
    EXPECT_TRUE((*pm)->begin_writable().has_value());
    return *pm;
}

// Drives one BtreeWriter, started with no root, over its own page manager, and queues the pages it
// frees into `freed`. Members are built in declaration order: faults, mem and freed exist before
// writer takes them, and baseline_ is counted after the writer is built.
class TreeHarness {
public:
    // A small page cache by default, so reads after a commit go to the file.
    TreeHarness(uint32_t page_size, TreeFormat format, uint64_t cache_bytes = 64 * 1024)
        : faults(std::make_shared<FaultyBackend::Faults>()),
          mem(open_page_manager(page_size, faults, cache_bytes)),
          freed(std::make_shared<FreedPageList>()),
          writer(std::nullopt, format, mem, nullptr, freed),
          format_(format),
          baseline_(allocated_pages()) {}

    std::vector<PageNumber> freed_list() const { return freed->pages; }

    bool exists(PageNumber p) const { return exists(mem->allocators(), p); }
    // The region index is checked before region_allocators is indexed, so a page number beyond the
    // file's regions counts as not allocated.
    static bool exists(const Allocators& a, PageNumber p) {
        return p.region < a.region_allocators.size() &&
               a.region_allocators[p.region].is_allocated(p.page_index, p.page_order);
    }
    // Pages allocated in the file, and how many were before the tree began.
    size_t allocated_pages() const {
        auto a = mem->allocators();
        size_t n = 0;
        for (const auto& region : a.region_allocators) {
            for (uint32_t i = 0; i < region.len(); ++i) {
                n += !region.is_free_block(i, 0);
            }
        }
        return n;
    }
    size_t baseline() const { return baseline_; }

    SharedPage page(PageNumber n) {
        auto p = mem->get_page(n);
        EXPECT_TRUE(p.has_value());
        return std::move(*p);
    }

    // Changes a page's bytes behind the tree's back, as damage in the file
    // would; returns the old bytes.
    Blob damage(PageNumber n, const std::function<void(MutBytes)>& change) {
        auto w = mem->get_page_mut(n);
        EXPECT_TRUE(w.has_value());
        Blob saved(w->memory().begin(), w->memory().end());
        change(w->memory_mut());
        return saved;
    }
    // Copies `bytes` over the page from its start. It expects the blob that damage() returned for
    // this page, which is the same length as the page.
    void restore(PageNumber n, const Blob& bytes) {
        auto w = mem->get_page_mut(n);
        std::copy(bytes.begin(), bytes.end(), w->memory_mut().begin());
    }

    // Finalises the checksums of this transaction's pages, then releases the
    // pages queued for after commit.
    void commit() {
        // An ASSERT in a void function returns from commit(), so a writer that recorded a failure
        // commits nothing and its queued pages stay queued.
        ASSERT_FALSE(writer.failure().has_value());
        // finalize() computes the deferred checksums bottom-up from the root, and the root's own
        // final checksum is stored in the root record before it is committed.
        if (auto root = writer.get_root()) {
            root->checksum = finalize(root->root);
            writer.set_root(root);
        }
        // transaction_ starts at 1 and is pre-incremented, so the first commit uses id 2, the next
        // 3, and so on.
        ASSERT_TRUE(mem->non_durable_commit(writer.get_root(), std::nullopt, std::nullopt,
                                            TransactionId(++transaction_))
                        .has_value());
        // Queued pages go back to the allocators only after the new root is committed, so the old
        // tree's pages stay allocated while it is still the committed one.
        for (PageNumber p : freed->pages) {
            ASSERT_TRUE(mem->free(p).has_value());
        }
        freed->pages.clear();
        // Arms the full page count for the next check() only.
        check_pages_ = true;
    }

    // Walks the tree: order, separators, balance, page bounds, checksums,
    // entry count, and that every live page is either in the tree or queued.
    // Compares the entries with `model`. Returns the tree's depth.
    template <class Model>
    size_t check(const Model& model) {
        std::vector<std::pair<Blob, Blob>> entries;
        std::set<PageNumber> pages;
        size_t depth = 0;
        // With no root, depth stays 0 and the model must be empty. Otherwise the root is depth 1,
        // so a tree that is a single leaf returns 1.
        if (auto root = writer.get_root()) {
            std::optional<size_t> leaf_depth;
            walk(root->root, root->checksum, std::nullopt, std::nullopt, 1, leaf_depth, entries,
                 pages);
            depth = leaf_depth.value_or(0);
            EXPECT_EQ(root->length, entries.size());
        }
        EXPECT_EQ(entries.size(), model.size());
        auto it = model.begin();
        // Bounded by both sequences, so a size mismatch already reported above does not step past
        // the model's end.
        for (size_t i = 0; i < entries.size() && it != model.end(); ++i, ++it) {
            EXPECT_EQ(entries[i].first, it->first) << "entry " << i;
            EXPECT_EQ(entries[i].second, it->second) << "entry " << i;
        }
        // The allocators are copied once, so every exists() check below sees one state.
        const Allocators allocators = mem->allocators();
        for (PageNumber p : freed->pages) {
            EXPECT_FALSE(pages.count(p)) << "queued page still in the tree " << p.to_string();
            EXPECT_TRUE(exists(allocators, p)) << "queued page already free " << p.to_string();
        }
        for (PageNumber p : pages) {
            EXPECT_TRUE(exists(allocators, p)) << "the tree reaches a free page " << p.to_string();
        }
        // Counting every page of the file is slow: only after a commit.
        if (check_pages_) {
            check_pages_ = false;
            // Example: a baseline of 10, a tree of 3 order-0 pages and one queued order-1 page
            // expect 10 + 3 + 2 = 15 allocated pages.
            EXPECT_EQ(allocated_pages(), baseline_ + page_count(pages) + page_count(freed->pages))
                << "pages leaked or released twice";
        }
        return depth;
    }

    std::shared_ptr<FaultyBackend::Faults> faults;
    std::shared_ptr<PageManager> mem;
    std::shared_ptr<FreedPageList> freed;
    BtreeWriter writer;

private:
    template <class C>
    static size_t page_count(const C& pages) {
        size_t n = 0;
        for (PageNumber p : pages) {
            n += size_t{1} << p.page_order;
        }
        return n;
    }

    // A committed page already carries its final checksum and is only read, so committed subtrees
    // are not descended. An uncommitted branch first finalizes each uncommitted child, then writes
    // those checksums into its child slots, and only then computes its own, so each parent's
    // checksum covers its children's final values.
    Checksum finalize(PageNumber n) {
        if (!mem->uncommitted(n)) {
            auto p = mem->get_page(n);
            return checksum_of(*p);
        }
        std::vector<std::pair<size_t, Checksum>> children;
        {
            auto p = mem->get_page(n);
            if (p->memory()[0] == BRANCH) {
                BranchReader branch(p->memory(), format_.key_width);
                for (size_t i = 0; i <= branch.num_keys(); ++i) {
                    if (mem->uncommitted(*branch.child_page(i))) {
                        children.push_back({i, finalize(*branch.child_page(i))});
                    }
                }
            }
        }
        if (!children.empty()) {
            auto w = mem->get_page_mut(n);
            BranchReader branch(w->memory(), format_.key_width);
            // write_child_page sets both number and checksum, so each child's page number is read
            // and written back unchanged along with its new checksum.
            std::vector<PageNumber> numbers;
            for (auto [i, sum] : children) {
                numbers.push_back(*branch.child_page(i));
            }
            BranchEditor editor(w->memory_mut());
            for (size_t c = 0; c < children.size(); ++c) {
                editor.write_child_page(children[c].first, numbers[c], children[c].second);
            }
        }
        // Read again after the edit, so the returned checksum covers the updated child slots.
        auto p = mem->get_page(n);
        return checksum_of(*p);
    }

    // The first byte picks the node kind: LEAF is checksummed as a leaf with key and value widths,
    // and any other kind as a branch. A failed checksum records a non-fatal failure and yields 0.
    Checksum checksum_of(const SharedPage& p) {
        auto sum = p.memory()[0] == LEAF
                       ? leaf_checksum(p.memory(), p.get_page_number(), format_.key_width,
                                       format_.value_width)
                       : branch_checksum(p.memory(), p.get_page_number(), format_.key_width);
        EXPECT_TRUE(sum.has_value());
        return sum.value_or(0);
    }

    // Depth-first, children left to right, so `entries` fills in key order. `lower` is exclusive
    // and `upper` inclusive: a key equal to a branch separator belongs to the child on its left.
    // Inserting into `pages` detects a page reached twice.
    void walk(PageNumber n, Checksum checksum, const std::optional<Blob>& lower,
              const std::optional<Blob>& upper, size_t depth, std::optional<size_t>& leaf_depth,
              std::vector<std::pair<Blob, Blob>>& entries, std::set<PageNumber>& pages) {
        ASSERT_LT(depth, 70u);
        ASSERT_TRUE(pages.insert(n).second) << "page reached twice " << n.to_string();
        auto got = mem->get_page(n);
        ASSERT_TRUE(got.has_value()) << n.to_string();
        const SharedPage& page = *got;
        Bytes mem_bytes = page.memory();
        // A deferred checksum is allowed only on an uncommitted page, because commit() replaces
        // every deferred one before committing.
        if (checksum == DEFERRED_CHECKSUM) {
            EXPECT_TRUE(mem->uncommitted(n)) << "pending checksum on a committed page";
        } else {
            EXPECT_EQ(checksum_of(page), checksum) << n.to_string();
        }
        auto in_bounds = [&](Bytes key) {
            if (lower) {
                EXPECT_TRUE(compare_keys(format_.key_order, key, *lower) > 0) << "below separator";
            }
            if (upper) {
                EXPECT_TRUE(compare_keys(format_.key_order, key, *upper) <= 0) << "above separator";
            }
        };
        if (mem_bytes[0] == LEAF) {
            LeafReader leaf(mem_bytes, format_.key_width, format_.value_width);
            ASSERT_GE(leaf.num_pairs(), 1u) << "empty leaf";
            ASSERT_LE(*leaf.total_length(), mem_bytes.size());
            // The first leaf reached sets leaf_depth and every later leaf must match it, which
            // checks that the tree is balanced.
            if (leaf_depth) {
                EXPECT_EQ(*leaf_depth, depth) << "leaves at different depths";
            }
            leaf_depth = depth;
            for (size_t i = 0; i < leaf.num_pairs(); ++i) {
                auto e = leaf.entry(i);
                ASSERT_TRUE(e.has_value());
                in_bounds(e->key);
                // Comparing with the last collected entry checks order across leaf boundaries, not
                // only within one leaf.
                if (!entries.empty()) {
                    EXPECT_TRUE(
                        compare_keys(format_.key_order, Bytes(entries.back().first), e->key) < 0)
                        << "keys out of order";
                }
                entries.push_back({Blob(e->key.begin(), e->key.end()),
                                   Blob(e->value.begin(), e->value.end())});
            }
            return;
        }
        ASSERT_EQ(mem_bytes[0], BRANCH);
        BranchReader branch(mem_bytes, format_.key_width);
        const size_t k = branch.num_keys();
        ASSERT_GE(k, 1u);
        ASSERT_LE(*branch.total_length(), mem_bytes.size());
        // A branch with k keys has k+1 children. Child i lies above key i-1 and at or below key i,
        // with the branch's own bounds at the ends. Example: keys [b, d] give children (lower, b],
        // (b, d] and (d, upper].
        for (size_t i = 0; i <= k; ++i) {
            std::optional<Blob> lo = lower, hi = upper;
            if (i > 0) {
                auto key = branch.key(i - 1);
                ASSERT_TRUE(key.has_value());
                lo = Blob(key->begin(), key->end());
                // Each separator must itself lie within the branch's own bounds.
                in_bounds(*key);
            }
            if (i < k) {
                auto key = branch.key(i);
                ASSERT_TRUE(key.has_value());
                hi = Blob(key->begin(), key->end());
            }
            walk(*branch.child_page(i), *branch.child_checksum(i), lo, hi, depth + 1, leaf_depth,
                 entries, pages);
            // A fatal ASSERT inside the nested walk returns only from that call; this check stops
            // the rest of the walk as well.
            if (::testing::Test::HasFatalFailure()) {
                return;
            }
        }
    }

    TreeFormat format_;
    size_t baseline_;
    uint64_t transaction_ = 1;
    bool check_pages_ = false;
};

}  // namespace tulm::testing
