// The bookkeeping of live transactions of one open database.
//
// `TransactionTracker` lets one write transaction live at a time (others
// wait), issues write transaction ids, counts per committed id how many
// holders still need that commit's pages (read transactions, persistent
// savepoints, non-durable commits waiting for the next durable one), and
// keeps the valid savepoints. One mutex guards it; only
// `start_write_transaction` blocks. Shared by the database, its transactions,
// savepoints and guards; any thread may call it.
//
// `TransactionGuard` is the token of one live transaction, always held
// through a shared pointer by the transaction and everything opened through
// it. Releasing the last reference ends the write transaction, or releases
// the read registration, in the tracker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "tulm/error.hpp"
#include "tulm/sync.hpp"
#include "tulm/transaction_id.hpp"

namespace tulm {

class PageManager;

class TransactionTracker {
public:
    // `transaction_counter` starts at the latest committed id plus one.
    explicit TransactionTracker(TransactionId latest_committed);
    TransactionTracker(const TransactionTracker&) = delete;
    TransactionTracker& operator=(const TransactionTracker&) = delete;

    // Blocks while another write transaction lives.
    TransactionId start_write_transaction();
    void end_write_transaction(TransactionId id);

    // Pins the latest commit for a reader. Holds the tracker's lock while it
    // asks the page manager (lock order: tracker, then page manager).
    std::expected<TransactionId, StorageError> register_read_transaction(const PageManager& pages);
    void deallocate_read_transaction(TransactionId id);

    void register_non_durable_commit(TransactionId id);
    void release_non_durable_commits();
    std::optional<TransactionId> oldest_live_read_transaction() const;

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

    mutable PoisoningMutex lock_;
    std::condition_variable_any write_finished_;
    std::optional<TransactionId> live_write_transaction_;
    TransactionId transaction_counter_;
    std::map<TransactionId, uint64_t> reader_counts_;
    std::vector<TransactionId> non_durable_commits_;
    std::set<SavepointId> valid_savepoints_;
    SavepointId savepoint_counter_;
};

class TransactionGuard {
public:
    static std::shared_ptr<TransactionGuard> new_read(TransactionId id,
                                                      std::shared_ptr<TransactionTracker> tracker);
    static std::shared_ptr<TransactionGuard> new_write(TransactionId id,
                                                       std::shared_ptr<TransactionTracker> tracker);
    // A guard registered nowhere, for trees opened outside any transaction.
    static std::shared_ptr<TransactionGuard> fake();

    TransactionGuard(const TransactionGuard&) = delete;
    TransactionGuard& operator=(const TransactionGuard&) = delete;
    ~TransactionGuard();

    const std::optional<TransactionId>& id() const { return transaction_id_; }
    bool is_write() const { return is_write_; }

private:
    TransactionGuard(std::optional<TransactionId> id, std::shared_ptr<TransactionTracker> tracker,
                     bool is_write)
        : transaction_id_(id), tracker_(std::move(tracker)), is_write_(is_write) {}

    std::optional<TransactionId> transaction_id_;
    std::shared_ptr<TransactionTracker> tracker_;
    bool is_write_;
};

}  // namespace tulm
