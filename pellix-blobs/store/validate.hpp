// Checking stored blobs against their hashes: which chunk ranges of an
// entry's data its outboard proves, and whether a complete entry is whole.
//
// The adapters let lattin's encoder and blocking validators read an entry:
// its outboard as a pre-order outboard over the entry's current size (a pair
// not written yet reads as two zero hashes, which never verify) and its
// data. They block on file reads: blocking pool or a plain thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lattin-tree/chunk_ranges.hpp"
#include "lattin-tree/io.hpp"
#include "lattin-tree/outboard.hpp"
#include "lattin-tree/validate.hpp"
#include "pellix-blobs/store/chunk_range_spec.hpp"
#include "pellix-blobs/store/progress.hpp"
#include "pellix-blobs/store/store.hpp"
#include "platform/runtime/awaitable.hpp"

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

// The events of the validations below. The validate request of the blob
// service wraps them with its own start, all-done and abort events.
namespace validation_progress {
struct CompleteStarted { uint64_t id; Hash hash; uint64_t size; };
struct CompleteProgress { uint64_t id; uint64_t offset; };
// No error: the blob is whole.
struct CompleteDone { uint64_t id; std::optional<std::string> error; };
struct PartialStarted { uint64_t id; Hash hash; uint64_t size; };
struct PartialProgress { uint64_t id; uint64_t offset; };
struct PartialDone { uint64_t id; ChunkRangeSpec ranges; };
}  // namespace validation_progress
using ValidationProgress =
    std::variant<validation_progress::CompleteStarted, validation_progress::CompleteProgress,
                 validation_progress::CompleteDone, validation_progress::PartialStarted,
                 validation_progress::PartialProgress, validation_progress::PartialDone>;
using ValidationProgressSender = BoxedProgressSender<ValidationProgress>;

struct CompleteValidation {
    Hash hash;
    bool valid = false;
    // "expected chunk ranges {}, got chunk ranges {}" when not valid.
    std::optional<std::string> error;
};

struct PartialValidation {
    Hash hash;
    lattin::ChunkRanges valid;
};

// The chunk ranges of the entry that its outboard and data prove, merged and
// in order. Blocks on file reads.
std::expected<lattin::ChunkRanges, IoError> valid_chunk_ranges(const LattinFileHandle& handle);

// Check the blob `hash` against its hash, reporting progress: a complete one
// is judged whole or not, a partial one only says which ranges are proven.
// Tasks for the blob worker pool (or any runtime): entries in memory are
// checked on the task's thread, entries in files on the blocking pool. A
// blob that is gone fails with "entry not found" (NotFound); a listener that
// went away with BrokenPipe. Cancelling the task stops the check; nothing
// more is reported. The store is not changed.
selvras::rt::awaitable<std::expected<CompleteValidation, IoError>> validate_complete_entry(
    Store store, Hash hash, ValidationProgressSender progress);
selvras::rt::awaitable<std::expected<PartialValidation, IoError>> validate_partial_entry(
    Store store, Hash hash, ValidationProgressSender progress);

}  // namespace pellix::blobs
