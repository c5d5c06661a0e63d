#include "pellix-blobs/store/validate.hpp"

#include <fmt/format.h>

namespace pellix::blobs {

namespace {

lattin::IoError to_lattin(const IoError& e) {
    return lattin::IoError{e.kind == IoKind::UnexpectedEof ? lattin::IoErrorKind::UnexpectedEof : lattin::IoErrorKind::Other,
                           e.message};
}

std::string range_set(const std::vector<lattin::ChunkRange>& ranges) {
    std::string out = "RangeSet{";
    for (size_t i = 0; i < ranges.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("{}..{}", ranges[i].start.value, ranges[i].end.value);
    }
    return out + "}";
}

}  // namespace

std::expected<EntryOutboard, IoError> EntryOutboard::open(LattinFileHandle handle) {
    auto size = handle.current_size();
    if (!size) return std::unexpected(size.error());
    return EntryOutboard(std::move(handle), lattin::LattinTree(*size, kStoreBlockSize));
}

std::expected<std::optional<lattin::HashPair>, lattin::IoError> EntryOutboard::load(lattin::TreeNode node) {
    auto index = tree_.pre_order_offset(node);
    if (!index) return std::nullopt;
    auto bytes = handle_.read_outboard_at(*index * 64, 64);
    if (!bytes) return std::unexpected(to_lattin(bytes.error()));
    if (bytes->size() < 64) return lattin::HashPair{};
    return lattin::split_hash_pair(bytes->span());
}

std::expected<std::size_t, lattin::IoError> EntryDataReader::read_at(uint64_t offset, std::span<uint8_t> out) {
    auto bytes = handle_.read_data_at(offset, out.size());
    if (!bytes) return std::unexpected(to_lattin(bytes.error()));
    std::copy(bytes->span().begin(), bytes->span().end(), out.begin());
    return bytes->size();
}

std::expected<std::vector<lattin::ChunkRange>, IoError> valid_chunk_ranges(const LattinFileHandle& handle) {
    auto outboard = EntryOutboard::open(handle);
    if (!outboard) return std::unexpected(outboard.error());
    EntryDataReader data(handle);
    const auto all = lattin::ChunkRanges::all();
    auto walk = lattin::valid_ranges(*outboard, data, all);
    std::vector<lattin::ChunkRange> out;
    while (auto item = walk.next()) {
        if (!*item) return std::unexpected(IoError::other(item->error().message));
        if ((*item)->start == (*item)->end) continue;
        if (!out.empty() && out.back().end == (*item)->start) {
            out.back().end = (*item)->end;
        } else {
            out.push_back(**item);
        }
    }
    return out;
}

std::expected<CompleteValidation, IoError> validate_complete_entry_sync(const Store& store, const Hash& hash) {
    auto handle = store.get_blocking(hash);
    if (!handle) return std::unexpected(handle.error());
    if (!*handle) return std::unexpected(IoError{IoKind::NotFound, "entry not found"});
    auto size = (*handle)->current_size();
    if (!size) return std::unexpected(size.error());
    auto valid = valid_chunk_ranges(**handle);
    if (!valid) return std::unexpected(valid.error());
    std::vector<lattin::ChunkRange> expected;
    if (*size > 0) expected.push_back({lattin::ChunkNum(0), lattin::ChunkNum::chunks(*size)});
    CompleteValidation out{hash, *valid == expected, std::nullopt};
    if (!out.valid) {
        out.error = fmt::format("expected chunk ranges {}, got chunk ranges {}", range_set(expected), range_set(*valid));
    }
    return out;
}

}  // namespace pellix::blobs
