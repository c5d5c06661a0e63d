// A database: one file holding named tables, changed by one write
// transaction at a time and read by any number of read transactions.
//
//   auto db = tulm::Database::create(path);          // creates or opens
//   if (!db) return db.error().to_string();
//   auto w = db->begin_write();                       // waits for an earlier writer
//   ...
//   auto r = db->begin_read();                        // never waits
//
// Opening takes the file's exclusive lock and brings the file into a
// consistent state: after an unclean shutdown it either loads the allocator
// state that the last commit stored (the quick path) or rebuilds it from
// every page reachable from the last intact commit (the full repair, which
// reports its progress to the builder's repair callback). Destroying the
// `Database` commits once more to store the allocator state, so that the next
// open after a crash can take the quick path, then closes the file.
//
// Threads: `Database` may be shared between threads; `begin_write` blocks
// while another write transaction lives, `begin_read` never blocks. The
// database starts no thread of its own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "tulm/error.hpp"
#include "tulm/options.hpp"
#include "tulm/storage_backend.hpp"
#include "tulm/transaction.hpp"

namespace tulm {

// What the repair callback sees: how far the repair has come (0.0, 0.3, 0.6,
// 0.9) and a way to stop the open.
class RepairSession {
public:
    explicit RepairSession(double progress) : progress_(progress) {}
    double progress() const { return progress_; }
    void abort() { aborted_ = true; }
    bool aborted() const { return aborted_; }

private:
    double progress_;
    bool aborted_ = false;
};

class Database;

class DatabaseBuilder {
public:
    DatabaseBuilder() = default;

    // The page cache's budget, split a tenth for changed pages and the rest
    // for reading (1 GiB by default).
    DatabaseBuilder& set_cache_size(uint64_t bytes);
    // The two budgets one by one: clean pages kept for reading, and changed
    // pages of the running write transaction kept before they are written.
    DatabaseBuilder& set_read_cache_size(uint64_t bytes);
    DatabaseBuilder& set_write_cache_size(uint64_t bytes);
    // A file's page size is fixed when it is created; opening it needs the
    // same. Small pages are for tests.
    DatabaseBuilder& set_page_size(uint32_t bytes);
    // The data bytes of a region (4 GiB at most); only for new files.
    DatabaseBuilder& set_region_size(uint64_t bytes);
    DatabaseBuilder& set_repair_callback(std::function<void(RepairSession&)> callback);

    // Opens the file at `path`, creating it when it does not exist.
    std::expected<Database, DatabaseError> create(const std::filesystem::path& path) const;
    // Opens a database on a storage backend (an in-memory file, a test disk);
    // an empty one is initialised only when `allow_initialize` says so.
    std::expected<Database, DatabaseError> create_with_backend(std::unique_ptr<StorageBackend> backend,
                                                               bool allow_initialize = true) const;

    const DatabaseOptions& options() const { return options_; }

private:
    DatabaseOptions options_;
    std::function<void(RepairSession&)> repair_callback_ = [](RepairSession&) {};
};

namespace detail {
struct DatabaseCore;
}

class Database {
public:
    static DatabaseBuilder builder() { return DatabaseBuilder(); }
    // Opens (creating when absent) with the default options.
    static std::expected<Database, DatabaseError> create(const std::filesystem::path& path) {
        return DatabaseBuilder().create(path);
    }

    Database(Database&&) noexcept = default;
    Database& operator=(Database&&) = delete;
    Database(const Database&) = delete;
    // Stores the allocator state in one last commit, then closes the file.
    ~Database();

    std::expected<WriteTransaction, TransactionError> begin_write() const;
    std::expected<ReadTransaction, TransactionError> begin_read() const;

    // Whether every page checksum of the latest commit's trees verifies.
    Result<bool> verify_primary_checksums() const;

private:
    friend class DatabaseBuilder;
    friend struct DatabaseInternals;
    explicit Database(std::shared_ptr<detail::DatabaseCore> core) : core_(std::move(core)) {}

    std::shared_ptr<detail::DatabaseCore> core_;
};

}  // namespace tulm
