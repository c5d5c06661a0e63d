// The small rules every part of the media library shares: which files are
// audio or video, which folders the incremental scan leaves out, how a path
// is compared with a music folder, the relative path and first record of a
// scanned file, the identities that name per-user files, and the names of
// downloaded tracks.
//
// Paths are byte strings as the file system gives them; texts that reach the
// front end are made valid UTF-8 (invalid parts become U+FFFD). Components
// are compared byte for byte, after the lexical clean-up a path parser makes
// (repeated separators, a trailing separator and "." parts do not count).
//
// Stateless; any thread. The functions that touch the file system block.
#pragma once

#include <array>
#include <filesystem>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "app/records/scanned_file.hpp"
#include "platform/fs/file_io.hpp"

namespace selvras::library {

// The extensions of audio and video files, lower case.
inline constexpr std::array<std::string_view, 54> MEDIA_EXTENSIONS = {
    "wav",  "wave", "bwf", "aiff", "aif", "aifc", "flac", "mp3", "mp2",  "m4a", "aac",  "alac", "ogg", "oga",
    "opus", "wma",  "ape", "wv",   "tta", "caf",  "ac3",  "eac3", "dts", "mka", "amr",  "au",   "snd", "ra",
    "ram",  "mid",  "midi", "mp4", "m4v", "mov",  "mkv",  "webm", "avi", "mpg", "mpeg", "m2v",  "ts",  "mts",
    "m2ts", "vob",  "wmv", "asf",  "flv", "f4v",  "ogv",  "3gp",  "3g2", "mxf", "divx", "dv"};

// Operating-system folders the incremental scan leaves out, lower case.
inline constexpr std::array<std::string_view, 6> SKIPPED_SYSTEM_FOLDERS = {
    ".trashes", "$recycle.bin", ".fseventsd", ".spotlight-v100", ".temporaryitems", "system volume information"};

// The count stops here: the front end only needs to know "more than 1000".
inline constexpr std::uint64_t MEDIA_COUNT_LIMIT = 1001;

// Whether the extension of the path's last name, ASCII letters lower-cased,
// is one of MEDIA_EXTENSIONS. A name without "." or whose only "." leads it
// has none.
bool is_supported_media_file(std::string_view path);

// Whether the incremental scan leaves out the folder at `path` (below
// `root`) with everything under it: one of the system folders in any letter
// case, or a name that is not valid UTF-8. The root itself never is.
bool is_skipped_system_folder(std::string_view path, std::string_view root);

// A user identity, folder identifier or track identifier: 1 to 64 characters,
// each an ASCII letter, an ASCII digit or "-".
bool is_valid_identity(std::string_view text);

// A content hash's base32 text: 12 or more of "a" to "z" and "2" to "7".
bool is_valid_download_identity(std::string_view text);

// A name a downloaded track may be stored under: 1 to 240 bytes of UTF-8
// without control characters, a single plain name, and a media file.
bool is_valid_download_file_name(std::string_view name);

// The identity's first 12 characters, "-", then the name; "invalid download
// identity" when either breaks its rule.
std::expected<std::string, std::string> download_file_name(std::string_view identity, std::string_view name);

// Milliseconds since 1970 with the fraction dropped; 0 before 1970.
json::u128 modified_at_ms(std::int64_t seconds, std::uint32_t nanos);

// The bytes as UTF-8 text, each ill-formed part replaced by U+FFFD.
std::string lossy_text(std::string_view bytes);

// Whether `root`'s components are the leading components of `path`.
bool path_lies_within(std::string_view path, std::string_view root);
// Whether the two paths have the same components.
bool same_path(std::string_view a, std::string_view b);
// Whether `path` lies within one of `roots`.
bool lies_within_any(std::string_view path, const std::vector<std::filesystem::path>& roots);

// The relative path ("/"-joined plain names below `root`) and the first
// record of the media file at `path`, its metadata read afresh following
// links; nothing when the file cannot be described. The record's `metadata`
// is the empty record (source "").
std::optional<std::pair<std::string, LocalAudioFile>> join_relative_path(std::string_view root, std::string_view path);
// The same with the file's metadata already at hand.
std::optional<std::pair<std::string, LocalAudioFile>> join_relative_path(std::string_view root, std::string_view path,
                                                                         const FileStat& stat);

// The absolute path with every link and relative part resolved; the path
// must exist.
std::expected<std::string, std::error_code> canonicalize(std::string_view path);

// Counts the media files below `root` (links and unreadable folders left
// out), stopping at MEDIA_COUNT_LIMIT.
std::uint64_t count_media_files(const std::string& root);

}  // namespace selvras::library
