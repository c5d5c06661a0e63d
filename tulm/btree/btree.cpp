/*
 * Point lookups and greatest-key reads over B-tree pages, and the read view that runs them.
 * tree_get and tree_last start at a root page and check each page's header with page_type. They
 * then step down one child per level until they reach a leaf, and return ValueGuards that hold
 * that leaf's page. Btree::make reads the root page once, and Btree::get and Btree::last hand it
 * to those functions with the view's page manager and hint. For views with hint Clean, get also
 * lends tree_get a BranchCache made on first use, and tree_get fills it with the branch pages it
 * had to fetch.
 */
#include "tulm/btree/btree.hpp"

#include <fmt/format.h>


#include "platform/panic.hpp"

namespace tulm {

// ---------------------------------------------------------------------------
// ValueGuard

StorageError ValueGuard::undecodable() const {
    // Only a guard that holds a page can name that page; a copied value reports just its offset
    // and length.
    const auto* page = std::get_if<SharedPage>(&held_);
    const std::string where = page ? fmt::format(" in page {}", page->get_page_number().to_string()) : "";
    return StorageError::corrupted(fmt::format("Stored bytes at offset {}{} (length {}) are not a value of their type",
                                               offset_, where, length_));
}

// ---------------------------------------------------------------------------
// Lookups

namespace {

// Declared here and kept out of line, so page_type, which runs on every level of every descent,
// inlines only the header test.
[[gnu::cold]] [[gnu::noinline]] StorageError bad_page_type(const SharedPage& page, size_t depth);

// Checks the common header of a page met during a descent.
inline Result<uint8_t> page_type(const SharedPage& page, size_t depth) {
    Bytes mem = page.memory();
    // Testing depth here makes a cycle of child links end at MAX_TREE_DEPTH instead of looping.
    // Four bytes is the smallest header: a type byte plus a 16-bit count at offset 2.
    if (depth < MAX_TREE_DEPTH && mem.size() >= 4 && (mem[0] == LEAF || mem[0] == BRANCH)) [[likely]] {
        return mem[0];
    }
    return std::unexpected(bad_page_type(page, depth));
}

StorageError bad_page_type(const SharedPage& page, size_t depth) {
    Bytes mem = page.memory();
    // The depth limit is reported first, because a page that lies too deep may still have a valid
    // type; an empty page reports type 0.
    if (depth >= MAX_TREE_DEPTH) return too_deep_page(page.get_page_number());
    return corrupted_page(page.get_page_number(),
                          fmt::format("has page type {}", mem.empty() ? 0 : mem[0]));
}

// The child of a branch that a search for `key` descends into.
Result<PageNumber> child_for(const SharedPage& page, Bytes key, const TreeFormat& format) {
    BranchReader branch(page.memory(), format.key_width);
    // A branch with k keys has k + 1 children, so a branch with zero keys is rejected as damage
    // here rather than descended.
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
    // The loop has no exit test of its own: each level either returns or descends, and page_type
    // fails once depth reaches MAX_TREE_DEPTH.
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
            // A page just fetched is moved out of held rather than copied. The root, or a page
            // found in the BranchCache, stays where it is, and the guard gets its own copy of the
            // handle.
            SharedPage leaf_page = held && page == &*held ? std::move(*held) : *page;
            return ValueGuard::of_page(std::move(leaf_page), range->first,
                                         range->second - range->first);
        }
        // Only branches fetched from the page manager are offered. The root is never in held, and
        // a page found in the cache is not offered again.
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
        // Replacing held drops the previously fetched page; if there is a cache, it has already
        // copied that page.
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
            // Unlike a miss in tree_get, an empty leaf here is reported as damage.
            auto r = n == 0 ? std::nullopt : leaf.entry_ranges(n - 1);
            if (!r) {
                return std::unexpected(corrupted_page(
                    page.get_page_number(), n == 0 ? "is a leaf without entries"
                                                   : "has its last entry outside the page"));
            }
            // The key guard copies the page handle before the value guard takes the page itself,
            // so these two lines must stay in this order.
            auto key = ValueGuard::of_page(page, r->key_start, r->key_end - r->key_start);
            auto value = ValueGuard::of_page(std::move(page), r->value_start,
                                               r->value_end - r->value_start);
            return std::pair{std::move(key), std::move(value)};
        }
        BranchReader branch(page.memory(), format.key_width);
        // Child index num_keys is the last of the k + 1 children, so this follows the rightmost
        // path.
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
    // Without a root the tree is empty and no page is read; get and last then report nothing
    // found.
    if (root) {
        auto page = mem->get_page_with_hint(root->root, hint);
        if (!page) {
            // Both handles are released here, the page manager's before the guard, which is the
            // order in which a Btree's members are destroyed.
            mem.reset();
            guard.reset();
            return std::unexpected(page.error());
        }
        root_page = std::move(*page);
    }
    return Btree(std::move(root_page), std::move(guard), std::move(mem), root, hint, format);
}

BranchCache* Btree::branch_cache() const {
    // Other hints get null, so tree_get fetches every level through the page manager.
    if (hint_ != PageHint::Clean) {
        return nullptr;
    }
    if (!branches_) {
        // The cache is made on first need; branches_ is mutable, so a const lookup may create it.
        branches_ = std::make_unique<BranchCache>();
    }
    return branches_.get();
}

Result<std::optional<ValueGuard>> Btree::get(Bytes key) const {
    if (!root_page_) {
        return std::nullopt;
    }
    // A leaf root ends the search at once, so no cache is made for it. The empty check keeps the
    // index in range.
    const bool root_is_branch = !root_page_->memory().empty() && root_page_->memory()[0] == BRANCH;
    return tree_get(*mem_, *root_page_, key, format_, hint_, root_is_branch ? branch_cache() : nullptr);
}

Result<std::optional<std::pair<ValueGuard, ValueGuard>>> Btree::last() const {
    if (!root_page_) {
        return std::nullopt;
    }
    // last fetches every level through the page manager and never uses the branch cache.
    return tree_last(*mem_, *root_page_, format_, hint_);
}

}  // namespace tulm
