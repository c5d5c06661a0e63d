// The catalog index: per user, a copy of what the library sync catalogued,
// in one database file <data>/local-index/<identity>.tulm with two tables
// of text keys and byte-string values:
//
//   "media_catalog"  folderId "\n" sourceRelativePath -> LocalCatalogEntry JSON
//   "folder_stats"   folderId                         -> LocalFolderStats JSON
//
// Each call opens the file, stores everything it was given in one durable
// write transaction (all of it or nothing), and closes the file. Stores for
// one user wait for each other in arrival order instead of failing on the
// file's lock; different users run in parallel. Nothing is ever deleted, and
// nothing in the program reads these tables back.
//
// The commands run as tasks on the asynchronous runtime; the database work
// runs as one job on its blocking pool.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "app/records/catalog_records.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/shell/app_handle.hpp"

namespace selvras::library {

inline constexpr std::size_t MAX_CATALOG_RELATIVE_PATH = 4000;
inline constexpr std::size_t MAX_FOLDER_STATE = 40;

// A folder identifier by the identity rule and a relative path of at most
// 4,000 bytes.
bool is_valid_catalog_entry(const LocalCatalogEntry& entry);
// A folder identifier by the identity rule and a state of at most 40 bytes.
bool is_valid_folder_stats(const LocalFolderStats& stats);

// Blocking: store the entries or the statistics in the database at `path`,
// creating it when missing.
std::expected<void, std::string> write_media_catalog(const std::filesystem::path& path,
                                                     std::span<const LocalCatalogEntry> entries);
std::expected<void, std::string> write_folder_stats(const std::filesystem::path& path, const LocalFolderStats& stats);

// The command bodies.
rt::awaitable<std::expected<void, std::string>> p2p_store_local_catalog(AppHandle& app, std::string user_id,
                                                                        std::vector<LocalCatalogEntry> entries);
rt::awaitable<std::expected<void, std::string>> p2p_store_local_folder_stats(AppHandle& app, std::string user_id,
                                                                             LocalFolderStats stats);

}  // namespace selvras::library
