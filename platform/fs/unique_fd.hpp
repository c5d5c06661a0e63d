// Owns one open file descriptor and closes it when dropped. Not copyable;
// one thread at a time.
#pragma once

#include <unistd.h>

#include <utility>

namespace selvras {

class UniqueFd {
public:
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { close(); }

    int get() const { return fd_; }
    // Gives the descriptor up without closing it.
    int release() { return std::exchange(fd_, -1); }
    // Closes the descriptor held and takes `fd`.
    void reset(int fd) {
        close();
        fd_ = fd;
    }

private:
    void close() {
        if (fd_ >= 0) ::close(fd_);
    }
    int fd_;
};

}  // namespace selvras
