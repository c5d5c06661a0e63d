// Transactions: the only way to read or change a database's tables.
//
// `WriteTransaction`: the only way to change a database; one lives at a time
// (`Database::begin_write` waits for the previous one to end). It starts from
// the latest commit, opens tables (creating them on first open), changes them
// copy-on-write, and ends with `commit` (durably, or in memory only with
// `Durability::NonDurable`), `abort`, or destruction (which aborts). After it
// ended, every call on it fails with `TransactionEnded`.
//
// `ReadTransaction`: a snapshot of the latest commit. Any number live beside
// the writer; neither blocks the other. The snapshot never changes, and the
// pages it reads are not reused while it, or anything opened through it,
// lives.
//
//   auto w = db.begin_write();                      // expected<WriteTransaction, ...>
//   {
//       auto t = w->open_table(TableDefinition<std::string_view, Bytes>("media_catalog"));
//       t->insert("a/b.flac", bytes);
//   }
//   w->commit();
//
// Threads: a write transaction and its tables are driven by one thread at a
// time; the handles may move between threads. Read transactions and their
// tables likewise; several threads may each run their own.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <vector>

#include "tulm/error.hpp"
#include "tulm/table.hpp"
#include "tulm/types.hpp"

namespace tulm {

// How a write transaction commits.
enum class Durability : uint8_t {
    // The commit becomes the latest in memory only; it reaches the file with
    // the next durable commit (or is lost in a crash before it).
    NonDurable = 0,
    // Durable, with the file system asked to sync eventually.
    Eventual = 1,
    // Durable when `commit` returns.
    Immediate = 2,
};

// The failure of a savepoint operation.
class SavepointError {
public:
    enum class Kind : uint8_t { InvalidSavepoint, Storage };

    static SavepointError invalid_savepoint() { return SavepointError(Kind::InvalidSavepoint, {}); }
    SavepointError(StorageError error) : kind_(Kind::Storage), storage_(std::move(error)) {}  // NOLINT

    Kind kind() const { return kind_; }
    const StorageError& storage() const { return storage_; }
    std::string to_string() const {
        return kind_ == Kind::Storage ? storage_.to_string() : std::string("Savepoint is invalid or cannot be created.");
    }

private:
    SavepointError(Kind kind, StorageError storage) : kind_(kind), storage_(std::move(storage)) {}
    Kind kind_;
    StorageError storage_;
};

namespace detail {

struct WriteCore;
struct ReadCore;
std::expected<std::shared_ptr<TableState>, TableError> open_write_table(WriteCore& core, std::string_view name,
                                                                        const TableTypes& types,
                                                                        const std::source_location& where);
std::expected<std::unique_ptr<ReadTableState, StateDeleter>, TableError> open_read_table(const ReadCore& core,
                                                                                        std::string_view name,
                                                                                        const TableTypes& types);

}  // namespace detail

class WriteTransaction {
public:
    explicit WriteTransaction(std::shared_ptr<detail::WriteCore> core) : core_(std::move(core)) {}
    WriteTransaction(WriteTransaction&&) noexcept = default;
    WriteTransaction& operator=(WriteTransaction&&) = delete;
    // Without commit or abort: rolls the changes back.
    ~WriteTransaction();

    TransactionId id() const;

    // Opens a table, creating it when absent.
    template <class K, class V>
    std::expected<Table<K, V>, TableError> open_table(const TableDefinition<K, V>& definition,
                                                      std::source_location where = std::source_location::current()) {
        auto state = detail::open_write_table(*core_, definition.name(), TableTypes::of<K, V>(), where);
        if (!state) return std::unexpected(std::move(state.error()));
        return Table<K, V>(std::move(*state));
    }

    // The options of the commit; set before it (no effect after the end).
    void set_durability(Durability durability);
    Durability durability() const;
    // Commit in two phases: the new roots are synced before the commit slot
    // that names them becomes primary.
    void set_two_phase_commit(bool enabled);
    // Commit two-phase and store the allocator state, so that the open after
    // a crash can skip the full repair.
    void set_quick_repair(bool enabled);

    std::expected<void, CommitError> commit();
    std::expected<void, StorageError> abort();

    // Persistent savepoints a file holds (this system creates none).
    Result<std::optional<SavepointId>> stored_savepoint_counter();
    Result<std::vector<SavepointId>> savepoint_ids();
    // Removes a savepoint with the next commit; only at `Immediate`.
    std::expected<bool, SavepointError> remove_savepoint(SavepointId id);

private:
    friend struct TransactionInternals;
    std::shared_ptr<detail::WriteCore> core_;
};

class ReadTransaction {
public:
    explicit ReadTransaction(std::shared_ptr<detail::ReadCore> core) : core_(std::move(core)) {}

    // Opens an existing table of the snapshot.
    template <class K, class V>
    std::expected<ReadOnlyTable<K, V>, TableError> open_table(const TableDefinition<K, V>& definition) const {
        auto state = detail::open_read_table(*core_, definition.name(), TableTypes::of<K, V>());
        if (!state) return std::unexpected(std::move(state.error()));
        return ReadOnlyTable<K, V>(std::move(*state));
    }

    std::string debug_string() const { return "ReadTransaction"; }

private:
    friend struct TransactionInternals;
    std::shared_ptr<detail::ReadCore> core_;
};

}  // namespace tulm
