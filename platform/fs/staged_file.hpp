// A new file written piece by piece under a temporary name, readable and
// writable by its owner only, that takes its final name (and its final
// permissions) only once it is complete. Dropped before that, it is removed:
// nothing unfinished is ever found under the final name.
//
// Move-only; one thread at a time (it may move between threads).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace selvras {

class StagedFile {
public:
    // Creates `temporary` (it must not exist yet) with mode 0600.
    static std::expected<StagedFile, std::error_code> create(std::filesystem::path temporary);

    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;
    ~StagedFile();

    std::error_code append(std::string_view bytes);
    std::uint64_t size() const { return size_; }

    // Syncs the content, sets exactly `mode` (the umask does not narrow it),
    // renames the file over `final_path` (same file system) and syncs that
    // folder. The file is no longer removed at drop, whatever the outcome.
    std::error_code commit(const std::filesystem::path& final_path, std::uint32_t mode);

private:
    StagedFile(int fd, std::filesystem::path temporary) : fd_(fd), temporary_(std::move(temporary)) {}

    int fd_ = -1;
    std::filesystem::path temporary_;
    std::uint64_t size_ = 0;
    bool committed_ = false;
};

}  // namespace selvras
