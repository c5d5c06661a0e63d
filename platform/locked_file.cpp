/*
 * Implements LockedFile over a raw Linux descriptor. Each method makes one system call, retries
 * while it fails with EINTR, and turns errno into a std::error_code. The only state is the
 * descriptor plus a flag recording a successful flock, so close knows to unlock first. A
 * moved-from object holds -1, which makes its close a no-op. Positioned calls check that the
 * 64-bit offset fits a signed off_t before casting.
 */
#include "platform/locked_file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <utility>

#include <fmt/format.h>

namespace selvras {

namespace {

// Must run straight after the failing call, before anything else can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// One transfer of at most this much; Linux caps a single call a little below 2 GiB.
constexpr size_t MAX_TRANSFER = 0x7ffff000;

}  // namespace

std::expected<LockedFile, std::error_code> LockedFile::open_read_write_create(
    const std::filesystem::path& path) {
    // The exclusive create first tells whether this call made the file. On EEXIST the file is
    // reopened without O_CREAT. If the file vanishes between the two opens, the second open's
    // ENOENT is returned.
    bool created = true;
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0 && errno == EEXIST) {
        created = false;
        do {
            fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
    }
    if (fd < 0) return std::unexpected(last_error());
    // Wrapping the descriptor now means every early return below closes it through the destructor.
    LockedFile file(fd);
    if (created) {
        std::filesystem::path parent = path.parent_path();
        // A bare name such as "db" has an empty parent, which means the current folder.
        if (parent.empty()) parent = ".";
        int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir < 0) return std::unexpected(last_error());
        int rc = ::fsync(dir);
        // The fsync error is captured before ::close, which could change errno.
        std::error_code ec = rc < 0 ? last_error() : std::error_code{};
        ::close(dir);
        if (ec) return std::unexpected(ec);
    }
    return file;
}

LockedFile& LockedFile::operator=(LockedFile&& o) noexcept {
    if (this != &o) {
        close();
        fd_ = std::exchange(o.fd_, -1);
        // The source keeps its locked_ value, but its descriptor is now -1, so its close returns
        // early and the lock travels with the descriptor.
        locked_ = o.locked_;
    }
    return *this;
}

LockedFile::~LockedFile() { close(); }

void LockedFile::close() {
    if (fd_ < 0) return;
    // The unlock result is ignored: closing the descriptor also drops an flock lock once no other
    // descriptor shares the open file.
    if (locked_) (void)::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
    locked_ = false;
}

std::error_code LockedFile::try_lock_exclusive() {
    int rc;
    do {
        // LOCK_NB makes a held lock fail at once with EWOULDBLOCK instead of waiting;
        // is_lock_held_elsewhere recognises that code.
        rc = ::flock(fd_, LOCK_EX | LOCK_NB);
    } while (rc < 0 && errno == EINTR);
    if (rc < 0) return last_error();
    locked_ = true;
    return {};
}

std::expected<uint64_t, std::error_code> LockedFile::size() const {
    struct stat st;
    if (::fstat(fd_, &st) < 0) return std::unexpected(last_error());
    return static_cast<uint64_t>(st.st_size);
}

std::expected<size_t, std::error_code> LockedFile::read_at(uint64_t offset, std::span<uint8_t> out) const {
    // An offset above LLONG_MAX, e.g. 2^63, would turn negative as off_t, so it is rejected with
    // invalid_argument.
    if (offset > static_cast<uint64_t>(LLONG_MAX)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    ssize_t n;
    do {
        // A request larger than MAX_TRANSFER, e.g. a 3 GiB span, transfers at most 0x7ffff000
        // bytes; the caller continues from the returned count.
        n = ::pread(fd_, out.data(), std::min(out.size(), MAX_TRANSFER), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(last_error());
    return static_cast<size_t>(n);
}

std::expected<size_t, std::error_code> LockedFile::write_at(uint64_t offset, std::span<const uint8_t> data) const {
    if (offset > static_cast<uint64_t>(LLONG_MAX)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    ssize_t n;
    do {
        n = ::pwrite(fd_, data.data(), std::min(data.size(), MAX_TRANSFER), static_cast<off_t>(offset));
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(last_error());
    return static_cast<size_t>(n);
}

size_t LockedFile::max_gather() { return IOV_MAX; }

std::expected<size_t, std::error_code> LockedFile::write_gathered_at(
    uint64_t offset, std::span<const std::span<const uint8_t>> parts) const {
    if (offset > static_cast<uint64_t>(LLONG_MAX)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    // Only the first IOV_MAX parts are passed. The returned byte count may also end inside a part,
    // so the caller resumes from it.
    iovec vec[IOV_MAX];
    const size_t n = std::min<size_t>(parts.size(), IOV_MAX);
    for (size_t i = 0; i < n; ++i) {
        // iovec has a non-const base pointer, but pwritev only reads through it.
        vec[i].iov_base = const_cast<uint8_t*>(parts[i].data());
        vec[i].iov_len = parts[i].size();
    }
    ssize_t written;
    do {
        written = ::pwritev(fd_, vec, static_cast<int>(n), static_cast<off_t>(offset));
    } while (written < 0 && errno == EINTR);
    if (written < 0) return std::unexpected(last_error());
    return static_cast<size_t>(written);
}

std::error_code LockedFile::set_len(uint64_t len) const {
    // A length that does not fit a signed off_t is reported as file_too_large instead of being
    // cast.
    if (len > static_cast<uint64_t>(LLONG_MAX)) return std::make_error_code(std::errc::file_too_large);
    int rc;
    do {
        rc = ::ftruncate(fd_, static_cast<off_t>(len));
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? last_error() : std::error_code{};
}

std::error_code LockedFile::sync_data() const {
    int rc;
    do {
        // fdatasync flushes the data and the metadata needed to read it back, such as a changed
        // size.
        rc = ::fdatasync(fd_);
    } while (rc < 0 && errno == EINTR);
    return rc < 0 ? last_error() : std::error_code{};
}

// The doubled braces are fmt's escape for literal braces.
std::string LockedFile::debug_string() const { return fmt::format("File {{ fd: {} }}", fd_); }

}  // namespace selvras
