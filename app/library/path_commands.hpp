// The two light commands the front end runs before it trusts a folder or
// plays a track: counting the media files of a folder the DJ is about to
// authorise, and checking that a track lies inside an authorised folder.
//
// Both run as tasks on the asynchronous runtime and resolve paths and walk
// folders on its blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "app/library/authorized_roots.hpp"

namespace selvras::library {

// The number of media files below `root`, capped at MEDIA_COUNT_LIMIT. The
// folder need not be authorised yet.
rt::awaitable<std::expected<std::uint64_t, std::string>> p2p_count_media_files(std::string root);

// The canonical path of a media file inside an authorised folder, for the
// player to open.
rt::awaitable<std::expected<std::string, std::string>> p2p_validate_audio_path(AuthorizedRoots& roots,
                                                                               std::string path);

}  // namespace selvras::library
