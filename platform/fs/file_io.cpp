/*
 * Thin wrappers over POSIX calls that report failures as `std::error_code` taken from errno. A
 * media file's head is read after checking the open descriptor itself is a regular file. Whole
 * files are read in chunks. New files are created only under a name that does not yet exist.
 * Through `NewFile`, a file is created, appended to, and then synced and closed by `finish`, and
 * removed on any failure or drop before that. `replace_file_contents` chains these: it writes a
 * synced temporary file beside the target, renames it over the target, and syncs the folder.
 */
#include "platform/fs/file_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <random>
#include <utility>

#include <fmt/format.h>

#include "platform/fs/unique_fd.hpp"

namespace selvras {

namespace {

// Reads errno when called, so it must come straight after the failing call, before anything else
// can change errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// Repeats the open when a signal interrupts it. Any other failure is returned as -1 with errno
// set.
int open_retrying(const char* path, int flags, mode_t mode = 0) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

// Examples: "a.json" gives ".", "/x" gives "/", and "/m/a.json" gives "/m".
std::string parent_folder(const std::string& path) {
    std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

FileStat to_file_stat(const struct stat& st) {
    FileStat out;
    out.size = static_cast<std::uint64_t>(st.st_size);
    out.modified_seconds = st.st_mtim.tv_sec;
    out.modified_nanos = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
    out.is_folder = S_ISDIR(st.st_mode);
    out.is_regular_file = S_ISREG(st.st_mode);
    return out;
}

std::expected<FileStat, std::error_code> file_stat(const std::string& path, bool follow_links) {
    struct stat st;
    int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (rc != 0) return std::unexpected(last_error());
    return to_file_stat(st);
}

std::expected<std::size_t, std::error_code> read_file_head(const std::string& path, std::span<std::uint8_t> buffer) {
    // Non-blocking so that a special file swapped in after a check cannot
    // hold the reader; no link is followed in the last component.
    UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(last_error());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    // The type is checked on the descriptor already open, not on the path beforehand, so the file
    // checked is the file read. A folder or a pipe opens here and is refused at this step.
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    ssize_t n;
    do {
        // A single read may return fewer bytes than the buffer holds, such as 12 for a 12-byte
        // file read into 64 bytes; the count is returned as is.
        n = ::read(fd.get(), buffer.data(), buffer.size());
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(last_error());
    return static_cast<std::size_t>(n);
}

std::expected<std::string, std::error_code> read_whole_file(const std::string& path) {
    UniqueFd fd(open_retrying(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(last_error());
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    // Opening a folder read-only succeeds, so it is refused only here.
    if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    std::string out;
    // The size is used only to reserve space, and only for a regular file, since other kinds
    // report no useful size. The loop reads on until end of file either way.
    if (S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(last_error());
        if (n == 0) break;
        out.append(chunk, static_cast<std::size_t>(n));
    }
    return out;
}

std::expected<NewFile, std::error_code> NewFile::create(const std::string& path,
                                                       std::optional<std::uint32_t> exact_mode) {
    // `O_EXCL` makes an existing name fail with `file_exists`, and `O_NOFOLLOW` refuses a link
    // there. The mode given to open is narrowed by the umask, so 0644 under umask 0177 becomes
    // 0600.
    int fd = open_retrying(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                           exact_mode ? static_cast<mode_t>(*exact_mode) : 0644);
    if (fd < 0) return std::unexpected(last_error());
    NewFile file(path, fd);
    // `fchmod` is not narrowed by the umask, so it sets `exact_mode` exactly after the create.
    if (exact_mode && ::fchmod(fd, static_cast<mode_t>(*exact_mode)) != 0) {
        std::error_code error = last_error();
        file.discard();
        return std::unexpected(error);
    }
    return file;
}

// The source's descriptor becomes -1, so its destructor's `discard` neither closes nor removes the
// file that now belongs to this object.
NewFile::NewFile(NewFile&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

NewFile::~NewFile() { discard(); }

void NewFile::discard() {
    // After `finish` or a failure the descriptor is already -1, so a finished file is not removed
    // when the object is dropped.
    if (fd_ < 0) return;
    ::close(fd_);
    fd_ = -1;
    ::unlink(path_.c_str());
}

std::error_code NewFile::append(std::span<const std::uint8_t> bytes) {
    if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    std::size_t done = 0;
    // Writes may be partial, so the loop continues from `done` until every byte is written.
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            std::error_code error = last_error();
            // The file is removed and its descriptor dropped, so any later `append` or `finish`
            // returns `bad_file_descriptor`.
            discard();
            return error;
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::error_code NewFile::finish() {
    if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    std::error_code error;
    if (::fsync(fd_) != 0) error = last_error();
    // `fd_` is cleared before the close, so the destructor cannot close the descriptor a second
    // time. That also makes `discard` do nothing, which is why a failure here unlinks the file
    // directly.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && !error) error = last_error();
    if (error) ::unlink(path_.c_str());
    return error;
}

namespace {

std::error_code write_new(const std::string& path, std::span<const std::uint8_t> bytes,
                          std::optional<std::uint32_t> exact_mode) {
    auto file = NewFile::create(path, exact_mode);
    // If `append` fails, it has already removed the file. If `finish` is never reached, the
    // `NewFile` destructor removes the file.
    if (!file) return file.error();
    if (std::error_code error = file->append(bytes)) return error;
    return file->finish();
}

}  // namespace

std::error_code write_new_file_synced(const std::string& path, std::span<const std::uint8_t> bytes) {
    return write_new(path, bytes, std::nullopt);
}

std::error_code write_new_file_synced(const std::string& path, std::span<const std::uint8_t> bytes,
                                      std::uint32_t exact_mode) {
    return write_new(path, bytes, exact_mode);
}

std::error_code replace_file_synced(const std::string& from, const std::string& to) {
    // The rename replaces `to` in one step. If the folder sync below fails, the error is returned
    // but the rename stays done.
    if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
    UniqueFd folder(open_retrying(parent_folder(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder.get() < 0) return last_error();
    if (::fsync(folder.get()) != 0) return last_error();
    return {};
}

std::error_code replace_file_contents(const std::string& path, std::span<const std::uint8_t> bytes) {
    // One generator per thread, seeded once. Its random suffix keeps concurrent replacements of
    // the same file from choosing the same temporary name, and `O_EXCL` refuses a name that does
    // collide. For example, "/m/lib.json" becomes "/m/.lib.json.<16 hex digits>.tmp".
    thread_local std::mt19937_64 random{std::random_device{}()};
    std::string temporary = fmt::format("{}/.{}.{:016x}.tmp", parent_folder(path),
                                        std::filesystem::path(path).filename().native(),
                                        static_cast<std::uint64_t>(random()));
    if (std::error_code error = write_new_file_synced(temporary, bytes)) return error;
    // If the rename failed, this removes the temporary file. If only the folder sync failed, the
    // temporary name is already gone and the unlink finds nothing.
    if (std::error_code error = replace_file_synced(temporary, path)) {
        ::unlink(temporary.c_str());
        return error;
    }
    return {};
}

}  // namespace selvras
