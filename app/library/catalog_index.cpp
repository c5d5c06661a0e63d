/*
 * Writes a user's library catalog and folder statistics into that user's database file. Both
 * commands go through `store`, which takes the user's lock from `catalog_locks` and then runs one
 * blocking job that calls `write_media_catalog` or `write_folder_stats`. Those functions validate
 * first, then hand `write_table` a producer that fills reusable key and value buffers and calls
 * back to insert each row. Any failure returns before the commit, so the transaction is dropped
 * and the file keeps its earlier rows.
 */
#include "app/library/catalog_index.hpp"

#include <algorithm>

#include "app/library/keyed_locks.hpp"
#include "app/library/library_paths.hpp"
#include "app/library/media_files.hpp"
#include "app/records/utf8.hpp"
#include "platform/runtime/runtime.hpp"
#include "tulm/db.hpp"

namespace selvras::library {

namespace {

// The answer when the blocking job yields no result.
constexpr const char* background_task_failed = "background task failed";

using TextToBytes = tulm::TableDefinition<std::string_view, tulm::Bytes>;
constexpr TextToBytes media_catalog_table("media_catalog");
constexpr TextToBytes folder_stats_table("folder_stats");

// One lock per user's catalog file, shared by both commands.
KeyedLocks& catalog_locks() {
    // A function-local static: one registry for the whole process, built on first use, so both
    // commands and all callers share the same per-user locks.
    static KeyedLocks locks;
    return locks;
}

// Opens the database, stores each (key, value) the producer yields in one
// write transaction of `table`, and commits; the first failure drops the
// transaction, which leaves the file as it was.
template <class Produce>
std::expected<void, std::string> write_table(const std::filesystem::path& path, const TextToBytes& table,
                                             Produce produce) {
    // The database object is destroyed on every return, so the file is held only for this call.
    auto db = tulm::Database::create(path);
    if (!db) return std::unexpected(db.error().to_string());
    auto write = db->begin_write();
    if (!write) return std::unexpected(write.error().to_string());
    {
        auto opened = write->open_table(table);
        if (!opened) return std::unexpected(opened.error().to_string());
        std::string key;
        std::string value;
        std::string failure;
        // `insert` stores the buffers' current contents and records the database's error text. The
        // producer stops at the first false, and that text becomes the answer.
        bool ok = produce(key, value, [&]() -> bool {
            auto inserted = opened->insert(key, tulm::as_bytes(value));
            if (!inserted) failure = inserted.error().to_string();
            return inserted.has_value();
        });
        // Returning here drops the uncommitted transaction.
        if (!ok) return std::unexpected(failure);
    }
    // The commit runs only after the table handle has gone out of scope at the end of the block
    // above.
    auto committed = write->commit();
    if (!committed) return std::unexpected(committed.error().to_string());
    return {};
}

template <class Value, class Write>
rt::awaitable<std::expected<void, std::string>> store(const std::string& user_id, std::filesystem::path path,
                                                      Value value, Write write) {
    // Stores of one user wait for each other instead of failing on the lock.
    std::shared_ptr<KeyedLocks::Lock> lock = catalog_locks().get(user_id);
    // The lock is held across the whole blocking job, so a second store for the same user waits
    // here until the first has committed or failed. Other users take other locks.
    auto held = co_await lock->lock();
    // Path and value are moved into the job, while `write` is copied.
    auto job = rt::spawn_blocking([path = std::move(path), value = std::move(value), write] { return write(path, value); });
    auto stored = co_await job.join();
    if (!stored) co_return std::unexpected(std::string(background_task_failed));
    co_return std::move(*stored);
}

}  // namespace

bool is_valid_catalog_entry(const LocalCatalogEntry& entry) {
    return is_valid_identity(entry.folder_id) && entry.source_relative_path.size() <= MAX_CATALOG_RELATIVE_PATH &&
           json::is_valid_utf8(entry.source_relative_path);
}

bool is_valid_folder_stats(const LocalFolderStats& stats) {
    return is_valid_identity(stats.folder_id) && stats.state.size() <= MAX_FOLDER_STATE;
}

std::expected<void, std::string> write_media_catalog(const std::filesystem::path& path,
                                                     std::span<const LocalCatalogEntry> entries) {
    // Every entry is checked before the database is opened. One bad entry anywhere, even the last
    // of 500, means nothing is written and a missing file is not created.
    if (!std::ranges::all_of(entries, is_valid_catalog_entry)) {
        return std::unexpected(std::string("invalid local catalog entry"));
    }
    return write_table(path, media_catalog_table, [&](std::string& key, std::string& value, auto insert) {
        for (const LocalCatalogEntry& entry : entries) {
            // The key is the folder id, a newline, then the relative path: f-1 and b/a.mp3 give
            // "f-1\nb/a.mp3". When a key is already present, in the file or earlier in the same
            // call, the later entry's value replaces it.
            key.assign(entry.folder_id).append(1, '\n').append(entry.source_relative_path);
            // The buffers are reused for every entry, so the value is emptied before each
            // serialize.
            value.clear();
            entry.serialize(value);
            if (!insert()) return false;
        }
        return true;
    });
}

std::expected<void, std::string> write_folder_stats(const std::filesystem::path& path, const LocalFolderStats& stats) {
    if (!is_valid_folder_stats(stats)) return std::unexpected(std::string("invalid local folder stats"));
    return write_table(path, folder_stats_table, [&](std::string& key, std::string& value, auto insert) {
        // One row per folder, so new stats for a folder replace its earlier row.
        key = stats.folder_id;
        stats.serialize(value);
        return insert();
    });
}

rt::awaitable<std::expected<void, std::string>> p2p_store_local_catalog(AppHandle& app, std::string user_id,
                                                                        std::vector<LocalCatalogEntry> entries) {
    // Fails with the path lookup's own text before any lock is taken.
    auto path = catalog_database_path(app, user_id);
    if (!path) co_return std::unexpected(path.error());
    auto work = store(user_id, std::move(*path), std::move(entries),
                      [](const std::filesystem::path& p, const std::vector<LocalCatalogEntry>& e) {
                          return write_media_catalog(p, e);
                      });
    co_return co_await std::move(work);
}

rt::awaitable<std::expected<void, std::string>> p2p_store_local_folder_stats(AppHandle& app, std::string user_id,
                                                                             LocalFolderStats stats) {
    // Checked before taking the lock so that bad stats never start a job; `write_folder_stats`
    // checks again for direct callers.
    if (!is_valid_folder_stats(stats)) co_return std::unexpected(std::string("invalid local folder stats"));
    auto path = catalog_database_path(app, user_id);
    if (!path) co_return std::unexpected(path.error());
    auto work = store(user_id, std::move(*path), std::move(stats), write_folder_stats);
    co_return co_await std::move(work);
}

}  // namespace selvras::library
