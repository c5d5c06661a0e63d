// Reading one B-tree of a database.
//
// `Btree` is a read view: a tree's root, its root page read once, and the
// handles needed to read further pages. Lookups hand out `ValueGuard`s that
// keep the value's bytes alive (normally by holding the page that contains
// them). The writable form of a tree is `BtreeWriter` (btree_writer.hpp).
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
#include "tulm/btree/btree_base.hpp"
#include "tulm/page_store/page_manager.hpp"
#include "tulm/types.hpp"

namespace tulm {

class TransactionGuard;


// Handle on one stored value (or key). Move-only. The bytes stay readable as
// long as the guard lives, also when their page has been freed meanwhile: it
// holds the page, or a copy of the bytes.
class ValueGuard {
public:
    enum class Storage : uint8_t { Page, Copy };

    static ValueGuard of_page(SharedPage page, size_t offset, size_t length) {
        return ValueGuard(std::move(page), offset, length);
    }
    static ValueGuard copy_of(Bytes bytes) {
        std::vector<uint8_t> copy(bytes.begin(), bytes.end());
        const size_t n = copy.size();
        return ValueGuard(std::move(copy), 0, n);
    }

    ValueGuard(ValueGuard&&) noexcept = default;
    ValueGuard& operator=(ValueGuard&&) noexcept = default;

    Storage storage() const { return std::holds_alternative<SharedPage>(held_) ? Storage::Page : Storage::Copy; }
    // Whether the bytes are a view of the file's map (see CachedFile): they
    // stay unchanged only while the snapshot they were read from lives.
    bool borrows_map() const {
        const auto* page = std::get_if<SharedPage>(&held_);
        return page != nullptr && page->buffer().is_view();
    }
    Bytes bytes() const {
        if (auto* page = std::get_if<SharedPage>(&held_)) return page->memory().subspan(offset_, length_);
        const auto& copy = std::get<std::vector<uint8_t>>(held_);
        return Bytes(copy.data(), copy.size());
    }

    // The decoded value; it may borrow from the guard (text, byte strings).
    // Bytes that are not a byte form of T can only come from a damaged file.
    template <class T>
    Result<T> value() const {
        auto v = TypeTraits<T>::from_bytes(bytes());
        if (!v) return std::unexpected(undecodable());
        return std::move(*v);
    }

private:
    template <class H>
    ValueGuard(H held, size_t offset, size_t length) : held_(std::move(held)), offset_(offset), length_(length) {}
    StorageError undecodable() const;

    std::variant<SharedPage, std::vector<uint8_t>> held_;
    size_t offset_;
    size_t length_;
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

// Branch pages a read view of a committed tree has met, kept by the view
// so that its later lookups descend through them without the page cache: no
// stripe lock, no reference count, no probe of a map that every reader
// shares. The upper levels of a tree are on every reader's path, and those
// shared cache lines are what stops lookups from scaling over threads.
//
// Only views of a pinned snapshot use it (hint `Clean`): the pages they reach
// never change and are not reused while the view's transaction guard lives.
// Direct-mapped and bounded; a slot keeps the page nearest the root that
// fell into it, since those are the ones every lookup passes.
//
// Belongs to one view and is used by the thread that uses the view.
class BranchCache {
public:
    static constexpr size_t SLOTS = 128;

    const SharedPage* find(PageNumber page) const {
        const Slot& s = slots_[slot_of(page)];
        return s.page && s.page->get_page_number() == page ? &*s.page : nullptr;
    }
    // Offers a branch page met at `depth` below the root.
    void offer(const SharedPage& page, size_t depth) {
        Slot& s = slots_[slot_of(page.get_page_number())];
        if (!s.page || depth < s.depth) {
            s.page = page;
            s.depth = depth;
        }
    }

private:
    struct Slot {
        std::optional<SharedPage> page;
        size_t depth = 0;
    };
    static size_t slot_of(PageNumber page) {
        return (page.to_u64() * 0x9E3779B97F4A7C15ull) >> 57;  // top 7 bits: 128 slots
    }
    Slot slots_[SLOTS];
};

// The point lookup shared by views and writers: from a root page down to the
// value of `key`. Reads child pages with `hint`, through `branches` when
// given (views of a pinned snapshot only).
Result<std::optional<ValueGuard>> tree_get(const PageManager& mem, const SharedPage& root_page,
                                           Bytes key, const TreeFormat& format, PageHint hint,
                                           BranchCache* branches = nullptr);
// The greatest key and its value: (key guard, value guard).
Result<std::optional<std::pair<ValueGuard, ValueGuard>>> tree_last(const PageManager& mem,
                                                                   SharedPage root_page,
                                                                   const TreeFormat& format,
                                                                   PageHint hint);

// Read view of one tree. Holds the root page read when it was made; never
// changes afterwards (a writer's later changes are seen by later views).
// A view of a pinned snapshot (hint `Clean`) also keeps the branch pages its
// lookups met (`BranchCache`), so it is used by one thread at a time; a copy
// starts with no branch pages of its own.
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

public:
    Btree(const Btree& o)
        : root_page_(o.root_page_), guard_(o.guard_), mem_(o.mem_), root_(o.root_), hint_(o.hint_), format_(o.format_) {}
    Btree& operator=(const Btree& o) {
        if (this != &o) *this = Btree(o);
        return *this;
    }
    Btree(Btree&&) noexcept = default;
    Btree& operator=(Btree&&) noexcept = default;

private:
    // Made at the first lookup that passes a branch, for views of a pinned
    // snapshot only.
    BranchCache* branch_cache() const;

    // Members are destroyed in reverse order: the page manager handle first,
    // then the transaction guard, then the root page.
    std::optional<SharedPage> root_page_;
    std::shared_ptr<TransactionGuard> guard_;
    std::shared_ptr<PageManager> mem_;
    std::optional<TreeRoot> root_;
    PageHint hint_;
    TreeFormat format_;
    // Destroyed before the handles above (declared last).
    mutable std::unique_ptr<BranchCache> branches_;
};

}  // namespace tulm
