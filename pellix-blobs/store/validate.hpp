// Checking stored blobs against their hashes: which chunk ranges of an
// entry's data its outboard proves, and whether a complete entry is whole.
//
// The adapters let lattin's validators and encoder read an entry: its
// outboard as a pre-order outboard over the entry's current size (a pair not
// written yet reads as two zero hashes, which never verify) and its data.
// They block on file reads: blocking pool or a plain thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lattin-tree/chunk_ranges.hpp"
#include "lattin-tree/io.hpp"
#include "lattin-tree/outboard.hpp"
#include "lattin-tree/validate.hpp"
#include "pellix-blobs/store/store.hpp"

namespace pellix::blobs {

class EntryOutboard final : public lattin::Outboard {
public:
    // Fails when the entry's size cannot be read.
    static std::expected<EntryOutboard, IoError> open(LattinFileHandle handle);
    const Hash& root() const override { return handle_.hash(); }
    lattin::LattinTree tree() const override { return tree_; }
    std::expected<std::optional<lattin::HashPair>, lattin::IoError> load(lattin::TreeNode node) override;

private:
    EntryOutboard(LattinFileHandle handle, lattin::LattinTree tree) : handle_(std::move(handle)), tree_(tree) {}
    LattinFileHandle handle_;
    lattin::LattinTree tree_;
};

class EntryDataReader final : public lattin::DataReader {
public:
    explicit EntryDataReader(LattinFileHandle handle) : handle_(std::move(handle)) {}
    std::expected<std::size_t, lattin::IoError> read_at(uint64_t offset, std::span<uint8_t> out) override;

private:
    LattinFileHandle handle_;
};

struct CompleteValidation {
    Hash hash;
    bool valid = false;
    // "expected chunk ranges {}, got chunk ranges {}" when not valid.
    std::optional<std::string> error;
};

// The chunk ranges of the entry that its outboard and data prove, merged
// and in order.
std::expected<std::vector<lattin::ChunkRange>, IoError> valid_chunk_ranges(const LattinFileHandle& handle);
// Whether the complete blob `hash` is whole: every chunk proven.
std::expected<CompleteValidation, IoError> validate_complete_entry_sync(const Store& store, const Hash& hash);

}  // namespace pellix::blobs
