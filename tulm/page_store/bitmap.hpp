// Bitmaps of the page allocators.
//
// `FlatBitmap` is one level of bits. `BitmapTree` stacks summary levels above
// a leaf level so that the lowest clear bit is found by reading one word per
// level. In every use a set bit means "full / not available" and a clear bit
// "available"; a summary bit is set exactly when the word below it is all ones.
//
// Plain values without locks: their owner (the page manager's allocator lock)
// serialises access.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "tulm/error.hpp"

namespace tulm {

class FlatBitmap {
public:
    FlatBitmap() = default;
    // `len` bits, all clear.
    static FlatBitmap new_empty(uint32_t len);
    // `len` bits, all set (spare bits of the last word included).
    static FlatBitmap new_full(uint32_t len);

    uint32_t len() const { return len_; }
    uint32_t capacity() const { return static_cast<uint32_t>(words_.size() * 64); }
    size_t word_count() const { return words_.size(); }
    uint64_t word(size_t i) const { return words_[i]; }

    bool get(uint32_t bit) const;
    void set(uint32_t bit);
    void clear(uint32_t bit);
    // Whether the word holding `bit` is all ones.
    bool word_full(uint32_t bit) const { return words_[bit / 64] == ~uint64_t{0}; }

    // Byte form: u32 len, then each word as a little-endian u64.
    size_t serialized_len() const { return 4 + 8 * words_.size(); }
    void write_to(uint8_t* out) const;
    std::vector<uint8_t> to_bytes() const;
    // Refuses bytes whose word part is not a whole number of words, and a
    // length that claims more bits than the words hold.
    static std::expected<FlatBitmap, StorageError> from_bytes(std::span<const uint8_t> bytes);

    friend bool operator==(const FlatBitmap&, const FlatBitmap&) = default;

private:
    uint32_t len_ = 0;
    std::vector<uint64_t> words_;
};

class BitmapTree {
public:
    BitmapTree() : BitmapTree(0) {}
    // `capacity` leaf bits with every bit of every level set: nothing available.
    explicit BitmapTree(uint32_t capacity);

    bool get(uint32_t bit) const;
    void set(uint32_t bit);
    void clear(uint32_t bit);
    std::optional<uint32_t> find_first_unset() const;
    bool has_unset() const;

    uint32_t len() const { return heights_.back().len(); }
    uint32_t capacity() const { return heights_.back().capacity(); }
    uint32_t get_height() const { return static_cast<uint32_t>(heights_.size()); }
    const FlatBitmap& level(size_t i) const { return heights_[i]; }  // root first

    size_t serialized_len() const;
    void write_to(uint8_t* out) const;
    std::vector<uint8_t> to_bytes() const;
    // Checks the shape (each level summarises the one below, at most 64 root
    // bits), that summary bits agree with the words below and that spare bits
    // are set, so that no later operation can run outside a level or hand out
    // a bit that does not exist.
    static std::expected<BitmapTree, StorageError> from_bytes(std::span<const uint8_t> bytes);

    friend bool operator==(const BitmapTree&, const BitmapTree&) = default;

private:
    void update_to_root(uint32_t bit, bool full);

    std::vector<FlatBitmap> heights_;  // root first, leaf last
};

}  // namespace tulm
