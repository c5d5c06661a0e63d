/*
 * Runs three scans of one authorised music folder. Each command first checks the ids it takes. It
 * then confirms through root_check that the resolved root matches an authorised folder, hands a
 * synchronous walk to one blocking job, and awaits that job. The full scan collects tagged records
 * and sorts them by path, and the streaming scan emits each tagged record as it meets it and
 * counts them. The incremental scan compares size, modification time and availability with a
 * ManifestIndex built from the user's manifest, batches what differs, and marks each indexed path
 * it meets as seen so the unseen ones can be reported. Events reach the app through an EventSink
 * that wraps the AppHandle.
 */
#include "app/library/folder_scans.hpp"

#include <algorithm>

#include "app/library/library_manifest.hpp"
#include "app/library/media_files.hpp"
#include "app/library/tag_reader.hpp"
#include "app/records/utf8.hpp"
#include "platform/fs/dir_walk.hpp"
#include "platform/runtime/runtime.hpp"

namespace selvras::library {

namespace {

// Answered in place of any result whenever a blocking job's join yields no value.
constexpr const char* background_task_failed = "background task failed";

// The size counts bytes, not characters, so 128 two-byte characters (256 bytes) are refused.
bool is_valid_scan_id(std::string_view scan_id) { return !scan_id.empty() && scan_id.size() <= 128; }

// Serialises the payload into fresh text and emits it under the payload type's own static
// event_name, so each payload type fixes the event it travels as.
template <class Payload>
void send(const EventSink& emit, const Payload& payload) {
    std::string json;
    payload.serialize(json);
    emit(Payload::event_name, std::move(json));
}

// Captures app by reference, so the sink must not outlive the AppHandle; the emit result is cast
// away, which keeps a failed send from stopping a walk.
EventSink sink_of(AppHandle& app) {
    return [&app](std::string_view event, std::string payload) { (void)app.emit(event, std::move(payload)); };
}

// The opening shared by the scans: the root, resolved, must be a folder and
// equal one of the authorised folders. A sub-folder of one is not enough.
rt::awaitable<std::expected<void, std::string>> root_check(AuthorizedRoots& roots, const std::string& root) {
    // Resolving touches the file system, so it runs on the blocking pool with its own copy of
    // root.
    auto job = rt::spawn_blocking([root] { return resolve_scan_root(root); });
    auto resolved = co_await job.join();
    // The outer expected reports the job itself; the inner one, checked next, reports the
    // resolution.
    if (!resolved) co_return std::unexpected(std::string(background_task_failed));
    if (!*resolved) co_return std::unexpected(resolved->error());
    // The resolved root must equal one authorised folder by same_path; for an authorised /music, a
    // root of /music/../music resolves and passes, while /music/rock is refused.
    std::vector<std::filesystem::path> allowed = co_await snapshot(roots);
    bool authorized = std::ranges::any_of(
        allowed, [&](const std::filesystem::path& folder) { return same_path(**resolved, folder.native()); });
    if (!authorized) co_return std::unexpected(std::string("folder has not been authorized by this DJ"));
    co_return std::expected<void, std::string>{};
}

// The record of the walker's current media file with its tags, for the full
// and streaming scans; nothing for a file that vanished since its listing.
std::expected<std::optional<LocalAudioFile>, std::string> tagged_file(const DirWalker& walker) {
    auto stat = walker.stat(false);
    // A stat error of no_such_file_or_directory means the file went away after the walk listed it,
    // and it is skipped; any other error ends the whole scan with its message.
    if (!stat) {
        if (stat.error() == std::errc::no_such_file_or_directory) return std::nullopt;
        return std::unexpected(stat.error().message());
    }
    std::string_view name = walker.name();
    // A name that is not valid UTF-8 fails the whole full or streaming scan instead of skipping
    // the file, while the path itself is turned to text by lossy_text.
    if (!json::is_valid_utf8(name)) return std::unexpected(std::string("invalid audio file name"));
    LocalAudioFile file;
    file.path = lossy_text(walker.path());
    file.file_name = std::string(name);
    file.bytes = stat->size;
    file.modified_at_ms = modified_at_ms(stat->modified_seconds, stat->modified_nanos);
    // Only the full and streaming scans come through here, so only their records carry embedded
    // tags.
    file.metadata = read_embedded_tags(std::string(walker.path()));
    return file;
}

}  // namespace

// Entries of other folders are dropped; a later entry with the same relative path overwrites an
// earlier one, and every seen flag starts false for the incremental scan to set.
ManifestIndex index_manifest_entries(const std::vector<LibraryManifestEntry>& entries, std::string_view folder_id) {
    ManifestIndex index;
    for (const LibraryManifestEntry& entry : entries) {
        if (entry.folder_id != folder_id) continue;
        index[entry.source_relative_path] = KnownFile{entry.bytes, entry.modified_at_ms, entry.available, false};
    }
    return index;
}

// Returns the canonical text only when it names a folder; every error becomes its message text, so
// a missing root answers "No such file or directory".
std::expected<std::string, std::string> resolve_scan_root(const std::string& root) {
    auto canonical = canonicalize(root);
    if (!canonical) return std::unexpected(canonical.error().message());
    auto stat = file_stat(*canonical, true);
    if (!stat) return std::unexpected(stat.error().message());
    if (!stat->is_folder) return std::unexpected(std::string("music folder is not a directory"));
    return std::move(*canonical);
}

// stable_sort with the default string order compares bytes, so "B.mp3" (0x42) sorts before
// "b.flac" (0x62); equal paths keep walk order.
std::expected<std::vector<LocalAudioFile>, std::string> scan_folder_files(const std::string& root) {
    std::vector<LocalAudioFile> files;
    DirWalker walker(root);
    while (walker.next()) {
        // Unlike the incremental scan, this walk skips no folder, so system folders are read too.
        if (walker.kind() != WalkKind::file || !is_supported_media_file(walker.name())) continue;
        auto file = tagged_file(walker);
        if (!file) return std::unexpected(std::move(file.error()));
        // A file that vanished gives an empty optional and is simply left out.
        if (*file) files.push_back(std::move(**file));
    }
    std::ranges::stable_sort(files, {}, &LocalAudioFile::path);
    return files;
}

// Walks and checks like the full scan, but emits each record at once instead of keeping it; the
// count covers only the files sent, and an error mid-walk returns after the earlier events have
// already gone out.
std::expected<std::uint64_t, std::string> scan_folder_stream_files(const std::string& root, const std::string& scan_id,
                                                                   const EventSink& emit) {
    std::uint64_t count = 0;
    DirWalker walker(root);
    while (walker.next()) {
        if (walker.kind() != WalkKind::file || !is_supported_media_file(walker.name())) continue;
        auto file = tagged_file(walker);
        if (!file) return std::unexpected(std::move(file.error()));
        if (!*file) continue;
        send(emit, ScanFileEvent{scan_id, std::move(**file)});
        ++count;
    }
    return count;
}

// The index is taken by value, so the seen flags this walk sets live only in its copy.
DeltaScanSummary scan_folder_delta_files(const std::string& root, const std::string& scan_id, ManifestIndex index,
                                         const EventSink& emit) {
    DeltaScanSummary summary;
    ScanBatch batch{scan_id, {}};
    batch.files.reserve(SCAN_BATCH_SIZE);
    DirWalker walker(root);
    while (walker.next()) {
        WalkKind kind = walker.kind();
        if (kind == WalkKind::folder) {
            // A system folder is skipped before it is entered; every folder entry then continues,
            // because only files are examined.
            if (is_skipped_system_folder(walker.path(), root)) walker.skip_current_folder();
            continue;
        }
        if (kind != WalkKind::file || !is_supported_media_file(walker.name())) continue;

        auto stat = walker.stat(true);
        // A failed stat or a path that join_relative_path refuses counts as skipped; such a file
        // is neither sent nor marked seen, so its manifest entry, if any, comes back as removed.
        auto joined = stat ? join_relative_path(root, walker.path(), *stat) : std::nullopt;
        if (!joined) {
            ++summary.skipped_files;
            continue;
        }
        auto& [relative, file] = *joined;
        bool unchanged = false;
        // A match marks the entry seen whatever happens next; the file counts as unchanged only
        // when bytes and time both match and the entry was available, so an unavailable entry is
        // always resent.
        if (auto known = index.find(relative); known != index.end()) {
            known->second.seen = true;
            unchanged = known->second.bytes == file.bytes && known->second.modified_at_ms == file.modified_at_ms &&
                        known->second.available;
        }
        if (!unchanged) {
            batch.files.push_back(std::move(file));
            // The batch goes out the moment it holds SCAN_BATCH_SIZE files and is then cleared for
            // reuse.
            if (batch.files.size() == SCAN_BATCH_SIZE) {
                send(emit, batch);
                batch.files.clear();
            }
        }
        // total counts every file examined, sent or not, and progress follows each hundredth file
        // after any batch that file completed; with 250 new files, the order is batch, 100, batch,
        // 200, batch.
        ++summary.total;
        if (summary.total % SCAN_BATCH_SIZE == 0) send(emit, ScanProgress{scan_id, summary.total});
    }
    // Sends the final partial batch, for example the last 50 of 250 new files.
    if (!batch.files.empty()) send(emit, batch);
    // Entries never met are reported by relative path, in the map's unordered iteration order.
    for (auto& [relative, known] : index) {
        if (!known.seen) summary.removed_relative_paths.push_back(relative);
    }
    return summary;
}

rt::awaitable<std::expected<std::vector<LocalAudioFile>, std::string>> p2p_scan_folder(AuthorizedRoots& roots,
                                                                                      std::string root) {
    auto checked = co_await root_check(roots, root);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // The root moves into the job, which owns it for the whole walk.
    auto job = rt::spawn_blocking([root = std::move(root)] { return scan_folder_files(root); });
    auto files = co_await job.join();
    if (!files) co_return std::unexpected(std::string(background_task_failed));
    co_return std::move(*files);
}

rt::awaitable<std::expected<std::uint64_t, std::string>> p2p_scan_folder_stream(AppHandle& app,
                                                                                AuthorizedRoots& roots,
                                                                                std::string root, std::string scan_id) {
    // The id is checked before any file-system work is done.
    if (!is_valid_scan_id(scan_id)) co_return std::unexpected(std::string("invalid scan id"));
    auto checked = co_await root_check(roots, root);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // The job carries its own sink built from app and emits from the blocking thread while this
    // task waits.
    auto job = rt::spawn_blocking([root = std::move(root), scan_id = std::move(scan_id), emit = sink_of(app)] {
        return scan_folder_stream_files(root, scan_id, emit);
    });
    auto count = co_await job.join();
    if (!count) co_return std::unexpected(std::string(background_task_failed));
    co_return std::move(*count);
}

rt::awaitable<std::expected<DeltaScanSummary, std::string>> p2p_scan_folder_delta(AppHandle& app,
                                                                                  AuthorizedRoots& roots,
                                                                                  std::string root,
                                                                                  std::string scan_id,
                                                                                  std::string user_id,
                                                                                  std::string folder_id) {
    if (!is_valid_scan_id(scan_id) || !is_valid_identity(folder_id)) {
        co_return std::unexpected(std::string("invalid incremental scan"));
    }
    // A manifest that is missing or unreadable reads as an empty list, so the scan then sends
    // every file as new.
    auto read = read_library_manifest(app, std::move(user_id));
    auto entries = co_await std::move(read);
    if (!entries) co_return std::unexpected(std::move(entries.error()));
    ManifestIndex index = index_manifest_entries(*entries, folder_id);
    // Only the index is used from here on.
    entries->clear();

    auto checked = co_await root_check(roots, root);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto job = rt::spawn_blocking(
        [root = std::move(root), scan_id = std::move(scan_id), index = std::move(index), emit = sink_of(app)]() mutable {
            return scan_folder_delta_files(root, scan_id, std::move(index), emit);
        });
    auto summary = co_await job.join();
    if (!summary) co_return std::unexpected(std::string(background_task_failed));
    co_return std::move(*summary);
}

}  // namespace selvras::library
