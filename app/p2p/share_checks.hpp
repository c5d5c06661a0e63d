// The checks a file passes before `p2p_share_file` imports it, and the
// identity that ties a share to the file the DJ chose.
//
// The path is resolved to its canonical form (links followed) and tested
// there: a media file, lying under an authorised folder component by
// component (/Music admits /Music/a.mp3, not /Music2/a.mp3). Then the file
// is opened along that canonical path without following any link, one
// component at a time, so that a folder or file swapped for a link after the
// resolution is refused instead of leading elsewhere; what that open finds
// (inode, size, modification time) is the file's identity. The share
// compares it again after the import, and the provider before serving, so
// content that changed is not served under the old hash.
//
// Blocking; call on the blocking pool. Any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace selvras::p2p {

inline constexpr std::string_view not_a_media_file = "only supported audio or video files can be shared";
inline constexpr std::string_view outside_authorized_folders = "file is outside the folders authorized by this DJ";

// Which file a path names and its state; equal identities mean the same file
// with the same length and modification time.
struct FileIdentity {
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modified_seconds = 0;
    std::uint32_t modified_nanos = 0;

    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// A file that passed the checks: its canonical path and identity.
struct ShareCandidate {
    std::filesystem::path path;
    FileIdentity identity;
};

// Checks `path` against the canonical authorised `roots`, in this order:
// it resolves (else the operating system's text), it is a regular media
// file (else `not_a_media_file`), it lies under a root (else
// `outside_authorized_folders`), and it opens along its canonical path
// without meeting a link (else the operating system's text).
std::expected<ShareCandidate, std::string> check_share_candidate(std::string_view path,
                                                                 const std::vector<std::filesystem::path>& roots);

// The identity of the regular file at the canonical `path`, opened without
// following a link in any component. Fails with the system's error (ELOOP
// for a link, EINVAL for something that is not a regular file).
std::expected<FileIdentity, std::error_code> identify_without_links(const std::filesystem::path& path);

}  // namespace selvras::p2p
