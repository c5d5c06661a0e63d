/*
 * Keeps sets of bits packed in 64-bit words, plus a tree of such bitmaps that finds the lowest
 * clear bit without scanning every word. FlatBitmap holds one level. BitmapTree stacks levels from
 * a single-word root down to the leaf that holds the real bits; a set bit above means the whole
 * word below is set. set and clear change the leaf first, then fix the summary bits up to the
 * root, so find_first_unset can descend from the root. from_bytes rebuilds a tree only when every
 * level's size, spare bits and summary bits agree, so a loaded tree keeps the same invariants as a
 * built one.
 */
#include "tulm/page_store/bitmap.hpp"

#include <bit>

#include <fmt/format.h>

#include "platform/panic.hpp"
#include "tulm/base/endian.hpp"

namespace tulm {

namespace {

constexpr uint64_t ALL_ONES = ~uint64_t{0};

// Rounds up: 100 bits take 2 words and 0 bits take none. Summing in 64 bits keeps counts near
// UINT32_MAX from wrapping.
size_t words_for(uint64_t bits) { return static_cast<size_t>((bits + 63) / 64); }

// Mask of the spare bits (at and above `len`) in the last word of a level.
uint64_t spare_mask(uint32_t len) {
    // With len 100, the last word uses 36 bits, so the mask covers bits 36..63. A len that is a
    // multiple of 64 has no spare bits and yields 0.
    uint32_t used = len % 64;
    return used == 0 ? 0 : (ALL_ONES << used);
}

}  // namespace

// ---- FlatBitmap ------------------------------------------------------------

FlatBitmap FlatBitmap::new_empty(uint32_t len) {
    FlatBitmap b;
    b.len_ = len;
    b.words_.assign(words_for(len), 0);
    return b;
}

// Spare bits of the last word are set too, so they read as taken. find_first_unset can then never
// land on them.
FlatBitmap FlatBitmap::new_full(uint32_t len) {
    FlatBitmap b;
    b.len_ = len;
    b.words_.assign(words_for(len), ALL_ONES);
    return b;
}

bool FlatBitmap::get(uint32_t bit) const {
    SLV_ASSERT(bit < len_, fmt::format("bit {} read beyond a bitmap of {} bits", bit, len_));
    return (words_[bit / 64] >> (bit % 64)) & 1;
}

void FlatBitmap::set(uint32_t bit) {
    SLV_ASSERT(bit < len_, fmt::format("bit {} set beyond a bitmap of {} bits", bit, len_));
    words_[bit / 64] |= uint64_t{1} << (bit % 64);
}

void FlatBitmap::clear(uint32_t bit) {
    SLV_ASSERT(bit < len_, fmt::format("{} must be less than {}", bit, len_));
    words_[bit / 64] &= ~(uint64_t{1} << (bit % 64));
}

// Writes serialized_len() bytes: the bit count as a 32-bit little-endian value, then each word as
// a 64-bit little-endian value. The caller's buffer must hold that many.
void FlatBitmap::write_to(uint8_t* out) const {
    store_le32(out, len_);
    for (size_t i = 0; i < words_.size(); ++i) store_le64(out + 4 + 8 * i, words_[i]);
}

std::vector<uint8_t> FlatBitmap::to_bytes() const {
    std::vector<uint8_t> out(serialized_len());
    write_to(out.data());
    return out;
}

// Accepts more words than the length needs; BitmapTree::from_bytes is what enforces the exact word
// count.
std::expected<FlatBitmap, StorageError> FlatBitmap::from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0) {
        return std::unexpected(StorageError::corrupted(
            fmt::format("bitmap of {} bytes is not a length and whole words", bytes.size())));
    }
    FlatBitmap b;
    b.len_ = load_le32(bytes.data());
    size_t words = (bytes.size() - 4) / 8;
    if (uint64_t{b.len_} > uint64_t{words} * 64) {
        return std::unexpected(StorageError::corrupted(
            fmt::format("bitmap claims {} bits but holds {} words", b.len_, words)));
    }
    b.words_.resize(words);
    for (size_t i = 0; i < words; ++i) b.words_[i] = load_le64(bytes.data() + 4 + 8 * i);
    return b;
}

// ---- BitmapTree ------------------------------------------------------------

BitmapTree::BitmapTree(uint32_t capacity) {
    // Built leaf first: capacity bits, then one bit per word of the level below, until a level
    // fits in one word. Capacity 5000 gives levels of 5000, 79 and 2 bits. All bits start set, so
    // no bit is free until cleared.
    std::vector<FlatBitmap> levels;
    uint32_t n = capacity;
    while (true) {
        levels.push_back(FlatBitmap::new_full(n));
        if (n <= 64) break;
        n = static_cast<uint32_t>(words_for(n));
    }
    // Reversed so that front() is the root and back() the leaf, as every other method assumes.
    heights_.assign(levels.rbegin(), levels.rend());
}

bool BitmapTree::get(uint32_t bit) const { return heights_.back().get(bit); }

void BitmapTree::set(uint32_t bit) {
    FlatBitmap& leaf = heights_.back();
    leaf.set(bit);
    update_to_root(bit, leaf.word_full(bit));
}

void BitmapTree::clear(uint32_t bit) {
    heights_.back().clear(bit);
    update_to_root(bit, false);
}

// Walks the levels above the leaf, dividing the index by 64 at each step to reach the summary bit
// of the word just changed. While words stay full, their summary bits are set. Once a word is not
// full, every summary above it is cleared, since no word containing a clear bit is full.
void BitmapTree::update_to_root(uint32_t bit, bool full) {
    for (size_t level = heights_.size() - 1; level-- > 0;) {
        bit /= 64;
        FlatBitmap& h = heights_[level];
        if (full) {
            h.set(bit);
            full = h.word_full(bit);
        } else {
            h.clear(bit);
        }
    }
}

// Summary bit b names word b of the level below, so the index becomes b*64 plus that word's count
// of trailing ones. Example with capacity 100 and only bit 70 clear: the root gives 1, leaf word 1
// has six ones before its clear bit, and the result is 64 + 6 = 70. Capacity 0 has no root word
// and yields nullopt.
std::optional<uint32_t> BitmapTree::find_first_unset() const {
    const FlatBitmap& root = heights_.front();
    if (root.word_count() == 0 || root.word(0) == ALL_ONES) return std::nullopt;
    uint64_t b = static_cast<uint64_t>(std::countr_one(root.word(0)));
    for (size_t level = 1; level < heights_.size(); ++level) {
        uint64_t w = heights_[level].word(static_cast<size_t>(b));
        SLV_ASSERT(w != ALL_ONES, "bitmap summary claims room where the level below is full");
        b = b * 64 + static_cast<uint64_t>(std::countr_one(w));
    }
    return static_cast<uint32_t>(b);
}

bool BitmapTree::has_unset() const {
    const FlatBitmap& root = heights_.front();
    return root.word_count() != 0 && root.word(0) != ALL_ONES;
}

// Layout: a 32-bit level count, one 32-bit end offset per level measured from the buffer start,
// then the levels root first. Example with capacity 100: a 12-byte header, a root ending at 24 and
// a leaf ending at 44.
size_t BitmapTree::serialized_len() const {
    size_t n = 4 + 4 * heights_.size();
    for (const auto& h : heights_) n += h.serialized_len();
    return n;
}

void BitmapTree::write_to(uint8_t* out) const {
    store_le32(out, static_cast<uint32_t>(heights_.size()));
    size_t pos = 4 + 4 * heights_.size();
    for (size_t i = 0; i < heights_.size(); ++i) {
        heights_[i].write_to(out + pos);
        pos += heights_[i].serialized_len();
        SLV_ASSERT(pos <= UINT32_MAX, "bitmap tree larger than 4 GiB");
        store_le32(out + 4 + 4 * i, static_cast<uint32_t>(pos));
    }
}

std::vector<uint8_t> BitmapTree::to_bytes() const {
    std::vector<uint8_t> out(serialized_len());
    write_to(out.data());
    return out;
}

std::expected<BitmapTree, StorageError> BitmapTree::from_bytes(std::span<const uint8_t> bytes) {
    auto bad = [](std::string what) {
        return std::unexpected(StorageError::corrupted("bitmap tree: " + what));
    };
    if (bytes.size() < 4) return bad(fmt::format("{} bytes cannot hold a level count", bytes.size()));
    uint32_t h = load_le32(bytes.data());
    // Six levels already describe 2^36 bits, more than a u32 can count.
    if (h == 0 || h > 6) return bad(fmt::format("{} levels", h));
    // Each level starts where the previous one ended, so stored ends must not decrease.
    size_t start = 4 + 4 * size_t{h};
    if (start > bytes.size()) return bad("level offsets run past the end");

    BitmapTree tree;
    tree.heights_.clear();
    for (uint32_t i = 0; i < h; ++i) {
        size_t end = load_le32(bytes.data() + 4 + 4 * i);
        if (end < start || end > bytes.size()) {
            return bad(fmt::format("level {} ends at {}, outside {}..{}", i, end, start, bytes.size()));
        }
        auto level = FlatBitmap::from_bytes(bytes.subspan(start, end - start));
        if (!level) return std::unexpected(level.error());
        tree.heights_.push_back(std::move(*level));
        start = end;
    }

    // Checks the invariants that construction and update_to_root keep and find_first_unset relies
    // on: a one-word root, exact word counts, set spare bits, each level as long as the next
    // level's word count, and each summary bit set exactly when its word below is all ones.
    if (tree.heights_.front().len() > 64) return bad("root level has more than 64 bits");
    for (size_t i = 0; i < tree.heights_.size(); ++i) {
        const FlatBitmap& level = tree.heights_[i];
        if (level.word_count() != words_for(level.len())) {
            return bad(fmt::format("level {} has {} words for {} bits", i, level.word_count(), level.len()));
        }
        if (level.word_count() > 0 && (level.word(level.word_count() - 1) & spare_mask(level.len())) !=
                                          spare_mask(level.len())) {
            return bad(fmt::format("level {} has clear spare bits", i));
        }
        if (i + 1 < tree.heights_.size()) {
            const FlatBitmap& below = tree.heights_[i + 1];
            if (level.len() != below.word_count()) {
                return bad(fmt::format("level {} has {} bits above {} words", i, level.len(),
                                       below.word_count()));
            }
            for (uint32_t b = 0; b < level.len(); ++b) {
                if (level.get(b) != (below.word(b) == ALL_ONES)) {
                    return bad(fmt::format("summary bit {} of level {} disagrees with the level below", b, i));
                }
            }
        }
    }
    return tree;
}

}  // namespace tulm
