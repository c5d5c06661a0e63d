// Helpers for the media library's tests: a private temporary folder and a
// runtime to run command bodies on.
#pragma once

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/runtime/runtime.hpp"

namespace selvras::library::testing {

class TempFolder {
public:
    TempFolder() {
        char pattern[] = "/tmp/selvras-library-XXXXXX";
        path_ = ::mkdtemp(pattern);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string at(std::string_view relative) const { return (path_ / relative).string(); }

    // Writes a file (and its folders) below the folder; answers its path.
    std::string write(std::string_view relative, std::string_view content = "x") const {
        std::filesystem::path file = path_ / relative;
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
        return file.string();
    }

private:
    std::filesystem::path path_;
};

// Sets a file's modification time.
inline void set_modified(const std::string& path, std::int64_t seconds, long nanos) {
    std::array<timespec, 2> times{timespec{0, UTIME_OMIT}, timespec{seconds, nanos}};
    ::utimensat(AT_FDCWD, path.c_str(), times.data(), AT_SYMLINK_NOFOLLOW);
}

// While it lives, file and folder modes bind the calling thread even when
// the tests run as root: the thread sets aside the capabilities that pass
// over them, and takes them back at the end.
class ModesBindThisThread {
public:
    ModesBindThisThread() {
        ::syscall(SYS_capget, &header_, saved_.data());
        auto lowered = saved_;
        for (int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH}) {
            lowered[capability / 32].effective &= ~(1u << (capability % 32));
        }
        ::syscall(SYS_capset, &header_, lowered.data());
    }
    ~ModesBindThisThread() { ::syscall(SYS_capset, &header_, saved_.data()); }
    ModesBindThisThread(const ModesBindThisThread&) = delete;
    ModesBindThisThread& operator=(const ModesBindThisThread&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    std::array<__user_cap_data_struct, _LINUX_CAPABILITY_U32S_3> saved_{};
};

inline rt::Runtime test_runtime() { return rt::Runtime::multi_thread({.worker_threads = 2}); }

}  // namespace selvras::library::testing
