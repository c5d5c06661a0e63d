// The storage a database lives on: length, positioned reads and writes, set
// length, sync. The page cache owns one backend and does all page I/O through
// it; no other code of the database touches storage.
//
// Every operation is const and must be safe to call from several threads at
// once (readers miss the cache concurrently while the writer flushes).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "tulm/error.hpp"

namespace tulm {

class StorageBackend {
public:
    virtual ~StorageBackend() = default;

    // How the backend describes itself in diagnostics.
    virtual std::string debug_string() const = 0;
    virtual std::expected<uint64_t, IoError> len() const = 0;
    // Fills `out` with the bytes at `offset`. A range that runs past the end
    // of the storage fails with an unexpected-end-of-file error.
    virtual std::expected<void, IoError> read(uint64_t offset, std::span<uint8_t> out) const = 0;
    virtual std::expected<void, IoError> set_len(uint64_t len) const = 0;
    // Makes every completed write durable; `eventual` means the caller only
    // needs that to happen eventually.
    virtual std::expected<void, IoError> sync_data(bool eventual) const = 0;
    virtual std::expected<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) const = 0;
    // Writes the parts back to back from `offset`, as one write of their
    // concatenation. Backends that can gather in one call override it.
    virtual std::expected<void, IoError> write_gathered(uint64_t offset,
                                                        std::span<const std::span<const uint8_t>> parts) const {
        for (auto part : parts) {
            if (auto r = write(offset, part); !r) return r;
            offset += part.size();
        }
        return {};
    }

    // Convenience over `read`: a new buffer of exactly `len` bytes.
    std::expected<std::vector<uint8_t>, IoError> read_vec(uint64_t offset, size_t len) const {
        std::vector<uint8_t> out(len);
        if (auto r = read(offset, out); !r) return std::unexpected(r.error());
        return out;
    }
};

}  // namespace tulm
