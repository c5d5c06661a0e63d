// The storage backend over one database file, holding an exclusive lock on
// the whole file for as long as it exists, so a second open of the same file
// (from this process or another) fails with `DatabaseAlreadyOpen`.
//
// The operating-system calls live in platform/locked_file and
// platform/file_map; this class turns them into the backend's contract:
// whole-range reads and writes, a read past the end as an error.
// Thread-safe: positioned calls carry their offsets.
//
// Beside the backend's calls it offers the file's bytes in place, through a
// read-only shared map that follows the file's length (`mapped`): the page
// cache serves committed pages to readers from it instead of copying them.
// Every change of the file's length goes through `set_len`, which grows the
// map after the file and shrinks it before the file, so the map never
// reaches past the end of the file. Once a read met a file cut shorter
// behind our back (another process), the map is no longer offered.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>

#include "platform/file_map.hpp"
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

    // The `len` bytes at `offset` in place, valid for as long as this
    // backend lives; none when they do not lie inside the mapped part of
    // the file (then `read` is the way). The bytes change only when the
    // file is written there.
    std::optional<std::span<const uint8_t>> mapped(uint64_t offset, size_t len) const {
        if (!map_ || !map_->contains(offset, len) || map_->cut_short()) [[unlikely]] return std::nullopt;
        return std::span<const uint8_t>(map_->base() + offset, len);
    }

    // Address space reserved for the map: files up to this length are
    // read in place (the part beyond is read by copy).
    static constexpr uint64_t MAP_RESERVE = uint64_t{64} << 30;
    // The least reservation worth a map, tried after halving a larger one
    // that the system refused.
    static constexpr uint64_t MIN_MAP_RESERVE = uint64_t{1} << 30;

private:
    explicit FileBackend(selvras::LockedFile file);
    selvras::LockedFile file_;
    // None when the address space could not be reserved; reads then copy.
    std::unique_ptr<selvras::FileMap> map_;
};

}  // namespace tulm
