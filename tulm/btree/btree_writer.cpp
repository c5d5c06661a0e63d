/*
 * Implements the change and lookup calls of the writers. Each change goes through run_change,
 * which refuses to start once a failure is stored, builds a TreeMutator over the writer's root,
 * page manager and shared freed-page list, and keeps the error only when the mutator reports
 * touched pages. Lookups build a fresh Btree view, so they see the current root and also return a
 * stored failure.
 */
#include "tulm/btree/btree_writer.hpp"

#include <exception>

#include "platform/panic.hpp"
#include "tulm/btree/btree_mutator.hpp"

namespace tulm {

// ---------------------------------------------------------------------------
// BtreeWriter

template <class F>
auto BtreeWriter::run_change(F&& change) {
    using R = decltype(change(std::declval<TreeMutator&>()));
    if (failure_) return R(std::unexpected(*failure_));
    TreeMutator mutator(root_, *mem_, freed_pages_->pages, true, format_);
    R result = change(mutator);
    // A change that failed before touching any page left the tree as it was, so the writer stays
    // usable.
    if (!result && mutator.touched()) {
        failure_ = result.error();
    }
    return result;
}

Result<std::optional<ValueGuard>> BtreeWriter::insert(Bytes key, Bytes value) {
    return run_change([&](TreeMutator& m) -> Result<std::optional<ValueGuard>> {
        auto r = m.insert(key, value);
        if (!r) {
            return std::unexpected(r.error());
        }
        return std::move(r->first);
    });
}

Result<std::optional<ValueGuard>> BtreeWriter::remove(Bytes key) {
    return run_change([&](TreeMutator& m) { return m.remove(key); });
}

Result<void> BtreeWriter::insert_inplace(Bytes key, Bytes value) {
    if (failure_) return std::unexpected(*failure_);
    // A local list stands in for the shared one, so nothing is added to the transaction's freed
    // pages; the assertion checks that the overwrite released none.
    std::vector<PageNumber> fake_freed_pages;
    TreeMutator mutator(root_, *mem_, fake_freed_pages, true, format_);
    auto r = mutator.insert_inplace(key, value);
    if (r) {
        SLV_ASSERT(fake_freed_pages.empty(), "an in-place overwrite released a page");
    }
    return r;
}

Result<Btree> BtreeWriter::view() const {
    if (failure_) return std::unexpected(*failure_);
    return Btree::make(root_, PageHint::Normal, guard_, mem_, format_);
}

Result<std::optional<ValueGuard>> BtreeWriter::get(Bytes key) const {
    auto v = view();
    if (!v) {
        return std::unexpected(v.error());
    }
    return v->get(key);
}

Result<std::optional<std::pair<ValueGuard, ValueGuard>>> BtreeWriter::last() const {
    auto v = view();
    if (!v) {
        return std::unexpected(v.error());
    }
    return v->last();
}

Result<ValueGuardMut> FreedTree::insert_freed_list(FreedTableKey key, uint32_t length) {
    SLV_ASSERT(length >= 8, "a freed-page list needs at least 8 bytes");
    std::vector<uint8_t> zeros(length, 0);
    auto key_bytes = key.to_bytes();
    return run_change([&](TreeMutator& m) -> Result<ValueGuardMut> {
        auto r = m.insert(key_bytes, zeros);
        if (!r) {
            return std::unexpected(r.error());
        }
        // The old-value guard is dropped, and only the writable guard of the new zero-filled value
        // is handed back.
        r->first.reset();
        return std::move(r->second);
    });
}

}  // namespace tulm
