// The two light commands the front end runs before it trusts a folder or
// plays a track: counting the media files of a folder the DJ is about to
// authorise, and checking that a track lies inside an authorised folder.
//
// Both run as tasks on the asynchronous runtime and resolve paths and walk
// folders on its blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "app/library/authorized_roots.hpp"

namespace selvras::library {

// Whether a folder (canonical) may be counted before it is authorised: the
// member picked it, or a folder above it, in the folder dialog.
using PickedFolderCheck = std::function<bool(const std::filesystem::path&)>;

// The number of media files below `root`, capped at MEDIA_COUNT_LIMIT. The
// folder must lie within an authorised folder or one the member picked.
rt::awaitable<std::expected<std::uint64_t, std::string>> p2p_count_media_files(AuthorizedRoots& roots,
                                                                              PickedFolderCheck picked,
                                                                              std::string root);

// The canonical path of a media file inside an authorised folder, for the
// player to open.
rt::awaitable<std::expected<std::string, std::string>> p2p_validate_audio_path(AuthorizedRoots& roots,
                                                                               std::string path);

}  // namespace selvras::library
