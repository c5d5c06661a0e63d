// The options a database file is opened with.
//
// One value travels from the builder (tulm/db.hpp) down to the page store,
// which is the only part that reads it. Plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>

namespace tulm {

inline constexpr uint32_t DEFAULT_PAGE_SIZE = 4096;
// The data bytes of a full region, and the most a region may have.
inline constexpr uint64_t DEFAULT_REGION_SIZE = uint64_t{1} << 32;
// 1 GiB split in tenths: a tenth for changed pages, the rest for reading.
inline constexpr uint64_t DEFAULT_READ_CACHE_BYTES = 966'367'638;
inline constexpr uint64_t DEFAULT_WRITE_BUFFER_BYTES = 107'374'182;

struct DatabaseOptions {
    // A file's page size is fixed when it is created; opening it needs the
    // same. A power of two of at least 512 bytes; small pages are for tests.
    uint32_t page_size = DEFAULT_PAGE_SIZE;
    // The data bytes of a full region (a power of two of at least a page, at
    // most 4 GiB); only new files use it. Absent: the default.
    std::optional<uint64_t> region_size;
    // Clean pages kept in memory for reading.
    uint64_t read_cache_bytes = DEFAULT_READ_CACHE_BYTES;
    // Changed pages of the running write transaction kept before they are
    // written.
    uint64_t write_cache_bytes = DEFAULT_WRITE_BUFFER_BYTES;
    // Whether an empty file becomes a new database.
    bool allow_initialize = true;
};

}  // namespace tulm
