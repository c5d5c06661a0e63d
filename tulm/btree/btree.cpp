#include "tulm/btree/btree.hpp"

#include <fmt/format.h>

#include <exception>

#include "platform/panic.hpp"

namespace tulm {

// ---------------------------------------------------------------------------
// ValueGuard

// A moved-from page handle, writable page or copy holds nothing, so the
// source keeps its storage alternative; only the pending removal moves.
ValueGuard::ValueGuard(ValueGuard&& o) noexcept
    : kind_(o.kind_),
      storage_(std::move(o.storage_)),
      offset_(o.offset_),
      length_(o.length_),
      removal_(std::exchange(o.removal_, std::nullopt)) {}

ValueGuard& ValueGuard::operator=(ValueGuard&& o) noexcept {
    if (this != &o) {
        release();
        kind_ = o.kind_;
        storage_ = std::move(o.storage_);
        offset_ = o.offset_;
        length_ = o.length_;
        removal_ = std::exchange(o.removal_, std::nullopt);
    }
    return *this;
}

Bytes ValueGuard::bytes() const {
    Bytes all;
    if (auto* p = std::get_if<SharedPage>(&storage_)) {
        all = p->memory();
    } else if (auto* w = std::get_if<MutablePage>(&storage_)) {
        all = w->memory();
    } else if (auto* c = std::get_if<std::vector<uint8_t>>(&storage_)) {
        all = Bytes(c->data(), c->size());
    }
    SLV_ASSERT(offset_ <= all.size() && length_ <= all.size() - offset_,
               "value guard range outside its bytes");
    return all.subspan(offset_, length_);
}

StorageError ValueGuard::undecodable() const {
    std::string where;
    if (auto* p = std::get_if<SharedPage>(&storage_)) {
        where = fmt::format(" in page {}", p->get_page_number().to_string());
    } else if (auto* w = std::get_if<MutablePage>(&storage_)) {
        where = fmt::format(" in page {}", w->get_page_number().to_string());
    }
    return StorageError::corrupted(fmt::format(
        "Stored bytes at offset {}{} (length {}) are not a value of their type", offset_, where,
        length_));
}

void ValueGuard::release() noexcept {
    apply_removal();
    storage_ = std::monostate{};
}

void ValueGuard::apply_removal() noexcept {
    if (removal_) {
        auto* page = std::get_if<MutablePage>(&storage_);
        // Only in-place removals carry a removal, always on a writable leaf of
        // the running transaction. While an earlier failure unwinds, the
        // removal is skipped: the writer has already given up on the tree.
        if (page != nullptr && std::uncaught_exceptions() == 0) {
            LeafEditor(page->memory_mut(), removal_->key_width, removal_->value_width)
                .remove(removal_->entry_index);
        }
        removal_.reset();
    }
}

// ---------------------------------------------------------------------------
// Lookups

namespace {

[[gnu::cold]] [[gnu::noinline]] StorageError bad_page_type(const SharedPage& page, size_t depth);

// Checks the common header of a page met during a descent.
inline Result<uint8_t> page_type(const SharedPage& page, size_t depth) {
    Bytes mem = page.memory();
    if (depth < MAX_TREE_DEPTH && mem.size() >= 4 && (mem[0] == LEAF || mem[0] == BRANCH)) [[likely]] {
        return mem[0];
    }
    return std::unexpected(bad_page_type(page, depth));
}

StorageError bad_page_type(const SharedPage& page, size_t depth) {
    Bytes mem = page.memory();
    if (depth >= MAX_TREE_DEPTH) return too_deep_page(page.get_page_number());
    return corrupted_page(page.get_page_number(),
                          fmt::format("has page type {}", mem.empty() ? 0 : mem[0]));
}

// The child of a branch that a search for `key` descends into.
Result<PageNumber> child_for(const SharedPage& page, Bytes key, const TreeFormat& format) {
    BranchReader branch(page.memory(), format.key_width);
    if (branch.num_keys() == 0) {
        return std::unexpected(corrupted_page(page.get_page_number(), "is a branch without keys"));
    }
    auto child = branch.child_for_key(key, format.key_order);
    if (!child) {
        return std::unexpected(
            corrupted_page(page.get_page_number(), "has keys or children outside the page"));
    }
    return child->page;
}

}  // namespace

Result<std::optional<ValueGuard>> tree_get(const PageManager& mem, const SharedPage& root_page,
                                           Bytes key, const TreeFormat& format, PageHint hint,
                                           BranchCache* branches) {
    // `page` points at the page being searched: the root, a page of
    // `branches`, or `held`, the last page read from the page cache. Only the
    // leaf that holds the value is shared with the caller.
    const SharedPage* page = &root_page;
    std::optional<SharedPage> held;
    for (size_t depth = 0;; ++depth) {
        auto type = page_type(*page, depth);
        if (!type) {
            return std::unexpected(type.error());
        }
        if (*type == LEAF) {
            LeafReader leaf(page->memory(), format.key_width, format.value_width);
            auto pos = leaf.locate(key, format.key_order);
            if (!pos) {
                return std::unexpected(
                    corrupted_page(page->get_page_number(), "has keys outside the page"));
            }
            if (!pos->found) {
                return std::nullopt;
            }
            auto range = leaf.value_range(pos->index);
            if (!range) {
                return std::unexpected(corrupted_page(
                    page->get_page_number(),
                    fmt::format("has the value of entry {} outside the page", pos->index)));
            }
            SharedPage leaf_page = held && page == &*held ? std::move(*held) : *page;
            return ValueGuard::read_only(std::move(leaf_page), range->first,
                                         range->second - range->first);
        }
        if (branches != nullptr && held && page == &*held) {
            branches->offer(*held, depth);
        }
        auto child = child_for(*page, key, format);
        if (!child) {
            return std::unexpected(child.error());
        }
        if (branches != nullptr) {
            if (const SharedPage* known = branches->find(*child)) {
                page = known;
                continue;
            }
        }
        auto next = mem.get_page_with_hint(*child, hint);
        if (!next) {
            return std::unexpected(next.error());
        }
        held = std::move(*next);
        page = &*held;
    }
}

Result<std::optional<std::pair<ValueGuard, ValueGuard>>> tree_last(const PageManager& mem,
                                                                   SharedPage root_page,
                                                                   const TreeFormat& format,
                                                                   PageHint hint) {
    SharedPage page = std::move(root_page);
    for (size_t depth = 0;; ++depth) {
        auto type = page_type(page, depth);
        if (!type) {
            return std::unexpected(type.error());
        }
        if (*type == LEAF) {
            LeafReader leaf(page.memory(), format.key_width, format.value_width);
            const size_t n = leaf.num_pairs();
            auto r = n == 0 ? std::nullopt : leaf.entry_ranges(n - 1);
            if (!r) {
                return std::unexpected(corrupted_page(
                    page.get_page_number(), n == 0 ? "is a leaf without entries"
                                                   : "has its last entry outside the page"));
            }
            auto key = ValueGuard::read_only(page, r->key_start, r->key_end - r->key_start);
            auto value = ValueGuard::read_only(std::move(page), r->value_start,
                                               r->value_end - r->value_start);
            return std::pair{std::move(key), std::move(value)};
        }
        BranchReader branch(page.memory(), format.key_width);
        auto child = branch.num_keys() == 0 ? std::nullopt : branch.child_page(branch.num_keys());
        if (!child) {
            return std::unexpected(corrupted_page(page.get_page_number(),
                                                  "has its last child outside the page"));
        }
        auto next = mem.get_page_with_hint(*child, hint);
        if (!next) {
            return std::unexpected(next.error());
        }
        page = std::move(*next);
    }
}

// ---------------------------------------------------------------------------
// Btree

Result<Btree> Btree::make(std::optional<TreeRoot> root, PageHint hint,
                          std::shared_ptr<TransactionGuard> guard,
                          std::shared_ptr<PageManager> mem, TreeFormat format) {
    std::optional<SharedPage> root_page;
    if (root) {
        auto page = mem->get_page_with_hint(root->root, hint);
        if (!page) {
            mem.reset();
            guard.reset();
            return std::unexpected(page.error());
        }
        root_page = std::move(*page);
    }
    return Btree(std::move(root_page), std::move(guard), std::move(mem), root, hint, format);
}

BranchCache* Btree::branch_cache() const {
    if (hint_ != PageHint::Clean) {
        return nullptr;
    }
    if (!branches_) {
        branches_ = std::make_unique<BranchCache>();
    }
    return branches_.get();
}

Result<std::optional<ValueGuard>> Btree::get(Bytes key) const {
    if (!root_page_) {
        return std::nullopt;
    }
    const bool root_is_branch = !root_page_->memory().empty() && root_page_->memory()[0] == BRANCH;
    return tree_get(*mem_, *root_page_, key, format_, hint_, root_is_branch ? branch_cache() : nullptr);
}

Result<std::optional<std::pair<ValueGuard, ValueGuard>>> Btree::last() const {
    if (!root_page_) {
        return std::nullopt;
    }
    return tree_last(*mem_, *root_page_, format_, hint_);
}

}  // namespace tulm
