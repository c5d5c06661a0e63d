// A read-only shared map of a `LockedFile` (Linux: mmap PROT_READ, MAP_SHARED),
// for readers that want the file's bytes in place instead of a copy.
//
// One address range is reserved when the map is made and never moves, so a
// pointer into the map stays valid for as long as the map lives, however the
// file grows or shrinks meanwhile. The file is mapped into the start of the
// range up to `mapped_len()` (whole memory pages, at most the reservation);
// the owner makes the map follow the file: `follow` after the file grew and
// before it shrinks, so that no byte of the map ever lies past the end of the
// file. Bytes past `mapped_len()` are never the file's: they read as zeros
// (after a shrink) or are not accessible (never mapped yet).
//
// When something else cuts the file shorter under the map (another process
// truncating it), a read of a page past the new end would raise SIGBUS and
// end the process. A process-wide SIGBUS handler catches faults inside the
// maps: the faulting page is replaced by a page of zeros, the read goes on
// with those bytes, and `cut_short()` says it happened, so the owner can stop
// trusting the map. Faults elsewhere go to the handler that was there before.
//
// Threads: `mapped_len`, `base`, `contains` and `cut_short` from any thread;
// `follow` from one thread at a time (the writer).
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <system_error>

#include "platform/locked_file.hpp"

namespace selvras {

class FileMap {
public:
    // Reserves `reserve` bytes of address space (rounded up to whole memory
    // pages) and maps the first `file_len` bytes of `file` (whole pages) into
    // it. The map does not keep the file open; the caller keeps the file
    // alive for as long as the map is used.
    static std::expected<std::unique_ptr<FileMap>, std::error_code> create(const LockedFile& file, uint64_t reserve,
                                                                           uint64_t file_len);
    FileMap(const FileMap&) = delete;
    FileMap& operator=(const FileMap&) = delete;
    ~FileMap();

    const uint8_t* base() const { return base_; }
    uint64_t reserved() const { return reserved_; }
    // Bytes from the start of the file that read as the file's own.
    uint64_t mapped_len() const { return mapped_.load(std::memory_order_acquire); }
    // Whether `len` bytes at `offset` lie inside the mapped part.
    bool contains(uint64_t offset, uint64_t len) const {
        const uint64_t mapped = mapped_len();
        return offset <= mapped && len <= mapped - offset;
    }
    // Whether a read of the map met the end of a file cut shorter behind
    // the owner's back; such a page read as zeros.
    bool cut_short() const;

    // Makes the map cover a file of `file_len` bytes: call after the file
    // grew, and before it shrinks. When mapping more fails the map stays as
    // it was (still inside the file) and the error is returned.
    std::error_code follow(uint64_t file_len);

    // The memory page size that the mapped length is a multiple of.
    static uint64_t page_size();

private:
    FileMap(int fd, uint8_t* base, uint64_t reserved, int slot)
        : fd_(fd), base_(base), reserved_(reserved), slot_(slot) {}

    int fd_;
    uint8_t* base_;
    uint64_t reserved_;
    // Index of this map in the SIGBUS handler's table, or -1 when the table
    // was full (then a cut-short file still ends the process).
    int slot_;
    std::atomic<uint64_t> mapped_{0};
};

}  // namespace selvras
