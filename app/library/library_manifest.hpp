// Library manifests: per user, the list of tracks the library sync has
// published from this computer, kept as one compact JSON array in
// <data>/library-manifests/<identity>.json and replaced whole on every save.
//
// A save writes the new list to a temporary file of its own beside the
// manifest, syncs it, renames it over the manifest and syncs the folder, so
// a crash leaves either the old or the new manifest, never a torn one; saves
// for one user run one at a time, in the order they arrive. A load never
// sees a half-written manifest.
//
// The commands run as tasks on the asynchronous runtime and do their file
// work on its blocking pool.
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

inline constexpr std::size_t MAX_MANIFEST_ENTRIES = 1'000'000;
inline constexpr std::size_t MAX_MANIFEST_RELATIVE_PATH = 2000;

// The rules a save enforces on each entry: identifiers by the identity rule,
// a relative path of 1 to 2,000 bytes that is not absolute and has no ".."
// component.
bool is_valid_manifest_entry(const LibraryManifestEntry& entry);

// "invalid manifest path"
std::string invalid_manifest_path_error();

// Blocking: writes `entries` as the manifest at `path` (its folder must
// exist) through a fresh temporary file.
std::expected<void, std::string> write_library_manifest(const std::filesystem::path& path,
                                                        std::span<const LibraryManifestEntry> entries);

// Blocking: the manifest at `path`; a file that cannot be read is an empty
// list, a file that does not parse answers the reader's text.
std::expected<std::vector<LibraryManifestEntry>, std::string> read_library_manifest_file(
    const std::filesystem::path& path);

// The command bodies.
rt::awaitable<std::expected<void, std::string>> p2p_save_library_manifest(AppHandle& app, std::string user_id,
                                                                          std::vector<LibraryManifestEntry> entries);
rt::awaitable<std::expected<std::vector<LibraryManifestEntry>, std::string>> read_library_manifest(
    AppHandle& app, std::string identity);

}  // namespace selvras::library
