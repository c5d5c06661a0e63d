// Leaf and branch pages of the B-tree: their byte layouts, the read-only
// views over them, their checksums, the writers that lay out new pages and
// the editors that change a page of the running write transaction in place.
//
// Leaf page (all integers little-endian, no padding):
//   0 type = 1 | 1 reserved | 2..3 num_pairs (u16)
//   key end offsets, u32 each   (only for variable-width keys)
//   value end offsets, u32 each (only for variable-width values)
//   keys back to back, then values back to back
// Branch page:
//   0 type = 2 | 1 reserved | 2..3 num_keys (u16) | 4..7 reserved
//   child checksums (u128, k+1 of them), child page numbers (8 bytes, k+1)
//   key end offsets, u32 each (only for variable-width keys), keys
//
// The views borrow page bytes and copy nothing. Every accessor checks that
// what it reads lies inside the page and answers "none" otherwise: pages come
// from a file that may be damaged, and no read may leave its page. Writers
// and editors only touch pages the running transaction built itself, so their
// checks are fatal assertions.
//
// None of these types is thread-safe; they live for one operation on the
// thread of the transaction that owns the page.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>
#include <vector>

#include "tulm/base/endian.hpp"
#include "tulm/error.hpp"
#include "tulm/page_store/page_number.hpp"
#include "tulm/page_store/xxh3.hpp"
#include "tulm/base/keys.hpp"
#include "tulm/types.hpp"

namespace tulm {

inline constexpr uint8_t LEAF = 1;
// The most entries (keys) one page header can count.
inline constexpr size_t MAX_ENTRIES = 0xFFFF;
inline constexpr uint8_t BRANCH = 2;

// Every branch has at least two children and every leaf at least one entry,
// so a tree whose entry count fits in 64 bits is at most 64 levels deep. A
// descent that goes deeper follows a cycle of child links in a damaged file.
inline constexpr size_t MAX_TREE_DEPTH = 64;

// Corruption errors of the tree code, naming the page.
StorageError corrupted_page(PageNumber page, std::string_view what);
// A page met deeper than `MAX_TREE_DEPTH` below the root.
StorageError too_deep_page(PageNumber page);

// Pages locate their keys and values by 32-bit end offsets: a page whose
// entries need 4 GiB or more cannot be written (`ValueTooLarge`).
Result<void> check_page_length(size_t bytes);

// Stands for the checksum of a page written by the running transaction until
// the checksums are finalised before commit.
inline constexpr Checksum DEFERRED_CHECKSUM = 999;

// What every tree knows of its key and value types before it reads a page:
// the two fixed widths (absent: variable width) and the key order.
struct TreeFormat {
    std::optional<uint32_t> key_width;
    std::optional<uint32_t> value_width;
    KeyOrder key_order = KeyOrder::Bytes;

    template <class K, class V>
    static TreeFormat of() {
        return TreeFormat{TypeTraits<K>::fixed_width, TypeTraits<V>::fixed_width,
                          TypeTraits<K>::order};
    }
    friend bool operator==(const TreeFormat&, const TreeFormat&) = default;
};

struct Entry {
    Bytes key;
    Bytes value;
};

struct EntryRanges {
    size_t key_start;
    size_t key_end;
    size_t value_start;
    size_t value_end;
};

// Result of a search in a leaf: the index of the key, or where it would go.
struct Position {
    size_t index;
    bool found;
};

// The child a search in a branch descends into.
struct ChildRef {
    size_t index;
    PageNumber page;
};

// ---------------------------------------------------------------------------

class LeafReader {
public:
    LeafReader(Bytes page, std::optional<uint32_t> key_width, std::optional<uint32_t> value_width)
        : page_(page),
          kw_(key_width.value_or(0)),
          vw_(value_width.value_or(0)),
          kp_(key_width ? 0 : 4),
          vp_(value_width ? 0 : 4),
          n_(header_count(page)) {}

    size_t num_pairs() const { return n_; }

    std::optional<Entry> entry(size_t i) const {
        auto r = entry_ranges(i);
        if (!r) {
            return std::nullopt;
        }
        return Entry{slice(r->key_start, r->key_end), slice(r->value_start, r->value_end)};
    }

    // Both ranges lie inside the page, or none.
    std::optional<EntryRanges> entry_ranges(size_t i) const {
        if (i >= n_) {
            return std::nullopt;
        }
        auto ks = key_start(i), ke = key_end(i), vs = value_start(i), ve = value_end(i);
        if (!ks || !ke || !vs || !ve || *ks > *ke || *ke > page_.size() || *vs > *ve ||
            *ve > page_.size()) {
            return std::nullopt;
        }
        return EntryRanges{*ks, *ke, *vs, *ve};
    }

    std::optional<Bytes> key(size_t i) const {
        if (i >= n_) {
            return std::nullopt;
        }
        auto ks = key_start(i), ke = key_end(i);
        if (!ks || !ke || *ks > *ke || *ke > page_.size()) {
            return std::nullopt;
        }
        return slice(*ks, *ke);
    }

    // Value range of entry i, inside the page.
    std::optional<std::pair<size_t, size_t>> value_range(size_t i) const {
        if (i >= n_) {
            return std::nullopt;
        }
        auto vs = value_start(i), ve = value_end(i);
        if (!vs || !ve || *vs > *ve || *ve > page_.size()) {
            return std::nullopt;
        }
        return std::pair{*vs, *ve};
    }

    // Value start of entry i for 0 <= i <= num_pairs; value_start(num_pairs)
    // is the total length. Offsets as stored: not checked against the page.
    std::optional<size_t> value_start(size_t i) const {
        if (n_ == 0 || i > n_) {
            return std::nullopt;
        }
        return i == 0 ? key_end(n_ - 1) : value_end(i - 1);
    }
    std::optional<size_t> first_value_offset() const { return value_start(0); }
    std::optional<size_t> total_length() const { return value_start(n_); }

    // Bytes of the keys (and values) of entries start..end-1; end <= num_pairs.
    std::optional<size_t> length_of_keys(size_t start, size_t end) const {
        if (start >= end) {
            return 0;
        }
        auto ks = key_start(start), ke = key_end(end - 1);
        if (end > n_ || !ks || !ke || *ks > *ke) {
            return std::nullopt;
        }
        return *ke - *ks;
    }
    std::optional<size_t> length_of_pairs(size_t start, size_t end) const {
        if (start >= end) {
            return 0;
        }
        auto keys = length_of_keys(start, end);
        auto vs = value_start(start), ve = value_end(end - 1);
        if (!keys || !vs || !ve || *vs > *ve) {
            return std::nullopt;
        }
        return *keys + (*ve - *vs);
    }

    std::optional<Entry> last_entry() const {
        return n_ == 0 ? std::nullopt : entry(n_ - 1);
    }

    // Binary search in the given key order. None when a key on the search path
    // cannot be read from the page.
    std::optional<Position> locate(Bytes query, KeyOrder order) const;

    // Raw end offsets (readable from the offset tables, not checked further).
    std::optional<size_t> key_end(size_t i) const {
        if (kp_ == 0) {
            return key_section_start() + size_t{kw_} * (i + 1);
        }
        return read_u32(4 + 4 * i);
    }
    std::optional<size_t> value_end(size_t i) const {
        if (vp_ == 0) {
            auto first = key_end(n_ - 1);
            if (!first) {
                return std::nullopt;
            }
            return *first + size_t{vw_} * (i + 1);
        }
        return read_u32(4 + 4 * i + kp_ * n_);
    }
    std::optional<size_t> key_start(size_t i) const {
        return i == 0 ? std::optional<size_t>(key_section_start()) : key_end(i - 1);
    }
    size_t key_section_start() const { return 4 + (kp_ + vp_) * n_; }

    Bytes page() const { return page_; }

private:
    template <class Compare>
    std::optional<Position> locate_with(Bytes query, Compare compare) const;

    static size_t header_count(Bytes page);
    std::optional<size_t> read_u32(size_t pos) const {
        if (pos + 4 > page_.size()) {
            return std::nullopt;
        }
        return load_le32(page_.data() + pos);
    }
    Bytes slice(size_t start, size_t end) const { return page_.subspan(start, end - start); }

    Bytes page_;
    uint32_t kw_;
    uint32_t vw_;
    size_t kp_;
    size_t vp_;
    size_t n_;
};

class BranchReader {
public:
    BranchReader(Bytes page, std::optional<uint32_t> key_width)
        : page_(page), kw_(key_width.value_or(0)), kp_(key_width ? 0 : 4), k_(header_count(page)) {}

    size_t num_keys() const { return k_; }
    size_t count_children() const { return k_ + 1; }

    std::optional<Bytes> key(size_t j) const {
        if (j >= k_) {
            return std::nullopt;
        }
        auto ks = j == 0 ? std::optional<size_t>(key_section_start()) : key_end(j - 1);
        auto ke = key_end(j);
        if (!ks || !ke || *ks > *ke || *ke > page_.size()) {
            return std::nullopt;
        }
        return page_.subspan(*ks, *ke - *ks);
    }

    std::optional<PageNumber> child_page(size_t i) const {
        const size_t pos = 8 + 16 * (k_ + 1) + 8 * i;
        if (i > k_ || pos + 8 > page_.size()) {
            return std::nullopt;
        }
        return PageNumber::from_bytes(page_.data() + pos);
    }

    std::optional<Checksum> child_checksum(size_t i) const {
        const size_t pos = 8 + 16 * i;
        if (i > k_ || pos + 16 > page_.size()) {
            return std::nullopt;
        }
        return load_le128(page_.data() + pos);
    }

    // Key end of the last key as stored (the used length of the page).
    std::optional<size_t> total_length() const {
        return k_ == 0 ? std::nullopt : key_end(k_ - 1);
    }

    // A query equal to key j goes to child j; above every key to child k.
    // None when a key or the chosen child's page number cannot be read.
    std::optional<ChildRef> child_for_key(Bytes query, KeyOrder order) const;

    std::optional<size_t> key_end(size_t j) const {
        if (kp_ == 0) {
            return key_section_start() + size_t{kw_} * (j + 1);
        }
        const size_t pos = 32 + 24 * k_ + 4 * j;
        if (pos + 4 > page_.size()) {
            return std::nullopt;
        }
        return load_le32(page_.data() + pos);
    }
    size_t key_section_start() const { return 32 + (24 + kp_) * k_; }

    Bytes page() const { return page_; }

private:
    template <class Compare>
    std::optional<size_t> search_with(Bytes query, Compare compare) const;

    static size_t header_count(Bytes page);

    Bytes page_;
    uint32_t kw_;
    size_t kp_;
    size_t k_;
};

// XXH3-128 (seed 0) over a page's used bytes, or Corrupted when the page's
// header and offsets do not describe a used length inside the page.
std::expected<Checksum, StorageError> leaf_checksum(Bytes page, PageNumber number,
                                                    std::optional<uint32_t> key_width,
                                                    std::optional<uint32_t> value_width);
std::expected<Checksum, StorageError> branch_checksum(Bytes page, PageNumber number,
                                                      std::optional<uint32_t> key_width);

// ---------------------------------------------------------------------------
// Writers: lay out a new page. Callers give the exact entry count and key
// section size up front; `finish` checks that exactly that was written.

class LeafWriter {
public:
    LeafWriter(MutBytes page, size_t num_pairs, std::optional<uint32_t> key_width,
               std::optional<uint32_t> value_width, size_t provisioned_key_bytes);
    void append(Bytes key, Bytes value);
    void finish() const;

private:
    MutBytes page_;
    size_t n_;
    std::optional<uint32_t> kw_;
    std::optional<uint32_t> vw_;
    size_t provisioned_key_bytes_;
    size_t written_ = 0;
    size_t next_key_ = 0;    // where the next key goes
    size_t next_value_ = 0;  // where the next value goes
};

class BranchWriter {
public:
    BranchWriter(MutBytes page, size_t num_keys, std::optional<uint32_t> key_width);
    void write_first_page(PageNumber page, Checksum checksum);
    // Key n together with child n + 1; keys go in order.
    void write_nth_key(Bytes key, PageNumber page, Checksum checksum, size_t n);
    void finish() const;

private:
    MutBytes page_;
    size_t k_;
    std::optional<uint32_t> kw_;
    size_t written_ = 0;
    size_t next_key_ = 0;
};

// ---------------------------------------------------------------------------
// Builders: collect entries (or children and keys) as borrowed slices, say
// whether they must be split over two pages, and lay them out. Allocation is
// the caller's (btree_mutator.cpp): `required_bytes_of` gives the size.

class LeafBuilder {
public:
    LeafBuilder(size_t capacity, std::optional<uint32_t> key_width,
                std::optional<uint32_t> value_width)
        : kw_(key_width), vw_(value_width) {
        entries_.reserve(capacity);
    }

    static size_t required_bytes(size_t num_pairs, size_t key_value_bytes,
                                 std::optional<uint32_t> key_width,
                                 std::optional<uint32_t> value_width) {
        return 4 + (key_width ? 0 : 4 * num_pairs) + (value_width ? 0 : 4 * num_pairs) +
               key_value_bytes;
    }

    void push(Bytes key, Bytes value) {
        entries_.push_back({key, value});
        key_bytes_ += key.size();
        value_bytes_ += value.size();
    }
    // Every entry of a leaf except `skip`; false when one cannot be read.
    [[nodiscard]] bool push_all_except(const LeafReader& leaf, std::optional<size_t> skip);

    size_t size() const { return entries_.size(); }
    const Entry& at(size_t i) const { return entries_[i]; }
    size_t required_bytes() const {
        return required_bytes(entries_.size(), key_bytes_ + value_bytes_, kw_, vw_);
    }
    // Also when the entries outnumber what a page header can count (only a
    // damaged page can bring that many).
    bool should_split(uint32_t page_size) const {
        return (required_bytes() > page_size || entries_.size() > MAX_ENTRIES) &&
               entries_.size() >= 2;
    }
    // Entries that go to the first page of a split: the first walk prefix that
    // reaches half the key and value bytes, at least 1 and at most n - 1.
    size_t split_point() const;
    // Bytes needed by entries [begin, end).
    size_t required_bytes_of(size_t begin, size_t end) const;
    // Lays out entries [begin, end) into a page of at least that size.
    void write(MutBytes page, size_t begin, size_t end) const;

private:
    std::optional<uint32_t> kw_;
    std::optional<uint32_t> vw_;
    std::vector<Entry> entries_;
    size_t key_bytes_ = 0;
    size_t value_bytes_ = 0;
};

class BranchBuilder {
public:
    struct Child {
        PageNumber page;
        Checksum checksum;
    };

    BranchBuilder(size_t child_capacity, std::optional<uint32_t> key_width);

    static size_t required_bytes(size_t num_keys, size_t key_bytes,
                                 std::optional<uint32_t> key_width) {
        return key_bytes + (key_width ? 24 : 28) * num_keys + 32;
    }

    void push_child(PageNumber page, Checksum checksum) { children_.push_back({page, checksum}); }
    void push_key(Bytes key) {
        keys_.push_back(key);
        key_bytes_ += key.size();
    }
    // Every child and key of a branch; false when one cannot be read.
    [[nodiscard]] bool push_all(const BranchReader& branch);
    void replace_child(size_t i, PageNumber page, Checksum checksum);
    std::optional<Child> to_single_child() const;

    size_t num_children() const { return children_.size(); }
    size_t num_keys() const { return keys_.size(); }
    const Child& child(size_t i) const { return children_[i]; }
    Bytes key(size_t j) const { return keys_[j]; }
    size_t required_bytes() const { return required_bytes(keys_.size(), key_bytes_, kw_); }
    bool should_split(uint32_t page_size) const {
        return (required_bytes() > page_size || keys_.size() > MAX_ENTRIES) && keys_.size() >= 3;
    }
    // The separator of a split: key K / 2; keys before it go left, after it right.
    size_t split_key_index() const;
    // Bytes needed by keys [begin, end) and their end - begin + 1 children.
    size_t required_bytes_of(size_t key_begin, size_t key_end) const;
    // Lays out keys [begin, end) with children begin..end.
    void write(MutBytes page, size_t key_begin, size_t key_end) const;

private:
    std::optional<uint32_t> kw_;
    std::vector<Child> children_;
    std::vector<Bytes> keys_;
    size_t key_bytes_ = 0;
};

// ---------------------------------------------------------------------------
// Editors: change a page of the running transaction where it lies. The result
// of every edit is the page a fresh build of the same entries would give.

class LeafEditor {
public:
    LeafEditor(MutBytes page, std::optional<uint32_t> key_width,
               std::optional<uint32_t> value_width);

    // Whether `insert(i, overwrite, key, value)` fits. `multi_page` is true
    // for a page of order above 0: such a page takes new entries in place
    // only at its end.
    static bool has_room_for(Bytes page, bool multi_page, size_t i, bool overwrite,
                             std::optional<uint32_t> key_width,
                             std::optional<uint32_t> value_width, size_t key_len,
                             size_t value_len);

    // overwrite false: a new entry at i; true: entry i gets the new value (its
    // key must be the given one and is not rewritten).
    void insert(size_t i, bool overwrite, Bytes key, Bytes value);
    void remove(size_t i);

private:
    // Add `delta` to the key (value) end offsets of entries [begin, end) of
    // a leaf of n entries; nothing for fixed-width keys (values).
    void update_key_ends(size_t begin, size_t end, int64_t delta);
    void update_value_ends(size_t begin, size_t end, size_t n, int64_t delta);
    void move_bytes(size_t from, size_t to, size_t len);

    MutBytes page_;
    std::optional<uint32_t> kw_;
    std::optional<uint32_t> vw_;
};

class BranchEditor {
public:
    explicit BranchEditor(MutBytes page);
    void write_child_page(size_t i, PageNumber page, Checksum checksum);

private:
    MutBytes page_;
};

}  // namespace tulm
