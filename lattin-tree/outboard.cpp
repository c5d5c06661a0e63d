#include "lattin-tree/outboard.hpp"

#include <algorithm>
#include <cstring>

#include "platform/panic.hpp"

namespace lattin {
namespace {

// Read buffer of the file and stream forms; a whole number of 16 KiB groups,
// so every full read is hashed in place.
constexpr uint64_t kReadBuffer = 1 << 20;

// Groups hashed together: enough to fill every SIMD lane on every level
// of the tree inside them.
constexpr uint64_t kBatchGroups = 64;

}  // namespace

std::expected<std::optional<HashPair>, IoError> PreOrderOutboard::load(TreeNode node) {
    const auto offset = tree_.pre_order_offset(node);
    if (!offset) {
        return std::optional<HashPair>();
    }
    if (*offset >= data_.size() / kHashPairSize) {
        return std::optional<HashPair>(HashPair{});
    }
    return std::optional<HashPair>(
        split_hash_pair(std::span(data_).subspan(*offset * kHashPairSize, kHashPairSize)));
}

std::expected<PreOrderOutboard, IoError> PreOrderOutboard::create(ByteSource& source, uint64_t size,
                                                                  BlockSize block_size) {
    OutboardBuilder builder(size, block_size);
    std::vector<uint8_t> buffer(std::min(size, kReadBuffer));
    while (builder.remaining() > 0) {
        const auto piece =
            std::span(buffer).first(std::min<uint64_t>(builder.remaining(), buffer.size()));
        if (auto read = read_exact(source, piece); !read) {
            return std::unexpected(std::move(read.error()));
        }
        builder.update(piece);
    }
    return std::move(builder).finish();
}

PreOrderOutboard PreOrderOutboard::create(std::span<const uint8_t> data, BlockSize block_size) {
    OutboardBuilder builder(data.size(), block_size);
    builder.update(data);
    return std::move(builder).finish();
}

OutboardBuilder::OutboardBuilder(uint64_t size, BlockSize block_size)
    : tree_(size, block_size), groups_(tree_.chunk_groups()), walk_(tree_) {}

uint64_t OutboardBuilder::group_len(uint64_t group) const {
    const uint64_t g = tree_.chunk_group_bytes();
    return std::min(g, tree_.size() - group * g);
}

void OutboardBuilder::add_leaf(const Hash& hash) {
    // The walk lists the parents that the groups so far complete before the
    // next group's leaf; merge them first.
    for (;;) {
        auto item = walk_.next();
        SLV_ASSERT(item.has_value(), "outboard walk ended before the data");
        if (const auto* leaf = std::get_if<LeafItem>(&*item)) {
            SLV_ASSERT(leaf->start_chunk.value == next_group_ << tree_.block_size().chunk_log,
                       "outboard walk and data disagree on the next chunk group");
            stack_.push(hash);
            ++next_group_;
            return;
        }
        merge_parent(std::get<ParentItem>(*item));
    }
}

void OutboardBuilder::merge_parent(const ParentItem& parent) {
    const Hash right = stack_.pop();
    const Hash left = stack_.pop();
    // Pairs are made children first but land at their pre-order positions,
    // so the vector grows out of order, with the gaps zero until filled.
    if (const auto offset = tree_.pre_order_offset(parent.node)) {
        const uint64_t at = *offset * kHashPairSize;
        if (out_.size() < at + kHashPairSize) {
            out_.resize(at + kHashPairSize);
        }
        std::memcpy(out_.data() + at, left.bytes.data(), 32);
        std::memcpy(out_.data() + at + 32, right.bytes.data(), 32);
    }
    stack_.push(parent_hash(left, right, parent.is_root));
}

void OutboardBuilder::hash_leaf(std::span<const uint8_t> data) {
    const ChunkNum start(next_group_ << tree_.block_size().chunk_log);
    add_leaf(hash_subtree(start, data, groups_ == 1));
}

void OutboardBuilder::hash_whole_groups(std::span<const uint8_t> data, uint64_t groups) {
    batch_.resize(groups);
    const uint64_t first_chunk = next_group_ << tree_.block_size().chunk_log;
    selvras::blake3::chunk_group_chaining_values(data, tree_.block_size().chunk_log, first_chunk,
                                                 batch_);
    for (const auto& cv : batch_) {
        add_leaf(Hash{cv});
    }
}

void OutboardBuilder::update(std::span<const uint8_t> data) {
    SLV_ASSERT(data.size() <= remaining(), "more bytes than the blob's size");
    fed_ += data.size();
    const uint64_t g = tree_.chunk_group_bytes();
    while (!data.empty()) {
        const uint64_t len = group_len(next_group_);
        if (!partial_.empty() || data.size() < len) {
            const std::size_t take = std::min<uint64_t>(len - partial_.size(), data.size());
            partial_.insert(partial_.end(), data.begin(),
                            data.begin() + static_cast<std::ptrdiff_t>(take));
            data = data.subspan(take);
            if (partial_.size() == len) {
                hash_leaf(partial_);
                partial_.clear();
            }
            continue;
        }
        if (len == g && groups_ > 1) {
            // Every group but the last is whole; the last one is when the
            // size is a multiple of the group size.
            const uint64_t whole_left =
                tree_.size() % g == 0 ? groups_ - next_group_ : groups_ - 1 - next_group_;
            const uint64_t n = std::min({data.size() / g, whole_left, kBatchGroups});
            if (n > 0) {
                hash_whole_groups(data.first(n * g), n);
                data = data.subspan(n * g);
                continue;
            }
        }
        hash_leaf(data.first(len));
        data = data.subspan(len);
    }
}

PreOrderOutboard OutboardBuilder::finish() && {
    SLV_ASSERT(remaining() == 0, "outboard finished before all of the blob's bytes arrived");
    if (tree_.size() == 0) {
        hash_leaf({});  // the one empty chunk group
    }
    while (auto item = walk_.next()) {
        const auto* parent = std::get_if<ParentItem>(&*item);
        SLV_ASSERT(parent != nullptr, "outboard walk has a chunk group left after the data");
        merge_parent(*parent);
    }
    const Hash root = stack_.pop();
    SLV_ASSERT(stack_.empty(), "outboard walk left hashes behind");
    SLV_ASSERT(out_.size() == tree_.outboard_size(), "outboard of the wrong size");
    return PreOrderOutboard(root, tree_, std::move(out_));
}

}  // namespace lattin
