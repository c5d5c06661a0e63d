// The file work of one download in the download folder: the one-pass
// BLAKE3 and SHA-256 of a file, the free-space check, and putting an
// exported file in place.
//
// A download never writes its final name directly. The blob is exported to
// a staging name of its own in the download folder (hidden, random, created
// exclusively by the exporter), read back once for both hashes, and only a
// file whose BLAKE3 matches the ticket is renamed to the final name, and
// only while nothing is there: a crash leaves at most a hidden staging file
// (removed by the next transfer to the same name), never a partial file
// under the final name, and a link planted at the final name is never
// written through. The caller serialises transfers per final name.
//
// Blocking; call on the blocking pool. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/blake3/blake3.hpp"
#include "platform/file_system.hpp"

namespace selvras::p2p {

// Files are read in pieces of this size, through one buffer per pass.
inline constexpr std::size_t digest_buffer_bytes = 1 << 20;

struct FileDigests {
    std::uint64_t bytes = 0;
    blake3::Digest blake3{};
    std::string sha256;  // 64 lower-case hex digits
};

// Both hashes of the regular file at `path` from one read; a link in the
// last component fails (ELOOP) instead of being followed.
std::expected<FileDigests, std::error_code> digest_file(const std::filesystem::path& path);

// Whether anything (a file, a folder, a link, even a dangling one) has the
// name.
bool name_is_taken(const std::filesystem::path& path);

// Fails with a text for the front end when `needed` bytes do not fit on the
// file system of `folder` (what it offers an unprivileged user).
std::expected<void, std::string> check_free_space(const std::filesystem::path& folder, std::uint64_t needed);

// Whether two folders lie on one file system (then a download needs room
// for the store's copy and the exported one on it). False when either cannot
// be examined.
bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b);

// A fresh staging name for `target_name` in `folder`: hidden, random.
std::filesystem::path staging_path(const std::filesystem::path& folder, std::string_view target_name);

// Removes what crashed transfers to `target_name` left in `folder` (names
// made by `staging_path`, and the exporter's own staging files beside them).
void remove_stale_staging(const std::filesystem::path& folder, std::string_view target_name);

// Syncs the staged file (the store's export by copy does not), then gives it
// the final name unless something has it, and syncs the folder: a name that
// survives a power cut names the whole file.
std::error_code publish_staged(fs::FileSystem& files, const std::filesystem::path& staged,
                               const std::filesystem::path& target);

}  // namespace selvras::p2p
