/*
 * Implements `FileSystem` and `File` with Linux system calls. `OsFileSystem::open` turns an
 * `OpenMode` into open flags and hands the descriptor to an `OsFile`, which owns and closes it;
 * the other path calls open only short-lived descriptors of their own. Failures become
 * `std::error_code` through `last_error`, which reads `errno` and so must run before any later
 * call can overwrite it. `copy_file` tries a block-sharing clone before falling back to
 * `copy_bytes`.
 */
#include "platform/file_system.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

namespace selvras::fs {

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Cap on the bytes asked for in one read, write or copy_file_range call; a longer span yields a
// short count that the caller loops over, as the `File` contract allows.
constexpr size_t MAX_TRANSFER = 0x7ffff000;

// Repeats `call` while it fails with EINTR; any other failure is returned with `errno` still set
// for `last_error`. `rc` has the call's own return type, int or ssize_t.
template <class F>
auto retry(F&& call) {
    decltype(call()) rc;
    do {
        rc = call();
    } while (rc < 0 && errno == EINTR);
    return rc;
}

class OsFile final : public File {
public:
    OsFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
    OsFile(const OsFile&) = delete;
    OsFile& operator=(const OsFile&) = delete;
    ~OsFile() override { ::close(fd_); }

    std::expected<size_t, std::error_code> read_at(uint64_t offset, std::span<uint8_t> out) override {
        const size_t len = out.size() < MAX_TRANSFER ? out.size() : MAX_TRANSFER;
        ssize_t n = retry([&] { return ::pread(fd_, out.data(), len, static_cast<off_t>(offset)); });
        if (n < 0) return std::unexpected(last_error());
        return static_cast<size_t>(n);
    }
    std::expected<size_t, std::error_code> write_at(uint64_t offset, std::span<const uint8_t> data) override {
        const size_t len = data.size() < MAX_TRANSFER ? data.size() : MAX_TRANSFER;
        ssize_t n = retry([&] { return ::pwrite(fd_, data.data(), len, static_cast<off_t>(offset)); });
        if (n < 0) return std::unexpected(last_error());
        return static_cast<size_t>(n);
    }
    std::expected<uint64_t, std::error_code> size() override {
        struct stat st;
        if (::fstat(fd_, &st) < 0) return std::unexpected(last_error());
        return static_cast<uint64_t>(st.st_size);
    }
    std::error_code set_len(uint64_t len) override {
        if (retry([&] { return ::ftruncate(fd_, static_cast<off_t>(len)); }) < 0) return last_error();
        return {};
    }
    std::error_code sync() override {
        if (retry([&] { return ::fsync(fd_); }) < 0) return last_error();
        return {};
    }
    // Doubled braces print literal ones and `{:?}` prints the path quoted and escaped, e.g. File {
    // fd: 7, path: "/tmp/a b" }.
    std::string debug_string() const override { return fmt::format("File {{ fd: {}, path: {:?} }}", fd_, path_.string()); }

    int fd() const { return fd_; }

private:
    int fd_;
    std::filesystem::path path_;
};

FileType type_of(mode_t mode) {
    if (S_ISREG(mode)) return FileType::Regular;
    if (S_ISDIR(mode)) return FileType::Directory;
    if (S_ISLNK(mode)) return FileType::Symlink;
    return FileType::Other;
}

// Close-on-exec keeps descriptors out of child processes; `mode` matters only when O_CREAT creates
// the file.
int open_fd(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    return retry([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
}

// Copies from the current offset of `from` to its end, writing at the current offset of `to`.
// copy_file_range with null offsets advances both offsets, so when it stops partway with one of
// the listed errors the fallback resumes exactly there; any other error returns at once.
std::error_code copy_bytes(int from, int to) {
    for (;;) {
        ssize_t n = retry([&] { return ::copy_file_range(from, nullptr, to, nullptr, MAX_TRANSFER, 0); });
        if (n == 0) return {};
        if (n > 0) continue;
        if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) return last_error();
        break;
    }
    // Plain reads and writes for file systems without copy_file_range.
    std::vector<uint8_t> buf(1 << 20);
    // The fallback starts at the source offset reached so far, so no byte is copied twice.
    off_t pos = ::lseek(from, 0, SEEK_CUR);
    for (;;) {
        ssize_t n = retry([&] { return ::pread(from, buf.data(), buf.size(), pos); });
        if (n < 0) return last_error();
        if (n == 0) return {};
        size_t done = 0;
        // write may take fewer bytes than asked, so each buffer is finished before the next read.
        while (done < static_cast<size_t>(n)) {
            ssize_t w = retry([&] { return ::write(to, buf.data() + done, static_cast<size_t>(n) - done); });
            if (w < 0) return last_error();
            done += static_cast<size_t>(w);
        }
        pos += n;
    }
}

class OsFileSystem final : public FileSystem {
public:
    std::expected<std::shared_ptr<File>, std::error_code> open(const std::filesystem::path& path,
                                                               OpenMode mode) override {
        int flags = 0;
        switch (mode) {
            case OpenMode::Read: flags = O_RDONLY; break;
            case OpenMode::ReadWrite: flags = O_RDWR; break;
            case OpenMode::ReadWriteCreate: flags = O_RDWR | O_CREAT; break;
            case OpenMode::CreateNew: flags = O_RDWR | O_CREAT | O_EXCL; break;
        }
        // 0644 is used only for a new file, less the umask; CreateNew's O_EXCL makes a taken name
        // fail with EEXIST, which compares equal to file_exists.
        int fd = open_fd(path, flags, 0644);
        if (fd < 0) return std::unexpected(last_error());
        return std::make_shared<OsFile>(fd, path);
    }
    std::error_code create_dir_all(const std::filesystem::path& path) override {
        std::error_code ec;
        std::filesystem::create_directories(path, ec);
        return ec;
    }
    std::error_code remove_file(const std::filesystem::path& path) override {
        if (::unlink(path.c_str()) < 0) return last_error();
        return {};
    }
    std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (::rename(from.c_str(), to.c_str()) < 0) return last_error();
        return {};
    }
    std::error_code rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) override {
        // RENAME_NOREPLACE fails with EEXIST when `to` exists; only EINVAL or ENOSYS, meaning the
        // flag is unsupported, fall through to link and unlink.
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
        if (errno != EINVAL && errno != ENOSYS) return last_error();
        // File systems without the flag: a hard link refuses an existing name too.
        if (::link(from.c_str(), to.c_str()) < 0) return last_error();
        if (::unlink(from.c_str()) < 0) return last_error();
        return {};
    }
    std::error_code hard_link(const std::filesystem::path& from, const std::filesystem::path& to) override {
        if (::link(from.c_str(), to.c_str()) < 0) return last_error();
        return {};
    }
    std::error_code sync_dir(const std::filesystem::path& path) override {
        int fd = open_fd(path, O_RDONLY | O_DIRECTORY);
        if (fd < 0) return last_error();
        std::error_code ec;
        // fsync on the folder's own descriptor makes name changes in it durable; the descriptor is
        // closed either way.
        if (retry([&] { return ::fsync(fd); }) < 0) ec = last_error();
        ::close(fd);
        return ec;
    }
    std::expected<std::vector<DirEntry>, std::error_code> list_dir(const std::filesystem::path& path) override {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) return std::unexpected(last_error());
        std::vector<DirEntry> out;
        while (dirent* e = ::readdir(dir)) {
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st;
            FileType type = FileType::Other;
            // A failed fstatat, for an entry removed since it was listed, leaves the type Other
            // instead of failing the listing.
            if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = type_of(st.st_mode);
            out.push_back({std::move(name), type});
        }
        ::closedir(dir);
        return out;
    }
    std::expected<FileStatus, std::error_code> status(const std::filesystem::path& path, bool follow_links) override {
        struct stat st;
        int rc = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
        if (rc < 0) return std::unexpected(last_error());
        return FileStatus{type_of(st.st_mode), static_cast<uint64_t>(st.st_size)};
    }
    std::expected<CopyKind, std::error_code> copy_file(const std::filesystem::path& from,
                                                      const std::filesystem::path& to, CopySync sync) override {
        int src = open_fd(from, O_RDONLY);
        if (src < 0) return std::unexpected(last_error());
        struct stat st;
        if (::fstat(src, &st) < 0 || !S_ISREG(st.st_mode)) {
            std::error_code ec = S_ISREG(st.st_mode) ? last_error() : std::make_error_code(std::errc::invalid_argument);
            ::close(src);
            return std::unexpected(ec);
        }
        // O_EXCL makes the call fail if `to` exists, so the unlink on the error path only removes
        // a file this call created.
        int dst = open_fd(to, O_WRONLY | O_CREAT | O_EXCL, 0644);
        if (dst < 0) {
            // Captured before close can overwrite errno.
            std::error_code ec = last_error();
            ::close(src);
            return std::unexpected(ec);
        }
        CopyKind kind = CopyKind::Copied;
        std::error_code ec;
        // FICLONE shares `src`'s blocks where the file system supports it; on any failure the
        // bytes are copied, from offset 0 of both freshly opened files.
        if (::ioctl(dst, FICLONE, src) == 0) {
            kind = CopyKind::Reflinked;
        } else {
            ec = copy_bytes(src, dst);
        }
        if (!ec && sync == CopySync::Synced && retry([&] { return ::fsync(dst); }) < 0) ec = last_error();
        ::close(src);
        ::close(dst);
        if (ec) {
            (void)::unlink(to.c_str());
            return std::unexpected(ec);
        }
        return kind;
    }
    std::expected<std::filesystem::path, std::error_code> canonical(const std::filesystem::path& path) override {
        // With a null buffer realpath allocates the result with malloc, hence the free once it is
        // copied into a path.
        char* resolved = ::realpath(path.c_str(), nullptr);
        if (!resolved) return std::unexpected(last_error());
        std::filesystem::path out(resolved);
        ::free(resolved);
        return out;
    }
    bool is_os() const override { return true; }
};

}  // namespace

std::shared_ptr<FileSystem> os_file_system() {
    // Initialised once, safely across threads; every caller shares this one instance.
    static const std::shared_ptr<FileSystem> fs = std::make_shared<OsFileSystem>();
    return fs;
}

}  // namespace selvras::fs
