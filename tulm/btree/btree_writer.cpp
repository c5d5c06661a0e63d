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
    if (auto f = check_failure()) {
        return R(std::unexpected(std::move(*f)));
    }
    std::unique_lock lock(freed_pages_->lock);
    TreeMutator mutator(root_, *mem_, freed_pages_->pages, true, format_);
    // Stays set when a panic escapes the change half-way.
    change_in_progress_ = true;
    R result = change(mutator);
    change_in_progress_ = false;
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

std::optional<StorageError> BtreeWriter::check_failure() const {
    if (change_in_progress_) {
        failure_ = StorageError::corrupted(
            "An earlier change of this tree did not complete; the transaction must be aborted");
        change_in_progress_ = false;
    }
    return failure_;
}

Result<void> BtreeWriter::insert_inplace(Bytes key, Bytes value) {
    if (auto f = check_failure()) {
        return std::unexpected(std::move(*f));
    }
    std::vector<PageNumber> fake_freed_pages;
    TreeMutator mutator(root_, *mem_, fake_freed_pages, true, format_);
    auto r = mutator.insert_inplace(key, value);
    if (r) {
        SLV_ASSERT(fake_freed_pages.empty(), "an in-place overwrite released a page");
    }
    return r;
}

Result<Btree> BtreeWriter::view() const {
    if (auto f = check_failure()) {
        return std::unexpected(std::move(*f));
    }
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
        r->first.reset();
        return std::move(r->second);
    });
}

}  // namespace tulm
