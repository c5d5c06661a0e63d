/*
 * Walks a folder tree depth first without following links below the root: `next` reports the root,
 * then each entry, entering a folder on the call after reporting it. Open folders sit on `stack_`
 * as `Frame`s, their children opened relative to the folder's descriptor; past `max_open_` open
 * folders, the oldest open frame is read to its end into memory and closed. One `path_` string is
 * cut back to the parent's length and extended by each name. Failing to open or list a folder is
 * itself reported as an entry of kind error.
 */
#include "platform/fs/dir_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace selvras {

// Shared with file_io.cpp.
FileStat to_file_stat(const struct stat& st);

namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

bool is_dot_or_dot_dot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

WalkKind kind_of_mode(mode_t mode) {
    if (S_ISDIR(mode)) return WalkKind::folder;
    if (S_ISREG(mode)) return WalkKind::file;
    if (S_ISLNK(mode)) return WalkKind::link;
    return WalkKind::other;
}

WalkKind kind_of_type(unsigned char type) {
    switch (type) {
    case DT_DIR: return WalkKind::folder;
    case DT_REG: return WalkKind::file;
    case DT_LNK: return WalkKind::link;
    default: return WalkKind::other;
    }
}

// Without `follow`, O_NOFOLLOW fails on a link, so a folder replaced by a link after being listed
// is not entered through it.
int open_folder(int at, const char* name, bool follow) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    int fd;
    do {
        fd = ::openat(at, name, flags);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

}  // namespace

struct DirWalker::Frame {
    struct Pending {
        std::string name;
        unsigned char type;
    };
    DIR* dir = nullptr;  // the open listing, or null once read into `pending`
    int fd = -1;
    std::vector<Pending> pending;
    std::size_t next = 0;
    std::error_code pending_error;  // a listing failure met while buffering
    std::size_t path_length = 0;    // of the folder's own path

    Frame(DIR* d, int f, std::size_t length) : dir(d), fd(f), path_length(length) {}
    Frame(Frame&& o) noexcept
        : dir(std::exchange(o.dir, nullptr)),
          fd(std::exchange(o.fd, -1)),
          pending(std::move(o.pending)),
          next(o.next),
          pending_error(o.pending_error),
          path_length(o.path_length) {}
    Frame& operator=(Frame&&) = delete;
    // closedir also closes `fd`, which fdopendir gave to the stream; the move constructor nulls
    // the source so only one frame closes it.
    ~Frame() {
        if (dir != nullptr) ::closedir(dir);
    }
};

DirWalker::DirWalker(std::string root, std::size_t max_open)
    : root_(std::move(root)), max_open_(std::max<std::size_t>(max_open, 1)) {}

DirWalker::~DirWalker() = default;

// Returns true so `next` reports the error as the current entry; clearing `descend_` keeps the
// failed folder from being tried again.
bool DirWalker::set_error(std::error_code error) {
    kind_ = WalkKind::error;
    error_ = error;
    name_offset_ = 0;
    descend_ = false;
    parent_fd_ = -1;
    return true;
}

// Cuts `path_` back to the folder whose listing failed, so the error entry names it rather than
// its last child.
bool DirWalker::folder_error(std::size_t path_length, std::error_code error) {
    path_.resize(path_length);
    return set_error(error);
}

bool DirWalker::next() {
    if (!started_) {
        started_ = true;
        path_ = root_;
        name_offset_ = 0;
        depth_ = 0;
        parent_fd_ = -1;
        struct stat st;
        // The root alone is followed when it is a link.
        if (::stat(path_.c_str(), &st) != 0) {
            if (::lstat(path_.c_str(), &st) != 0) return set_error(last_error());
        }
        kind_ = kind_of_mode(st.st_mode);
        descend_ = kind_ == WalkKind::folder;
        return true;
    }
    if (descend_) {
        descend_ = false;
        push_folder();
        if (kind_ == WalkKind::error) return true;
    }
    while (!stack_.empty()) {
        Frame& top = stack_.back();
        const char* name;
        unsigned char type;
        if (top.dir != nullptr) {
            // readdir returns null both at the end and on error; only the cleared errno tells them
            // apart.
            errno = 0;
            dirent* entry = ::readdir(top.dir);
            if (entry == nullptr) {
                std::error_code error = errno != 0 ? last_error() : std::error_code{};
                std::size_t length = top.path_length;
                --open_count_;
                stack_.pop_back();
                if (error) return folder_error(length, error);
                continue;
            }
            name = entry->d_name;
            type = entry->d_type;
        } else {
            if (top.next == top.pending.size()) {
                std::error_code error = top.pending_error;
                std::size_t length = top.path_length;
                // No `open_count_` change: a buffered frame was subtracted when its stream closed.
                stack_.pop_back();
                if (error) return folder_error(length, error);
                continue;
            }
            const Frame::Pending& pending = top.pending[top.next++];
            name = pending.name.c_str();
            type = pending.type;
        }
        if (is_dot_or_dot_dot(name)) continue;
        path_.resize(top.path_length);
        // No slash is added after a path already ending in one, e.g. root "/" gives "/etc", not
        // "//etc".
        if (path_.empty() || path_.back() != '/') path_ += '/';
        name_offset_ = path_.size();
        path_ += name;
        depth_ = stack_.size();
        // A buffered frame has closed its descriptor, so its entries are reached by full path.
        parent_fd_ = top.dir != nullptr ? top.fd : -1;
        kind_ = kind_of_type(type);
        // File systems that leave d_type unknown need an fstatat, not following links; if that
        // fails the kind is other.
        if (type == DT_UNKNOWN) {
            struct stat st;
            int at = parent_fd_ >= 0 ? parent_fd_ : AT_FDCWD;
            const char* which = parent_fd_ >= 0 ? path_.c_str() + name_offset_ : path_.c_str();
            kind_ = ::fstatat(at, which, &st, AT_SYMLINK_NOFOLLOW) == 0 ? kind_of_mode(st.st_mode) : WalkKind::other;
        }
        descend_ = kind_ == WalkKind::folder;
        return true;
    }
    return false;
}

void DirWalker::push_folder() {
    int fd;
    // The root is opened following links, matching the stat in `next`.
    if (depth_ == 0) {
        fd = open_folder(AT_FDCWD, path_.c_str(), true);
    } else if (parent_fd_ >= 0) {
        fd = open_folder(parent_fd_, path_.c_str() + name_offset_, false);
    } else {
        fd = open_folder(AT_FDCWD, path_.c_str(), false);
    }
    if (fd < 0) {
        set_error(last_error());
        return;
    }
    // Example: with `max_open_` 2 and two folders open, entering a third buffers the bottom-most
    // open frame first, so two streams stay open once this one is added.
    if (open_count_ >= max_open_) buffer_oldest_open_frame();
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        std::error_code error = last_error();
        ::close(fd);
        set_error(error);
        return;
    }
    stack_.emplace_back(dir, fd, path_.size());
    ++open_count_;
}

void DirWalker::buffer_oldest_open_frame() {
    // Scanning from the bottom buffers the folder nearest the root, which is resumed last.
    for (Frame& frame : stack_) {
        if (frame.dir == nullptr) continue;
        for (;;) {
            errno = 0;
            dirent* entry = ::readdir(frame.dir);
            if (entry == nullptr) {
                if (errno != 0) frame.pending_error = last_error();
                break;
            }
            if (is_dot_or_dot_dot(entry->d_name)) continue;
            frame.pending.push_back({entry->d_name, entry->d_type});
        }
        ::closedir(frame.dir);
        frame.dir = nullptr;
        frame.fd = -1;
        --open_count_;
        return;
    }
}

std::expected<FileStat, std::error_code> DirWalker::stat(bool follow_links) const {
    if (kind_ == WalkKind::error) return std::unexpected(error_);
    struct stat st;
    int at = parent_fd_ >= 0 ? parent_fd_ : AT_FDCWD;
    // Uses the parent's descriptor and bare name while the parent is open, else the full path.
    const char* which = parent_fd_ >= 0 ? path_.c_str() + name_offset_ : path_.c_str();
    if (::fstatat(at, which, &st, follow_links ? 0 : AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
    return to_file_stat(st);
}

}  // namespace selvras
