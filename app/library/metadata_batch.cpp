/*
 * Reads the embedded tags of a batch of files on the runtime's blocking pool, after a snapshot of
 * the authorised folders is taken on the runtime. Each path is resolved and checked inside the
 * job. Paths that fail are dropped without an error. Only an empty or oversized batch, or a job
 * that fails, ends in an error.
 */
#include "app/library/metadata_batch.hpp"

#include "app/library/media_files.hpp"
#include "app/library/tag_reader.hpp"
#include "platform/runtime/runtime.hpp"

namespace selvras::library {

rt::awaitable<std::expected<std::vector<MediaMetadataItem>, std::string>> p2p_read_media_metadata_batch(
    AuthorizedRoots& roots, std::vector<std::string> paths) {
    if (paths.empty() || paths.size() > MAX_METADATA_BATCH) {
        co_return std::unexpected(std::string("invalid metadata batch"));
    }
    // The job captures only this list and the paths, so it never reads roots while it runs.
    std::vector<std::filesystem::path> allowed = co_await snapshot(roots);
    auto job = rt::spawn_blocking([paths = std::move(paths), allowed = std::move(allowed)] {
        std::vector<MediaMetadataItem> rows;
        for (const std::string& path : paths) {
            auto canonical = canonicalize(path);
            if (!canonical) continue;
            auto stat = file_stat(*canonical, true);
            if (!stat || !stat->is_regular_file || !is_supported_media_file(*canonical)) continue;
            if (!lies_within_any(*canonical, allowed)) continue;
            // The row carries the path as the caller gave it, not the canonical one, while the
            // tags are read from the canonical file.
            rows.push_back(MediaMetadataItem{path, read_embedded_tags(*canonical)});
        }
        return rows;
    });
    auto rows = co_await job.join();
    if (!rows) co_return std::unexpected(std::string("background task failed"));
    co_return std::move(*rows);
}

}  // namespace selvras::library
