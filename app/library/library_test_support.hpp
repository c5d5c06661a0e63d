// Helpers for the media library's tests: a private temporary folder and a
// runtime to run command bodies on.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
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

inline rt::Runtime test_runtime() { return rt::Runtime::multi_thread({.worker_threads = 2}); }

}  // namespace selvras::library::testing
