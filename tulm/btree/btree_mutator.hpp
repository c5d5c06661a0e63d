// One change of one copy-on-write B-tree in the running write transaction:
// an insert, a delete, or an in-place overwrite of a reserved value.
//
// The mutator never changes a committed page: it builds new pages and
// releases the ones they replace through `free_page` (at once when the
// transaction wrote them itself and `modify_uncommitted` allows it, else onto
// the `freed` list for after commit). Pages the transaction wrote itself are
// edited in place while they have room. Every page it writes is entered with
// `DEFERRED_CHECKSUM`; real checksums are computed before commit.
//
// The root changes only when the change succeeds. A change that fails after
// it has released or edited a page reports so through `touched()`; the writer
// then refuses further use of the tree (see `BtreeWriter`).
//
// A mutator lives for one call on the write transaction's thread; it owns
// nothing and borrows the root, the page manager and the freed list from its
// creator, which keeps them alive and locked for the call.
#pragma once

#include <optional>
#include <utility>
#include <vector>

#include "tulm/btree/btree.hpp"

namespace tulm {

class TreeMutator {
public:
    TreeMutator(std::optional<TreeRoot>& root, PageManager& mem, std::vector<PageNumber>& freed,
                bool modify_uncommitted, const TreeFormat& format)
        : root_(root), mem_(mem), freed_(freed), modify_uncommitted_(modify_uncommitted),
          format_(format) {}
    TreeMutator(const TreeMutator&) = delete;
    TreeMutator& operator=(const TreeMutator&) = delete;

    // (guard of the value the key had before, writable handle on the stored value)
    Result<std::pair<std::optional<ValueGuard>, ValueGuardMut>> insert(Bytes key, Bytes value);
    // The removed value's guard; none when the key was absent.
    Result<std::optional<ValueGuard>> remove(Bytes key);
    // Overwrites an existing value in place; see BtreeWriter::insert_inplace.
    Result<void> insert_inplace(Bytes key, Bytes value);

    // Releases a page the change no longer uses.
    void free_page(PageNumber page);

    // Whether the change has released or edited a page, so that a failure
    // from here on may leave the unchanged root reaching released pages.
    bool touched() const { return touched_; }

private:
    struct Split {
        std::vector<uint8_t> key;
        PageNumber page;
        Checksum checksum;
    };
    struct InsertResult {
        PageNumber new_page;
        Checksum new_checksum;
        std::optional<Split> split;
        ValueGuardMut inserted_value;
        std::optional<ValueGuard> old_value;
    };

    enum class Outcome : uint8_t {
        Settled,          // (page, checksum): the subtree needs nothing more
        LeafEmptied,      // the leaf held only the removed entry and is gone
        LeafUnderfull,    // (leaf bytes, position): the parent builds the rest
        BranchUnderfull,  // (page, checksum): rebuilt below a third of a page
        BranchCollapsed,  // (page, checksum) of the branch's only child
    };
    struct DeleteOutcome {
        Outcome kind;
        PageNumber page;
        Checksum checksum = 0;
        std::optional<SharedPage> leaf;  // LeafUnderfull: the old leaf's bytes
        size_t position = 0;             // LeafUnderfull: the removed entry
    };
    using DeleteResult = std::pair<DeleteOutcome, std::optional<ValueGuard>>;

    // One step down from a branch during a change: the child `key` leads
    // to, its page, and whether the branch may be edited in place. A branch
    // that will be rebuilt is checked whole first.
    struct Descent {
        BranchReader branch;
        ChildRef child;
        Checksum child_checksum;
        bool in_place;
        SharedPage child_page;
    };
    Result<Descent> descend(const SharedPage& page, Bytes key);

    // `rightmost`: the page is the last one of its level (every step down
    // took a branch's last child), so a key past its last one is past every
    // key of the tree: an append.
    Result<InsertResult> insert_helper(SharedPage page, Checksum checksum, Bytes key, Bytes value,
                                       size_t depth, bool rightmost);
    Result<InsertResult> insert_leaf(SharedPage page, Checksum checksum, Bytes key, Bytes value,
                                     bool rightmost);
    Result<InsertResult> insert_branch(SharedPage page, Checksum checksum, Bytes key, Bytes value,
                                       size_t depth, bool rightmost);

    Result<DeleteResult> delete_helper(SharedPage page, Checksum checksum, Bytes key,
                                       size_t depth);
    Result<DeleteResult> delete_leaf(SharedPage page, Checksum checksum, Bytes key);
    Result<DeleteResult> delete_branch(SharedPage page, Checksum checksum, Bytes key,
                                       size_t depth);
    Result<DeleteOutcome> finish_branch(const BranchBuilder& builder);

    Result<void> insert_inplace_helper(MutablePage page, Bytes key, Bytes value, size_t depth);

    // Frees a page the running transaction allocated.
    void release_now(PageNumber page);
    // Frees a page this change built but never linked into the tree.
    void release_unlinked(MutablePage page);
    // A new page for a leaf or branch of `used` bytes, every byte past them
    // (and the header bytes no writer sets) cleared.
    Result<MutablePage> new_page(size_t used);
    // A new page holding a copy of `used`, the used bytes of a page.
    Result<MutablePage> copy_page(Bytes used);
    // Builds one page of `builder`'s entries [begin, end) (or keys).
    Result<MutablePage> build_leaf(const LeafBuilder& builder, size_t begin, size_t end);
    // A new leaf holding the one entry `key`, `value`.
    Result<MutablePage> build_single_leaf(Bytes key, Bytes value);
    // A new page with the used bytes of `branch`, child `child` replaced.
    Result<PageNumber> copy_branch(const BranchReader& branch, size_t child, PageNumber page,
                                   Checksum checksum);
    Result<MutablePage> build_branch(const BranchBuilder& builder, size_t key_begin,
                                     size_t key_end);
    // The pages a builder's entries make: one page when they fit, else two
    // and the key that separates them. `left_count` is the number of the
    // builder's entries (of a leaf) in `left`.
    struct Built {
        MutablePage left;
        std::optional<MutablePage> right;
        std::vector<uint8_t> separator;
        size_t left_count = 0;
    };
    Result<Built> build_one_or_two(const LeafBuilder& builder);
    // `appended`: the last child is new at the end of the tree; a split then
    // leaves every other child on the left page (see `insert_branch`).
    Result<Built> build_one_or_two(const BranchBuilder& builder, bool appended = false);
    // Releases the leaf that held a value the change hands back, and wraps
    // that value's range in a guard that keeps the bytes readable.
    ValueGuard release_value_leaf(SharedPage leaf, std::pair<size_t, size_t> range,
                                  bool uncommitted);
    // Releases the leaf an insert replaced; with `old_range` (the key was
    // there) through `release_value_leaf`, handing back the old value.
    std::optional<ValueGuard> release_replaced_leaf(SharedPage leaf,
                                                    std::optional<std::pair<size_t, size_t>> old_range,
                                                    bool uncommitted);

    std::optional<TreeRoot>& root_;
    PageManager& mem_;
    std::vector<PageNumber>& freed_;
    bool modify_uncommitted_;
    const TreeFormat& format_;
    bool touched_ = false;
};

}  // namespace tulm
