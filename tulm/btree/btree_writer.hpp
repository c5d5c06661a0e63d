// Changing one B-tree of a database.
//
// `BtreeWriter` is the writable form of one tree inside the running write
// transaction; every change runs one `TreeMutator` (btree_mutator.hpp). Its
// lookups see the tree as it stands now. `FreedTree` is the writer of the
// freed-pages tree.
//
// Threads: a writer belongs to the write transaction's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tulm/btree/btree.hpp"

namespace tulm {

// Pages that changes of a transaction's trees stopped using and that may only
// be released after commit. Several trees of one transaction share one list;
// like the transaction, it is used by one thread at a time.
struct FreedPageList {
    std::vector<PageNumber> pages;
};

// The writable form of one tree in the running write transaction.
//
// A change that fails before it has released or edited a page leaves the tree
// as it was. One that fails later (an I/O error, a damaged page met on the way
// back up) may have freed pages that the unchanged root still
// reaches: the writer then keeps that error and answers every later call with
// it, so the transaction cannot go on to commit a tree with dangling links; it
// must be aborted. `failure()` tells the transaction.
class BtreeWriter {
public:
    BtreeWriter(std::optional<TreeRoot> root, TreeFormat format, std::shared_ptr<PageManager> mem,
                std::shared_ptr<TransactionGuard> guard, std::shared_ptr<FreedPageList> freed_pages)
        : root_(root),
          format_(format),
          mem_(std::move(mem)),
          guard_(std::move(guard)),
          freed_pages_(std::move(freed_pages)) {}
    BtreeWriter(BtreeWriter&&) noexcept = default;
    BtreeWriter& operator=(BtreeWriter&&) noexcept = default;

    // The old value's guard when the key was present.
    Result<std::optional<ValueGuard>> insert(Bytes key, Bytes value);
    // The removed value's guard, none when the key was absent.
    Result<std::optional<ValueGuard>> remove(Bytes key);
    // Overwrites the value of a key inserted earlier in this transaction,
    // with a value no longer than the stored one, allocating and freeing
    // nothing (the allocator state and table definitions at commit).
    Result<void> insert_inplace(Bytes key, Bytes value);

    Result<std::optional<ValueGuard>> get(Bytes key) const;
    Result<std::optional<std::pair<ValueGuard, ValueGuard>>> last() const;

    // A fresh view of the tree as it stands now (cache hint Normal).
    Result<Btree> view() const;

    const std::optional<TreeRoot>& get_root() const { return root_; }
    // For the checksum finalisation before commit, which writes the final
    // root checksum back.
    void set_root(std::optional<TreeRoot> root) { root_ = root; }
    uint64_t len() const { return root_ ? root_->length : 0; }
    const TreeFormat& format() const { return format_; }
    const std::shared_ptr<PageManager>& page_manager() const { return mem_; }
    const std::shared_ptr<TransactionGuard>& transaction_guard() const { return guard_; }
    const std::shared_ptr<FreedPageList>& freed_pages() const { return freed_pages_; }

    // The error of a change that failed after it had touched pages; while
    // set, every operation returns it.
    const std::optional<StorageError>& failure() const { return failure_; }

protected:
    // Runs one mutator over the root.
    template <class F>
    auto run_change(F&& change);

    std::optional<TreeRoot> root_;
    TreeFormat format_;
    std::shared_ptr<PageManager> mem_;
    std::shared_ptr<TransactionGuard> guard_;
    std::shared_ptr<FreedPageList> freed_pages_;
    // Set by a change that failed after touching pages.
    std::optional<StorageError> failure_;
};

// Writer of the freed-pages tree (16-byte `FreedTableKey` keys, variable
// `FreedList` values).
//
// FreedList value: u16 count, then `count` page numbers in their 8-byte form,
// then zero bytes up to the reserved length.
class FreedTree : public BtreeWriter {
public:
    FreedTree(std::optional<TreeRoot> root, std::shared_ptr<PageManager> mem,
              std::shared_ptr<TransactionGuard> guard, std::shared_ptr<FreedPageList> freed_pages)
        : BtreeWriter(root, format(), std::move(mem), std::move(guard), std::move(freed_pages)) {}

    static TreeFormat format() { return TreeFormat{16, std::nullopt, KeyOrder::FreedTableKey}; }

    // Inserts `key` with `length` zero bytes and hands back the new value,
    // writable in place. `length` must be at least 8.
    Result<ValueGuardMut> insert_freed_list(FreedTableKey key, uint32_t length);
};

}  // namespace tulm
