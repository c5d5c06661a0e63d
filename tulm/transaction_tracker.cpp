/*
 * Implements the tracker behind a single mutex. A condition variable admits one live write
 * transaction at a time and wakes a blocked starter when the live one ends. reader_counts_ counts,
 * per committed id, every pin, and snapshot_counts_ counts only those of readers and savepoints.
 * Each register call increments a count, and each release decrements it and erases the entry at
 * zero, so each map's first key is the oldest id still pinned. Unpaired calls, such as ending a
 * write that is not live or releasing an unpinned id, trip SLV_ASSERT.
 */
#include "tulm/transaction_tracker.hpp"

#include <mutex>

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "tulm/page_store/page_manager.hpp"

namespace tulm {

// Example: a latest committed id of 7 sets the counter to 8; start_write_transaction advances it
// before use, so the first write gets 9.
TransactionTracker::TransactionTracker(TransactionId latest_committed)
    : transaction_counter_(latest_committed.next()) {}

TransactionId TransactionTracker::start_write_transaction() {
    std::unique_lock l(lock_);
    // The predicate is rechecked after every wakeup, so a spurious wakeup, or a writer that took
    // the slot first, keeps this caller waiting.
    write_finished_.wait(l, [&] { return !live_write_transaction_.has_value(); });
    transaction_counter_ = transaction_counter_.next();
    live_write_transaction_ = transaction_counter_;
    return transaction_counter_;
}

void TransactionTracker::end_write_transaction(TransactionId id) {
    {
        std::lock_guard l(lock_);
        SLV_ASSERT(live_write_transaction_ == id,
                   fmt::format("ended write transaction {} is not the live one", id.value));
        live_write_transaction_.reset();
    }
    // Notifies after the lock is released. One waiter is woken because only one can take the slot;
    // it wakes the next when it ends.
    write_finished_.notify_one();
}

std::expected<TransactionId, StorageError> TransactionTracker::register_read_transaction(
    const PageManager& pages) {
    std::lock_guard l(lock_);
    auto id = pages.get_last_committed_transaction_id();
    // If the page manager returns an error, that error is returned and nothing is counted.
    if (!id) return id;
    ++reader_counts_[*id];
    ++snapshot_counts_[*id];
    return id;
}

void TransactionTracker::release_reader_locked(TransactionId id) {
    auto it = reader_counts_.find(id);
    SLV_ASSERT(it != reader_counts_.end(), fmt::format("released transaction {} has no readers", id.value));
    // Erasing at zero keeps the map's first key the oldest id still pinned, which
    // oldest_live_read_transaction relies on.
    if (--it->second == 0) reader_counts_.erase(it);
}

void TransactionTracker::deallocate_read_transaction(TransactionId id) {
    std::lock_guard l(lock_);
    release_reader_locked(id);
    auto it = snapshot_counts_.find(id);
    SLV_ASSERT(it != snapshot_counts_.end(), fmt::format("released snapshot {} is not registered", id.value));
    if (--it->second == 0) snapshot_counts_.erase(it);
}

bool TransactionTracker::has_snapshot_before(TransactionId id) const {
    std::lock_guard l(lock_);
    // std::map orders ids ascending, so only the smallest snapshot id needs comparing.
    return !snapshot_counts_.empty() && snapshot_counts_.begin()->first < id;
}

void TransactionTracker::register_non_durable_commit(TransactionId id) {
    std::lock_guard l(lock_);
    // A non-durable commit pins its parent, the commit before it. Id 0 has no parent, so it is
    // only recorded and its release later skips it too.
    if (id.has_parent()) ++reader_counts_[id.parent()];
    non_durable_commits_.push_back(id);
}

void TransactionTracker::release_non_durable_commits() {
    std::lock_guard l(lock_);
    std::vector<TransactionId> ids = std::move(non_durable_commits_);
    // A moved-from vector is valid but unspecified, so it is cleared before new commits are
    // appended.
    non_durable_commits_.clear();
    for (TransactionId id : ids) {
        if (id.has_parent()) release_reader_locked(id.parent());
    }
}

void TransactionTracker::hold_freed_pages(TransactionId id, std::vector<PageNumber> pages) {
    // An empty list returns before locking, so it adds no record.
    if (pages.empty()) return;
    std::lock_guard l(lock_);
    held_freed_page_count_ += pages.size();
    held_freed_pages_.emplace_back(id, std::move(pages));
}

TransactionTracker::HeldFreedPages TransactionTracker::take_held_freed_pages() {
    std::lock_guard l(lock_);
    held_freed_page_count_ = 0;
    // Hands over every record and leaves the tracker empty; the count is reset to match.
    return std::exchange(held_freed_pages_, {});
}

void TransactionTracker::restore_held_freed_pages(HeldFreedPages held) {
    std::lock_guard l(lock_);
    SLV_ASSERT(held_freed_pages_.empty(), "freed pages were held again while a commit had taken them");
    // The count is rebuilt from the returned records, since take_held_freed_pages reset it to
    // zero.
    for (const auto& [id, pages] : held) held_freed_page_count_ += pages.size();
    held_freed_pages_ = std::move(held);
}

size_t TransactionTracker::held_freed_page_count() const {
    std::lock_guard l(lock_);
    return held_freed_page_count_;
}

std::optional<TransactionId> TransactionTracker::oldest_live_read_transaction() const {
    std::lock_guard l(lock_);
    // Includes the pins of non-durable commits on their parents, unlike has_snapshot_before.
    if (reader_counts_.empty()) return std::nullopt;
    return reader_counts_.begin()->first;
}

bool TransactionTracker::has_savepoints() const {
    std::lock_guard l(lock_);
    return !valid_savepoints_.empty();
}

void TransactionTracker::register_persistent_savepoint(SavepointId savepoint, TransactionId transaction) {
    std::lock_guard l(lock_);
    ++reader_counts_[transaction];
    ++snapshot_counts_[transaction];
    valid_savepoints_.insert(savepoint);
}

void TransactionTracker::deallocate_savepoint(SavepointId savepoint, TransactionId transaction) {
    {
        std::lock_guard l(lock_);
        valid_savepoints_.erase(savepoint);
    }
    // Called after the first lock is released, because deallocate_read_transaction locks lock_
    // again and std::mutex is not recursive.
    deallocate_read_transaction(transaction);
}

void TransactionTracker::restore_savepoint_counter(SavepointId counter) {
    std::lock_guard l(lock_);
    SLV_ASSERT(valid_savepoints_.empty(), "savepoint counter restored after savepoints were registered");
    savepoint_counter_ = counter;
}

uint64_t TransactionTracker::reader_count(TransactionId id) const {
    std::lock_guard l(lock_);
    auto it = reader_counts_.find(id);
    return it == reader_counts_.end() ? 0 : it->second;
}

SavepointId TransactionTracker::savepoint_counter() const {
    std::lock_guard l(lock_);
    return savepoint_counter_;
}

std::optional<TransactionId> TransactionTracker::live_write_transaction() const {
    std::lock_guard l(lock_);
    return live_write_transaction_;
}

}  // namespace tulm
