// Folder scans: the media files of one authorised music folder as
// `LocalAudioFile` records.
//
// - The incremental scan (`p2p_scan_folder_delta`) compares what it finds
//   with the folder's entries of the user's library manifest and reports only
//   new and changed files, in "slv-scan-batch" events of 100, with a
//   "slv-scan-progress" event every 100 files examined; it answers the counts
//   and the manifest paths it no longer found. It reads no tags and leaves
//   out the operating system's own folders.
// - The full scan (`p2p_scan_folder`) answers every media file with its tags,
//   sorted by path.
// - The streaming scan (`p2p_scan_folder_stream`) sends every media file with
//   its tags in its own "slv-scan-file" event and answers the count.
//
// The root must be exactly one of the authorised folders (after both are
// resolved); reported paths begin with the root text as the caller passed
// it. Every event is sent, in walk order, before the command answers.
//
// The commands run as tasks on the asynchronous runtime; each hands its walk,
// tag reads and events to one job on the blocking pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/library/authorized_roots.hpp"
#include "app/records/catalog_records.hpp"
#include "app/records/command_results.hpp"
#include "platform/shell/app_handle.hpp"

namespace selvras::library {

inline constexpr std::size_t SCAN_BATCH_SIZE = 100;

// Sends one event with its JSON payload; a failure to send is ignored.
using EventSink = std::function<void(std::string_view event, std::string payload)>;

// What the incremental scan needs of a manifest entry, by relative path.
struct KnownFile {
    std::uint64_t bytes = 0;
    json::u128 modified_at_ms = 0;
    bool available = false;
    bool seen = false;  // met by the running scan
};
using ManifestIndex = std::unordered_map<std::string, KnownFile>;

// The entries of `folder_id`, the last of several with one relative path
// winning.
ManifestIndex index_manifest_entries(const std::vector<LibraryManifestEntry>& entries, std::string_view folder_id);

// Blocking: the resolved form of a scan root, which must be a folder.
std::expected<std::string, std::string> resolve_scan_root(const std::string& root);

// Blocking bodies of the three scans, over a checked root.
std::expected<std::vector<LocalAudioFile>, std::string> scan_folder_files(const std::string& root);
std::expected<std::uint64_t, std::string> scan_folder_stream_files(const std::string& root, const std::string& scan_id,
                                                                   const EventSink& emit);
DeltaScanSummary scan_folder_delta_files(const std::string& root, const std::string& scan_id, ManifestIndex index,
                                         const EventSink& emit);

// The command bodies.
rt::awaitable<std::expected<std::vector<LocalAudioFile>, std::string>> p2p_scan_folder(AuthorizedRoots& roots,
                                                                                      std::string root);
rt::awaitable<std::expected<std::uint64_t, std::string>> p2p_scan_folder_stream(AppHandle& app,
                                                                                AuthorizedRoots& roots,
                                                                                std::string root, std::string scan_id);
rt::awaitable<std::expected<DeltaScanSummary, std::string>> p2p_scan_folder_delta(AppHandle& app,
                                                                                  AuthorizedRoots& roots,
                                                                                  std::string root,
                                                                                  std::string scan_id,
                                                                                  std::string user_id,
                                                                                  std::string folder_id);

}  // namespace selvras::library
