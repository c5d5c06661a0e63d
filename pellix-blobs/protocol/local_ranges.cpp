/*
 * Works out what the local store holds of each requested hash: the whole blob, a partial entry
 * with proven chunks, or nothing. local_blob_infos awaits each lookup, size and, for partial
 * entries, local_valid_ranges in turn; local_valid_ranges runs the proof inline for entries in
 * memory and on the blocking pool otherwise. LocalBlobInfo then turns the result into what is
 * still to fetch.
 */
#include "pellix-blobs/protocol/local_ranges.hpp"

#include "pellix-blobs/store/entry_io.hpp"
#include "pellix-blobs/store/validate.hpp"
#include "pellix/base/log.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;
using lattin::ChunkNum;
using lattin::ChunkRanges;

namespace {
constexpr std::string_view kTarget = "pellix_blobs::get::db";
}  // namespace

ChunkRanges LocalBlobInfo::missing() const {
    switch (kind) {
        case Kind::Complete: return ChunkRanges();
        case Kind::Partial: return ChunkRanges::all() - valid;
        case Kind::Missing: return ChunkRanges::all();
    }
    return ChunkRanges::all();
}

bool LocalBlobInfo::is_fully_valid() const {
    // An empty entry proves no size: it is never taken as whole.
    if (kind != Kind::Partial || size == 0) return false;
    // True when valid covers every chunk from 0 up to the chunk count of size; chunks in valid
    // beyond that do not matter.
    return (ChunkRanges::from_range(ChunkNum(0), ChunkNum::chunks(size)) - valid).is_empty();
}

rt::awaitable<std::expected<ChunkRanges, IoError>> local_valid_ranges(LattinFileHandle entry) {
    std::expected<ChunkRanges, IoError> valid;
    if (entry.is_in_memory()) {
        valid = valid_chunk_ranges(entry);
    } else {
        // The job holds its own copy of the handle, since it runs on the pool while this coroutine
        // is suspended.
        auto job = [entry] { return valid_chunk_ranges(entry); };
        auto valid_op = on_blocking_pool<ChunkRanges>(std::move(job));
        valid = co_await std::move(valid_op);
    }
    if (valid) log::event(log::Level::trace, kTarget, "valid: {}", lattin::to_string(*valid));
    co_return valid;
}

rt::awaitable<std::expected<std::vector<LocalBlobInfo>, IoError>> local_blob_infos(Store store,
                                                                                  std::vector<lattin::Hash> hashes) {
    std::vector<LocalBlobInfo> out;
    // Only the first failure is kept; the remaining hashes are still looked up, and then the whole
    // result is dropped.
    std::optional<IoError> first_error;
    for (const auto& hash : hashes) {
        auto found_op = store.get(hash);
        auto found = co_await std::move(found_op);
        LocalBlobInfo info;
        if (!found) {
            if (!first_error) first_error = found.error();
        } else if (*found && (*found)->is_complete()) {
            auto size_op = current_size(**found);
            auto size = co_await std::move(size_op);
            if (!size) {
                if (!first_error) first_error = size.error();
            } else {
                info.kind = LocalBlobInfo::Kind::Complete;
                info.size = *size;
            }
        } else if (*found) {
            info.kind = LocalBlobInfo::Kind::Partial;
            auto size_op = current_size(**found);
            auto size = co_await std::move(size_op);
            // An unreadable size leaves 0, which is_fully_valid never takes as whole.
            info.size = size ? *size : 0;
            auto valid_op = local_valid_ranges(**found);
            auto valid = co_await std::move(valid_op);
            // What cannot be proven is fetched again.
            if (valid) info.valid = std::move(*valid);
            info.entry = std::move(**found);
        }
        // A failed lookup still pushes a Missing entry, so out keeps one entry per hash, in order.
        out.push_back(std::move(info));
    }
    if (first_error) co_return std::unexpected(*first_error);
    co_return out;
}

}  // namespace pellix::blobs
