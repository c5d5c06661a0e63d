// Reading and changing one B-tree of a database.
//
// `Btree` is a read view: a tree's root, its root page read once, and the
// handles needed to read further pages. `BtreeWriter` is the writable form of
// one tree inside the running write transaction; every change runs one
// `TreeMutator` (btree_mutator.hpp). Lookups hand out `ValueGuard`s that keep
// the value's bytes alive (normally by holding the page that contains them).
//
// The code works on byte forms and a `TreeFormat` (fixed widths and key
// order), so it exists once for every key and value type; `ValueGuard::value`
// and `key_bytes` are the thin typed layer on top.
//
// Damaged pages: lookups and changes do not verify checksums, but they never
// read outside a page and never descend more than `MAX_TREE_DEPTH` levels, so
// a damaged page or a cycle of child links gives `StorageError::Corrupted`
// naming the page, not a crash or a hang.
//
// Threads: a view may be used from any thread that owns it; the page manager
// and the transaction guard are shared through atomic reference counts. A
// writer belongs to the write transaction's thread.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "tulm/error.hpp"
#include "tulm/sync.hpp"
#include "tulm/tree_store/btree_base.hpp"
#include "tulm/tree_store/page_store/page_manager.hpp"
#include "tulm/types.hpp"

namespace tulm {

class TransactionGuard;

// Every branch has at least two children and every leaf at least one entry,
// so a tree whose entry count fits in 64 bits is at most 64 levels deep. A
// descent that goes deeper follows a cycle of child links in a damaged file.
inline constexpr size_t MAX_TREE_DEPTH = 64;

template <class T>
using Result = std::expected<T, StorageError>;

// The byte form of a typed key or value, owned or borrowed as the type's
// traits give it; `bytes()` views it.
template <class T>
class ByteForm {
public:
    explicit ByteForm(const T& v) : form_(TypeTraits<T>::to_bytes(v)) {}
    Bytes bytes() const {
        if constexpr (std::is_same_v<Form, Bytes>) {
            return form_;
        } else {
            return Bytes(form_.data(), form_.size());
        }
    }

private:
    using Form = decltype(TypeTraits<T>::to_bytes(std::declval<const T&>()));
    Form form_;
};

// A removal that a deletion left to the guard of the removed value: the
// entry stays in its leaf until the guard is dropped.
struct DeferredRemoval {
    size_t entry_index;
    std::optional<uint32_t> key_width;
    std::optional<uint32_t> value_width;
};

// Handle on one stored value (or key). Move-only. The bytes stay readable as
// long as the guard lives, also when their page has been freed meanwhile.
// A guard returned by an in-place removal holds the leaf writable; it must be
// dropped before the same tree is read or changed again.
class ValueGuard {
public:
    enum class Storage : uint8_t { ReadOnlyPage, WritablePage, OwnedCopy, FreedPageBytes };

    static ValueGuard read_only(SharedPage page, size_t offset, size_t length) {
        return ValueGuard(Storage::ReadOnlyPage, std::move(page), offset, length);
    }
    // Bytes of a page already returned to the allocator.
    static ValueGuard freed_page(SharedPage page, size_t offset, size_t length) {
        return ValueGuard(Storage::FreedPageBytes, std::move(page), offset, length);
    }
    static ValueGuard owned_copy(Bytes bytes) {
        std::vector<uint8_t> copy(bytes.begin(), bytes.end());
        const size_t n = copy.size();
        return ValueGuard(Storage::OwnedCopy, std::move(copy), 0, n);
    }
    static ValueGuard with_removal(MutablePage page, size_t offset, size_t length,
                                   DeferredRemoval removal) {
        ValueGuard g(Storage::WritablePage, std::move(page), offset, length);
        g.removal_ = removal;
        return g;
    }

    ValueGuard(ValueGuard&& o) noexcept;
    ValueGuard& operator=(ValueGuard&& o) noexcept;
    ValueGuard(const ValueGuard&) = delete;
    ValueGuard& operator=(const ValueGuard&) = delete;
    ~ValueGuard() { release(); }

    Storage storage() const { return kind_; }
    bool has_deferred_removal() const { return removal_.has_value(); }

    Bytes bytes() const;

    // The decoded value; it may borrow from the guard (text, byte strings).
    // Bytes that are not a byte form of T can only come from a damaged file.
    template <class T>
    Result<T> value() const {
        auto v = TypeTraits<T>::from_bytes(bytes());
        if (!v) {
            return std::unexpected(undecodable());
        }
        return std::move(*v);
    }

private:
    template <class S>
    ValueGuard(Storage kind, S storage, size_t offset, size_t length)
        : kind_(kind), storage_(std::move(storage)), offset_(offset), length_(length) {}

    void release() noexcept;
    StorageError undecodable() const;

    Storage kind_;
    std::variant<std::monostate, SharedPage, MutablePage, std::vector<uint8_t>> storage_;
    size_t offset_;
    size_t length_;
    std::optional<DeferredRemoval> removal_;
};

// Writable handle on the value bytes of the entry just stored: the page that
// holds them, taken out of the write buffer until the handle is dropped.
class ValueGuardMut {
public:
    ValueGuardMut(MutablePage page, size_t offset, size_t length)
        : page_(std::move(page)), offset_(offset), length_(length) {}
    ValueGuardMut(ValueGuardMut&&) noexcept = default;
    ValueGuardMut& operator=(ValueGuardMut&&) noexcept = default;

    MutBytes value() { return page_.memory_mut().subspan(offset_, length_); }
    Bytes bytes() const { return page_.memory().subspan(offset_, length_); }
    PageNumber page_number() const { return page_.get_page_number(); }

private:
    MutablePage page_;
    size_t offset_;
    size_t length_;
};

// The point lookup shared by views and writers: from a root page down to the
// value of `key`. Reads child pages with `hint`.
Result<std::optional<ValueGuard>> tree_get(const PageManager& mem, SharedPage root_page,
                                           Bytes key, const TreeFormat& format, PageHint hint);
// The greatest key and its value: (key guard, value guard).
Result<std::optional<std::pair<ValueGuard, ValueGuard>>> tree_last(const PageManager& mem,
                                                                   SharedPage root_page,
                                                                   const TreeFormat& format,
                                                                   PageHint hint);

// Read view of one tree. Holds the root page read when it was made; never
// changes afterwards (a writer's later changes are seen by later views).
class Btree {
public:
    // Reads the root page with `hint`. On failure the handles given are
    // released (the page manager's first, then the guard) before returning.
    static Result<Btree> make(std::optional<TreeRoot> root, PageHint hint,
                              std::shared_ptr<TransactionGuard> guard,
                              std::shared_ptr<PageManager> mem, TreeFormat format);

    Result<std::optional<ValueGuard>> get(Bytes key) const;
    Result<std::optional<std::pair<ValueGuard, ValueGuard>>> last() const;

    const std::optional<TreeRoot>& root() const { return root_; }
    const std::optional<SharedPage>& root_page() const { return root_page_; }
    PageHint hint() const { return hint_; }
    const TreeFormat& format() const { return format_; }
    const std::shared_ptr<PageManager>& page_manager() const { return mem_; }
    const std::shared_ptr<TransactionGuard>& transaction_guard() const { return guard_; }

private:
    Btree(std::optional<SharedPage> root_page, std::shared_ptr<TransactionGuard> guard,
          std::shared_ptr<PageManager> mem, std::optional<TreeRoot> root, PageHint hint,
          TreeFormat format)
        : root_page_(std::move(root_page)),
          guard_(std::move(guard)),
          mem_(std::move(mem)),
          root_(root),
          hint_(hint),
          format_(format) {}

    // Members are destroyed in reverse order: the page manager handle first,
    // then the transaction guard, then the root page.
    std::optional<SharedPage> root_page_;
    std::shared_ptr<TransactionGuard> guard_;
    std::shared_ptr<PageManager> mem_;
    std::optional<TreeRoot> root_;
    PageHint hint_;
    TreeFormat format_;
};

// Pages that changes of a transaction's trees stopped using and that may only
// be released after commit. Several trees of one transaction may share one
// list; a change holds the lock for its whole length.
// A panic while the lock is held poisons it: later changes panic too.
struct FreedPageList {
    PoisoningMutex lock;
    std::vector<PageNumber> pages;
};

// The writable form of one tree in the running write transaction.
//
// A change that fails before it has released or edited a page leaves the tree
// as it was. One that fails later (an I/O error, a damaged page met on the way
// back up, a panic) may have freed pages that the unchanged root still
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
    const std::optional<StorageError>& failure() const {
        check_failure();
        return failure_;
    }

protected:
    // Runs one mutator over the root; defined in btree.cpp.
    template <class F>
    auto run_change(F&& change);

    std::optional<TreeRoot> root_;
    TreeFormat format_;
    std::shared_ptr<PageManager> mem_;
    std::shared_ptr<TransactionGuard> guard_;
    std::shared_ptr<FreedPageList> freed_pages_;
    std::optional<StorageError> check_failure() const;

    // Set by a change that failed after touching pages, or (through
    // `change_in_progress_`) by one that a panic cut short.
    mutable std::optional<StorageError> failure_;
    mutable bool change_in_progress_ = false;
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
