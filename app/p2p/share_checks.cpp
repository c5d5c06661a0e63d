/*
 * Implements the two checks with POSIX calls. First come the tests on the canonical path. Then a
 * walk from "/" opens one component at a time with O_NOFOLLOW under the previous folder's
 * descriptor, holding only the current descriptor. System failures keep errno as a generic error
 * code, which os_error_text turns into the front end's text.
 */
#include "app/p2p/share_checks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "app/library/media_files.hpp"
#include "app/p2p/os_errors.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/unique_fd.hpp"

namespace selvras::p2p {

namespace {

// Must be read right after the failing call, before another call can change errno.
std::error_code last_error() { return {errno, std::generic_category()}; }

}  // namespace

std::expected<ShareCandidate, std::string> check_share_candidate(std::string_view path,
                                                                 const std::vector<std::filesystem::path>& roots) {
    auto canonical = library::canonicalize(path);
    if (!canonical) return std::unexpected(os_error_text(canonical.error()));
    auto stat = file_stat(*canonical, true);
    if (!stat) return std::unexpected(os_error_text(stat.error()));
    // A folder or a pipe named like media fails here with the media text, not with a system error.
    if (!stat->is_regular_file || !library::is_supported_media_file(*canonical)) {
        return std::unexpected(std::string(not_a_media_file));
    }
    // Tested after the media check, so a text file outside the roots gets the media message.
    if (!library::lies_within_any(*canonical, roots)) return std::unexpected(std::string(outside_authorized_folders));
    auto identity = identify_without_links(*canonical);
    if (!identity) return std::unexpected(os_error_text(identity.error()));
    return ShareCandidate{std::filesystem::path(std::move(*canonical)), *identity};
}

std::expected<FileIdentity, std::error_code> identify_without_links(const std::filesystem::path& path) {
    // A path without a file name, such as "/Music/", is refused because the loop needs a last
    // component to open as the file.
    if (!path.is_absolute() || !path.has_filename()) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (at.get() < 0) return std::unexpected(last_error());
    const auto relative = path.relative_path();
    auto part = relative.begin();
    std::filesystem::path last;
    // For /home/Music/a.mp3 the loop opens "home", then "Music" under it, and stops at "a.mp3",
    // which it keeps in `last`.
    for (auto next = part; next != relative.end(); part = next) {
        ++next;
        if (next == relative.end()) {
            last = *part;
            break;
        }
        // O_PATH with O_NOFOLLOW opens a link component as the link itself, so fstat sees it and
        // it is refused with ELOOP instead of being followed.
        UniqueFd folder(::openat(at.get(), part->c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        if (folder.get() < 0) return std::unexpected(last_error());
        struct stat st {};
        if (::fstat(folder.get(), &st) != 0) return std::unexpected(last_error());
        if (S_ISLNK(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
        if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
        // The previous folder's descriptor is closed as the new one takes its place.
        at.reset(folder.release());
    }
    // Non-blocking: a pipe swapped in must not hang the open.
    UniqueFd file(::openat(at.get(), last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.get() < 0) return std::unexpected(last_error());
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return std::unexpected(last_error());
    // Anything but a regular file, such as a swapped-in folder, is refused with EINVAL.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    return FileIdentity{static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

}  // namespace selvras::p2p
