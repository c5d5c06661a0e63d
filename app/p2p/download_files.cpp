/*
 * Implements the download folder's blocking file steps with POSIX calls and the platform file
 * system. digest_file feeds one buffer to both hashers on each read. staging_path and
 * remove_stale_staging share the ".<name>." prefix and the 16-hex-digit pattern that
 * is_staging_rest recognises, so a sweep removes only names made here and the exporter's suffixed
 * files beside them. publish_staged syncs, renames without replacing and syncs the folder, in that
 * order.
 */
#include "app/p2p/download_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "platform/file_system.hpp"
#include "platform/sha256/sha256.hpp"

namespace selvras::p2p {

namespace {

// Reads errno right after the failing call and wraps it in the generic category, so callers can
// compare the result with std::errc.
std::error_code last_error() { return {errno, std::generic_category()}; }

std::string staging_prefix(std::string_view target_name) { return fmt::format(".{}.", target_name); }

bool is_hex16(std::string_view text) {
    return text.size() == 16 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// What follows the prefix in our staging names: 16 hex digits and ".part",
// then possibly the exporter's own "." + 16 characters + ".part".
bool is_staging_rest(std::string_view rest) {
    // Example: for the prefix ".track.mp3." the rest "0123456789abcdef.part" is 21 characters. The
    // exporter's file adds ".", 16 characters and ".part", 22 more; those 16 characters are
    // checked for length only.
    if (rest.size() < 21 || !is_hex16(rest.substr(0, 16)) || rest.substr(16, 5) != ".part") return false;
    rest.remove_prefix(21);
    return rest.empty() || (rest.size() == 22 && rest.front() == '.' && rest.ends_with(".part"));
}

}  // namespace

std::expected<FileDigests, std::error_code> digest_file(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return std::unexpected(last_error());
    // Closes fd on every return path, including the read errors below.
    std::unique_ptr<int, void (*)(int*)> closer(&fd, [](int* f) { ::close(*f); });
    blake3::Hasher blake3;
    sha256::Sha256 sha256;
    std::vector<std::uint8_t> buffer(digest_buffer_bytes);
    FileDigests out;
    for (;;) {
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        // A read interrupted by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        // End of file. An empty file reaches here at once and yields bytes 0 and the hashes of
        // empty input.
        if (n == 0) break;
        auto piece = std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n));
        blake3.update(piece);
        sha256.update(std::string_view(reinterpret_cast<const char*>(piece.data()), piece.size()));
        out.bytes += static_cast<std::uint64_t>(n);
    }
    out.blake3 = blake3.finalize();
    out.sha256 = sha256::to_hex(sha256.finish());
    return out;
}

bool name_is_taken(const std::filesystem::path& path) {
    struct stat st {};
    // lstat, not stat, so a dangling link still counts as taken.
    return ::lstat(path.c_str(), &st) == 0;
}

std::expected<void, std::string> check_free_space(const std::filesystem::path& folder, std::uint64_t needed) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0) {
        auto error = last_error();
        return std::unexpected(fmt::format("{} (os error {})", error.message(), error.value()));
    }
    // Widened to 128 bits so that blocks times block size cannot overflow; e.g. 1,000,000 free
    // blocks of 4096 bytes give 4,096,000,000 bytes.
    const auto free = static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize;
    if (free >= needed) return {};
    return std::unexpected(fmt::format("not enough free disk space for this download ({} bytes needed, {} free)",
                                       needed, static_cast<std::uint64_t>(free)));
}

bool same_file_system(const std::filesystem::path& a, const std::filesystem::path& b) {
    struct stat sa {}, sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

std::filesystem::path staging_path(const std::filesystem::path& folder, std::string_view target_name) {
    std::random_device random;
    // Two random draws, each printed as at least eight lower-case hex digits, give the 16 digits
    // that is_staging_rest expects after the prefix.
    return folder / fmt::format("{}{:08x}{:08x}.part", staging_prefix(target_name), random(), random());
}

void remove_stale_staging(const std::filesystem::path& folder, std::string_view target_name) {
    auto files = fs::os_file_system();
    auto entries = files->list_dir(folder);
    if (!entries) return;
    const std::string prefix = staging_prefix(target_name);
    for (const auto& entry : *entries) {
        const bool ours =
            entry.name.starts_with(prefix) && is_staging_rest(std::string_view(entry.name).substr(prefix.size()));
        // Only regular files are removed; a link or folder with a matching name is left alone, and
        // a failed removal is ignored.
        if (ours && entry.type == fs::FileType::Regular) (void)files->remove_file(folder / entry.name);
    }
}

std::error_code publish_staged(fs::FileSystem& files, const std::filesystem::path& staged,
                               const std::filesystem::path& target) {
    {
        auto file = files.open(staged, fs::OpenMode::Read);
        if (!file) return file.error();
        if (auto error = (*file)->sync()) return error;
    }
    // Fails with file_exists when anything, even a dangling link, has the final name; the staged
    // file then stays where it is.
    if (auto error = files.rename_noreplace(staged, target)) return error;
    // Without this folder sync, the rename itself could be lost in a power cut even though the
    // file's data was synced.
    return files.sync_dir(target.parent_path());
}

}  // namespace selvras::p2p
