// The bookkeeping of live transactions of one open database.
//
// `TransactionTracker` lets one write transaction live at a time (others
// wait), issues write transaction ids, counts per committed id how many
// holders still need that commit's pages (read transactions, persistent
// savepoints, non-durable commits waiting for the next durable one), and
// keeps the valid savepoints. One mutex guards it; only
// `start_write_transaction` blocks. Shared by the database, its transactions,
// savepoints and guards; any thread may call it.
// It issues the transactions' guards (tulm/base/transaction_guard.hpp).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "tulm/base/transaction_guard.hpp"
#include "tulm/page_store/page_number.hpp"
#include "tulm/error.hpp"
#include "tulm/types.hpp"

namespace tulm {

class PageManager;

class TransactionTracker final : public TransactionRegistry {
public:
    // `transaction_counter` starts at the latest committed id plus one.
    explicit TransactionTracker(TransactionId latest_committed);
    TransactionTracker(const TransactionTracker&) = delete;
    TransactionTracker& operator=(const TransactionTracker&) = delete;

    // Blocks while another write transaction lives.
    TransactionId start_write_transaction();
    void end_write_transaction(TransactionId id) override;

    // Pins the latest commit for a reader. Holds the tracker's lock while it
    // asks the page manager (lock order: tracker, then page manager).
    std::expected<TransactionId, StorageError> register_read_transaction(const PageManager& pages);
    void deallocate_read_transaction(TransactionId id) override;

    void register_non_durable_commit(TransactionId id);
    void release_non_durable_commits();

    // The pages that non-durable commits freed, by the transaction that freed
    // them. A crash forgets those commits, so the record of what they freed
    // is kept here rather than written into the freed-pages tree at each of
    // them; the next durable commit stores it there (or a non-durable one,
    // once it grows past `MAX_HELD_FREED_PAGES`). Only the live write
    // transaction calls these.
    using HeldFreedPages = std::vector<std::pair<TransactionId, std::vector<PageNumber>>>;
    static constexpr size_t MAX_HELD_FREED_PAGES = size_t{1} << 12;
    void hold_freed_pages(TransactionId id, std::vector<PageNumber> pages);
    // Hands over every held record; `restore_held_freed_pages` gives them
    // back when the commit that took them fails.
    HeldFreedPages take_held_freed_pages();
    void restore_held_freed_pages(HeldFreedPages held);
    size_t held_freed_page_count() const;
    std::optional<TransactionId> oldest_live_read_transaction() const;
    // Whether a read transaction or a persistent savepoint holds a commit
    // older than `id`; the pins of non-durable commits do not count.
    bool has_snapshot_before(TransactionId id) const;

    bool has_savepoints() const;
    void register_persistent_savepoint(SavepointId savepoint, TransactionId transaction);
    void deallocate_savepoint(SavepointId savepoint, TransactionId transaction);
    void restore_savepoint_counter(SavepointId counter);

    // For diagnostics and tests.
    uint64_t reader_count(TransactionId id) const;
    SavepointId savepoint_counter() const;
    std::optional<TransactionId> live_write_transaction() const;

private:
    void release_reader_locked(TransactionId id);

    mutable std::mutex lock_;
    std::condition_variable write_finished_;
    std::optional<TransactionId> live_write_transaction_;
    TransactionId transaction_counter_;
    std::map<TransactionId, uint64_t> reader_counts_;
    // The part of `reader_counts_` that read transactions and persistent
    // savepoints hold.
    std::map<TransactionId, uint64_t> snapshot_counts_;
    std::vector<TransactionId> non_durable_commits_;
    HeldFreedPages held_freed_pages_;
    size_t held_freed_page_count_ = 0;
    std::set<SavepointId> valid_savepoints_;
    SavepointId savepoint_counter_;
};

}  // namespace tulm
