/*
 * Backs StagedFile. `create` opens a new temporary file with mode 0600 and exclusive creation.
 * `append` writes all bytes and counts them in `size_`. `commit` syncs the file, sets its final
 * mode, closes it, renames it to the final name, and syncs the folder. `committed_` decides
 * whether the destructor unlinks the temporary name, and a move hands that duty to the new object.
 */
#include "platform/fs/staged_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace selvras {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

}  // namespace

std::expected<StagedFile, std::error_code> StagedFile::create(std::filesystem::path temporary) {
    int fd;
    do {
        // `O_EXCL` refuses an existing name with `file_exists`, and `O_NOFOLLOW` refuses a link
        // there.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return std::unexpected(last_error());
    return StagedFile(fd, std::move(temporary));
}

// The source is left with no descriptor and marked committed, so its destructor neither closes nor
// unlinks anything.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      temporary_(std::move(other.temporary_)),
      size_(other.size_),
      committed_(std::exchange(other.committed_, true)) {}

StagedFile::~StagedFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temporary_.c_str());
}

std::error_code StagedFile::append(std::string_view bytes) {
    if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        bytes.remove_prefix(static_cast<std::size_t>(n));
        // `size_` counts only bytes actually written, so after a failed append it tells how much
        // got through.
        size_ += static_cast<std::uint64_t>(n);
    }
    return {};
}

std::error_code StagedFile::commit(const std::filesystem::path& final_path, std::uint32_t mode) {
    if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    std::error_code failed;
    // Mode 0700 set here is not narrowed by the umask, unlike the mode given to open.
    if (::fsync(fd_) != 0 || ::fchmod(fd_, static_cast<mode_t>(mode)) != 0) failed = last_error();
    if (::close(std::exchange(fd_, -1)) != 0 && !failed) failed = last_error();
    if (failed) return failed;
    // A failure before this point leaves `committed_` false, so the destructor still removes the
    // temporary file.
    if (::rename(temporary_.c_str(), final_path.c_str()) != 0) return last_error();
    // Set straight after the rename, so a failure to sync the folder no longer removes anything;
    // the file already holds its final name.
    committed_ = true;
    int folder;
    do {
        folder = ::open(final_path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (folder < 0 && errno == EINTR);
    if (folder < 0) return last_error();
    if (::fsync(folder) != 0) failed = last_error();
    ::close(folder);
    return failed;
}

}  // namespace selvras
