// What the local store already holds of the blobs a fetch wants, so that it
// asks a provider only for the rest.
//
// The chunks of a partial entry count as valid only once they are proven
// here: its outboard's pairs from the root down and its data hashed against
// them. An entry's files may hold zeros where its sizes said bytes were
// written (a power cut after the write, before the sync), so neither the
// data's length nor the pairs alone prove anything. Entries in memory are
// checked on the caller's thread, entries in files on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "lattin-tree/chunk_ranges.hpp"
#include "pellix-blobs/store/store.hpp"
#include "platform/runtime/awaitable.hpp"

namespace pellix::blobs {

struct LocalBlobInfo {
    enum class Kind : uint8_t { Complete, Partial, Missing };
    Kind kind = Kind::Missing;
    uint64_t size = 0;                     // Complete: the blob's size; Partial: its best known size
    std::optional<LattinFileHandle> entry;  // Partial
    lattin::ChunkRanges valid;             // Partial: the proven chunks

    // What a fetch asks for: nothing, every chunk the entry lacks, or
    // every chunk.
    lattin::ChunkRanges missing() const;
    // A partial entry that holds every chunk of its size (and so proves the
    // size): it only needs completing.
    bool is_fully_valid() const;
};

// The proven chunks of a partial entry (see the top). An entry that cannot
// be read fails; the caller then counts nothing as valid.
selvras::rt::awaitable<std::expected<lattin::ChunkRanges, IoError>> local_valid_ranges(LattinFileHandle entry);

// The local state of each hash, in order, looked up one after the other. A
// partial entry whose valid ranges cannot be computed counts nothing as
// valid. The first lookup that fails fails the whole.
selvras::rt::awaitable<std::expected<std::vector<LocalBlobInfo>, IoError>> local_blob_infos(
    Store store, std::vector<lattin::Hash> hashes);

}  // namespace pellix::blobs
