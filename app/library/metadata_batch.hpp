// `p2p_read_media_metadata_batch`: the embedded tags of up to 250 files that
// lie inside the authorised folders, one row per accepted path, in the order
// given. Paths that cannot be resolved, are not regular media files or lie
// outside every authorised folder are left out without an error.
//
// Runs as a task on the asynchronous runtime; path checks and tag reading
// run in one job on its blocking pool.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

#include "app/library/authorized_roots.hpp"
#include "app/records/command_results.hpp"

namespace selvras::library {

inline constexpr std::size_t MAX_METADATA_BATCH = 250;

rt::awaitable<std::expected<std::vector<MediaMetadataItem>, std::string>> p2p_read_media_metadata_batch(
    AuthorizedRoots& roots, std::vector<std::string> paths);

}  // namespace selvras::library
