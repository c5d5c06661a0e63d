// The storage backend over one database file, holding an exclusive lock on
// the whole file for as long as it exists, so a second open of the same file
// (from this process or another) fails with `DatabaseAlreadyOpen`.
//
// The operating-system calls live in platform/locked_file; this class turns
// them into the backend's contract: whole-range reads and writes, a read past
// the end as an error. Thread-safe: positioned calls carry their offsets.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>

#include "platform/locked_file.hpp"
#include "tulm/error.hpp"
#include "tulm/storage_backend.hpp"

namespace tulm {

class FileBackend final : public StorageBackend {
public:
    // Takes the file and its lock. A lock held elsewhere gives
    // `DatabaseAlreadyOpen`; another failure `Storage(Io)`. On failure the
    // file is closed.
    static std::expected<std::unique_ptr<FileBackend>, DatabaseError> create(selvras::LockedFile file);
    // Opens (creating when absent) and locks the file at `path`.
    static std::expected<std::unique_ptr<FileBackend>, DatabaseError> open(const std::filesystem::path& path);

    std::string debug_string() const override;
    std::expected<uint64_t, IoError> len() const override;
    std::expected<void, IoError> read(uint64_t offset, std::span<uint8_t> out) const override;
    std::expected<void, IoError> set_len(uint64_t len) const override;
    std::expected<void, IoError> sync_data(bool eventual) const override;
    std::expected<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) const override;
    std::expected<void, IoError> write_gathered(uint64_t offset,
                                                std::span<const std::span<const uint8_t>> parts) const override;

private:
    explicit FileBackend(selvras::LockedFile file) : file_(std::move(file)) {}
    selvras::LockedFile file_;
};

}  // namespace tulm
