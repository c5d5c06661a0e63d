/*
 * Reads, writes and edits the byte layout of B-tree pages. A leaf holds a type byte, then a
 * little-endian u16 entry count at offset 2. From offset 4 come a u32 key-end table (absent for
 * fixed-width keys), a u32 value-end table (absent for fixed-width values), all keys, then all
 * values; every end offset is an absolute page position. A branch with k keys holds k + 1 16-byte
 * child checksums from offset 8, then k + 1 u64 child page numbers, then optional u32 key ends
 * from 32 + 24k, then its keys. Readers binary-search these layouts with a comparator chosen once
 * per key order. Writers lay out fresh pages from the entries builders collected, and editors
 * shift bytes in place for a single insert, overwrite or removal.
 */
#include "tulm/btree/btree_base.hpp"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "platform/panic.hpp"

namespace tulm {

StorageError corrupted_page(PageNumber page, std::string_view what) {
    // The page number comes first, so callers pass a phrase that completes the sentence, such as
    // "is a branch without keys".
    return StorageError::corrupted(fmt::format("Page {} {}", page.to_string(), what));
}

Result<void> check_page_length(size_t bytes) {
    // Page end offsets are u32, so a length above 0xFFFFFFFF bytes cannot be recorded.
    if (bytes > 0xFFFFFFFFull) return std::unexpected(StorageError::value_too_large(bytes));
    return {};
}

StorageError too_deep_page(PageNumber page) {
    return corrupted_page(page, fmt::format("lies more than {} levels below the root (a cycle of child links?)",
                                            MAX_TREE_DEPTH));
}


namespace {

// A comparator per key order, so the search loops below are specialised
// once per order and the order is tested once per search, not per probe.
struct CompareBytes {
    std::strong_ordering operator()(Bytes a, Bytes b) const { return compare_bytes(a, b); }
};
struct CompareUnit {
    // Every key compares equal, so a search stops at its first probe.
    std::strong_ordering operator()(Bytes, Bytes) const { return std::strong_ordering::equal; }
};
struct CompareOrder {
    KeyOrder order;
    std::strong_ordering operator()(Bytes a, Bytes b) const { return compare_keys(order, a, b); }
};

// All three calls must yield the same type, because decltype(auto) deduces one return type across
// the return statements.
template <class F>
decltype(auto) with_comparator(KeyOrder order, F&& f) {
    switch (order) {
        case KeyOrder::Bytes:
            return f(CompareBytes{});
        case KeyOrder::Unit:
            return f(CompareUnit{});
        default:
            // Any other order goes through compare_keys, which receives the order on each probe.
            return f(CompareOrder{order});
    }
}

uint32_t to_u32(size_t v) {
    // Stops with an assertion rather than let an offset wrap when narrowed to 32 bits.
    SLV_ASSERT(v <= std::numeric_limits<uint32_t>::max(), "page offset does not fit in 32 bits");
    return static_cast<uint32_t>(v);
}

}  // namespace

// ---------------------------------------------------------------------------
// LeafReader

size_t LeafReader::header_count(Bytes page) {
    SLV_ASSERT(page.size() >= 4, "leaf page shorter than its header");
    // The count is a 16-bit field, so a leaf records at most 65535 entries.
    return load_le16(page.data() + 2);
}

template <class Compare>
std::optional<Position> LeafReader::locate_with(Bytes query, Compare compare) const {
    // `key(mid)` unrolled: the search is on every lookup's path, and the
    // optional offsets cost more than the comparisons. Same checks.
    const uint8_t* base = page_.data();
    const size_t size = page_.size();
    const size_t first = key_section_start();
    // lo and hi bound the insertion point. On a miss the loop ends with lo at the index the query
    // would take, which Position returns with found false.
    size_t lo = 0, hi = n_;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        size_t ks, ke;
        if (kp_ == 0) {
            ks = first + size_t{kw_} * mid;
            ke = ks + kw_;
        } else {
            // With variable keys, entry mid's end is stored at 4 + 4 * mid. Its start is the
            // previous entry's end, or the key section start for entry 0.
            const size_t pos = 4 + 4 * mid;
            if (pos + 4 > size) {
                return std::nullopt;
            }
            ke = load_le32(base + pos);
            ks = mid == 0 ? first : load_le32(base + pos - 4);
        }
        // A key that ends before it starts, or ends past the page, means the page is damaged; the
        // search gives up instead of reading outside the page.
        if (ks > ke || ke > size) {
            return std::nullopt;
        }
        auto c = compare(query, Bytes(base + ks, ke - ks));
        // A negative result means the query sorts before this key, so the search continues in the
        // lower half.
        if (c < 0) {
            hi = mid;
        } else if (c > 0) {
            lo = mid + 1;
        } else {
            return Position{mid, true};
        }
    }
    return Position{lo, false};
}

std::optional<Position> LeafReader::locate(Bytes query, KeyOrder order) const {
    return with_comparator(order, [&](auto cmp) { return locate_with(query, cmp); });
}

// ---------------------------------------------------------------------------
// BranchReader

size_t BranchReader::header_count(Bytes page) {
    SLV_ASSERT(page.size() >= 4, "branch page shorter than its header");
    return load_le16(page.data() + 2);
}

template <class Compare>
std::optional<size_t> BranchReader::search_with(Bytes query, Compare compare) const {
    // `key(mid)` unrolled, as in `LeafReader::locate_with`.
    const uint8_t* base = page_.data();
    const size_t size = page_.size();
    const size_t first = key_section_start();
    // The key-end table follows the k + 1 checksums (16 bytes each) and page numbers (8 bytes
    // each): 8 + 24 * (k + 1) = 32 + 24k.
    const size_t table = 32 + 24 * k_;
    size_t lo = 0, hi = k_;
    while (lo < hi) {
        const size_t mid = (lo + hi) / 2;
        size_t ks, ke;
        if (kp_ == 0) {
            ks = first + size_t{kw_} * mid;
            ke = ks + kw_;
        } else {
            const size_t pos = table + 4 * mid;
            if (pos + 4 > size) {
                return std::nullopt;
            }
            ke = load_le32(base + pos);
            ks = mid == 0 ? first : load_le32(base + pos - 4);
        }
        if (ks > ke || ke > size) {
            return std::nullopt;
        }
        auto c = compare(query, Bytes(base + ks, ke - ks));
        if (c < 0) {
            hi = mid;
        } else if (c > 0) {
            lo = mid + 1;
        } else {
            // An equal key sends the search to child mid, the child left of that key. With keys 10
            // and 20, a query of 20 gives child 1, 10 gives child 0, 25 gives child 2 and 5 gives
            // child 0.
            return mid;
        }
    }
    // A query past every key leaves lo equal to k, the index of the last child.
    return lo;
}

std::optional<ChildRef> BranchReader::child_for_key(Bytes query, KeyOrder order) const {
    auto index = with_comparator(order, [&](auto cmp) { return search_with(query, cmp); });
    if (!index) {
        return std::nullopt;
    }
    // A key index that read cleanly can still name a child slot outside the page, so the page
    // number is checked separately.
    auto page = child_page(*index);
    if (!page) {
        return std::nullopt;
    }
    return ChildRef{*index, *page};
}

// ---------------------------------------------------------------------------
// Checksums

std::expected<Checksum, StorageError> leaf_checksum(Bytes page, PageNumber number,
                                                    std::optional<uint32_t> key_width,
                                                    std::optional<uint32_t> value_width) {
    LeafReader leaf(page, key_width, value_width);
    const size_t n = leaf.num_pairs();
    // A leaf without entries has no last value end to bound the checksum, so it is reported as
    // damaged.
    if (n == 0) {
        return std::unexpected(StorageError::corrupted(fmt::format(
            "Leaf page {} corrupted. Number of pairs is zero", number.to_string())));
    }
    auto end = leaf.value_end(n - 1);
    if (!end) {
        return std::unexpected(StorageError::corrupted(
            fmt::format("Leaf page {} corrupted. Couldn't find offset for pair {}",
                        number.to_string(), n - 1)));
    }
    if (*end > page.size()) {
        return std::unexpected(StorageError::corrupted(
            fmt::format("Leaf page {} corrupted. Last offset {} beyond end of data {}",
                        number.to_string(), *end, page.size())));
    }
    // The checksum covers the bytes from the page start to the end of the last value, so unused
    // bytes after it do not affect the checksum.
    return xxh3_128_with_seed(page.data(), *end, 0);
}

std::expected<Checksum, StorageError> branch_checksum(Bytes page, PageNumber number,
                                                      std::optional<uint32_t> key_width) {
    BranchReader branch(page, key_width);
    const size_t k = branch.num_keys();
    if (k == 0) {
        return std::unexpected(StorageError::corrupted(fmt::format(
            "Branch page {} corrupted. Number of keys is zero", number.to_string())));
    }
    // A branch's used bytes end with its last key, which sits after the whole child area.
    auto end = branch.key_end(k - 1);
    if (!end) {
        return std::unexpected(StorageError::corrupted(
            fmt::format("Branch page {} corrupted. Can't find offset for key {}",
                        number.to_string(), k - 1)));
    }
    if (*end > page.size()) {
        return std::unexpected(StorageError::corrupted(
            fmt::format("Branch page {} corrupted. Last offset {} beyond end of data {}",
                        number.to_string(), *end, page.size())));
    }
    return xxh3_128_with_seed(page.data(), *end, 0);
}

// ---------------------------------------------------------------------------
// LeafWriter

LeafWriter::LeafWriter(MutBytes page, size_t num_pairs, std::optional<uint32_t> key_width,
                       std::optional<uint32_t> value_width, size_t provisioned_key_bytes)
    : page_(page),
      n_(num_pairs),
      kw_(key_width),
      vw_(value_width),
      provisioned_key_bytes_(provisioned_key_bytes) {
    SLV_ASSERT(page.size() >= 4, "leaf page shorter than its header");
    SLV_ASSERT(num_pairs <= 0xFFFF, "more than 65535 entries in one leaf");
    page_[0] = LEAF;
    store_le16(page_.data() + 2, static_cast<uint16_t>(num_pairs));
    // The key section starts after the header plus one 4-byte slot per entry for each offset table
    // that exists.
    next_key_ = 4 + ((kw_ ? 0 : 4) + (vw_ ? 0 : 4)) * n_;
    // Values begin right after the key bytes reserved up front, which is why the caller must know
    // the total key length when it makes the writer.
    next_value_ = next_key_ + provisioned_key_bytes_;
}

// Example with both widths variable, n = 2 and 5 key bytes: keys start at 20 and values at 25.
// append("ab", "x") stores key end 22 at offset 4 and value end 26 at offset 12. append("cde",
// "yz") then stores 25 at offset 8 and 28 at offset 16.
void LeafWriter::append(Bytes key, Bytes value) {
    SLV_ASSERT(written_ < n_, "more entries appended than the leaf was made for");
    SLV_ASSERT(!kw_ || key.size() == *kw_, "key length differs from the fixed key width");
    SLV_ASSERT(!vw_ || value.size() == *vw_, "value length differs from the fixed value width");
    const size_t w = written_;
    const size_t key_section = 4 + ((kw_ ? 0 : 4) + (vw_ ? 0 : 4)) * n_;
    const size_t key_end = next_key_ + key.size();
    SLV_ASSERT(key_end - key_section <= provisioned_key_bytes_,
               "keys overrun the key section of the leaf");
    const size_t value_end = next_value_ + value.size();
    SLV_ASSERT(value_end <= page_.size(), "leaf entries overrun the page");
    if (!kw_) {
        store_le32(page_.data() + 4 + 4 * w, to_u32(key_end));
    }
    if (!vw_) {
        // The value-end table starts after the n key ends, when keys are variable.
        store_le32(page_.data() + 4 + 4 * w + (kw_ ? 0 : 4 * n_), to_u32(value_end));
    }
    if (!key.empty()) {
        std::memcpy(page_.data() + next_key_, key.data(), key.size());
    }
    if (!value.empty()) {
        std::memcpy(page_.data() + next_value_, value.data(), value.size());
    }
    next_key_ = key_end;
    next_value_ = value_end;
    written_ = w + 1;
}

void LeafWriter::finish() const {
    SLV_ASSERT(written_ == n_, "leaf finished with fewer entries than it was made for");
    const size_t key_section = 4 + ((kw_ ? 0 : 4) + (vw_ ? 0 : 4)) * n_;
    // Keys and values lie back to back in this layout, so the keys must fill exactly the section
    // reserved for them.
    SLV_ASSERT(key_section + provisioned_key_bytes_ == next_key_,
               "leaf keys do not fill the key section they were given");
}

// ---------------------------------------------------------------------------
// BranchWriter

BranchWriter::BranchWriter(MutBytes page, size_t num_keys, std::optional<uint32_t> key_width)
    : page_(page), k_(num_keys), kw_(key_width) {
    SLV_ASSERT(num_keys > 0, "a branch needs at least one key");
    SLV_ASSERT(num_keys <= 0xFFFF, "more than 65535 keys in one branch");
    SLV_ASSERT(page.size() >= 32 + 24 * num_keys, "branch page too small for its children");
    page_[0] = BRANCH;
    store_le16(page_.data() + 2, static_cast<uint16_t>(num_keys));
    // Keys start after the 32 + 24k child area, plus 4k more for key ends when keys are variable;
    // for k = 2 with variable keys that gives 88.
    next_key_ = 32 + (kw_ ? 24 : 28) * k_;
}

void BranchWriter::write_first_page(PageNumber page, Checksum checksum) {
    store_le128(page_.data() + 8, checksum);
    // Child 0's checksum takes the first 16-byte slot at offset 8. Its page number takes the first
    // 8-byte slot after all k + 1 checksums.
    store_le64(page_.data() + 8 + 16 * (k_ + 1), page.to_u64());
}

void BranchWriter::write_nth_key(Bytes key, PageNumber page, Checksum checksum, size_t n) {
    SLV_ASSERT(n < k_, "key index past the branch's key count");
    SLV_ASSERT(n == written_, "branch keys written out of order");
    SLV_ASSERT(!kw_ || key.size() == *kw_, "key length differs from the fixed key width");
    // Key n sits between children n and n + 1, so it is written together with child n + 1's
    // checksum and page number.
    store_le128(page_.data() + 8 + 16 * (n + 1), checksum);
    store_le64(page_.data() + 8 + 16 * (k_ + 1) + 8 * (n + 1), page.to_u64());
    const size_t key_end = next_key_ + key.size();
    SLV_ASSERT(key_end <= page_.size(), "branch keys overrun the page");
    if (!kw_) {
        store_le32(page_.data() + 32 + 24 * k_ + 4 * n, to_u32(key_end));
    }
    if (!key.empty()) {
        std::memcpy(page_.data() + next_key_, key.data(), key.size());
    }
    next_key_ = key_end;
    written_ = n + 1;
}

void BranchWriter::finish() const {
    SLV_ASSERT(written_ == k_, "branch finished with fewer keys than it was made for");
}

// ---------------------------------------------------------------------------
// LeafBuilder

bool LeafBuilder::push_all_except(const LeafReader& leaf, std::optional<size_t> skip) {
    // When this returns false, the entries already read stay pushed, leaving the builder partly
    // filled.
    for (size_t i = 0; i < leaf.num_pairs(); ++i) {
        if (skip && *skip == i) {
            continue;
        }
        auto e = leaf.entry(i);
        if (!e) {
            return false;
        }
        push(e->key, e->value);
    }
    return true;
}

size_t LeafBuilder::split_point() const {
    const size_t n = entries_.size();
    SLV_ASSERT(n >= 2, "a leaf split needs two entries");
    // The left side takes entries until it holds half of all key and value bytes, but the loop
    // bound leaves at least one entry on each side. Example: entry sizes 10, 10 and 40 give half =
    // 30; the sum is only 20 when d reaches n - 1 = 2, so two entries go left and one goes right.
    const size_t half = (key_bytes_ + value_bytes_) / 2;
    size_t sum = 0;
    size_t d = 0;
    while (d < n - 1) {
        sum += entries_[d].key.size() + entries_[d].value.size();
        ++d;
        if (sum >= half) {
            break;
        }
    }
    // Neither half may outnumber a page header's count (entries of no bytes
    // at all, from a damaged page, would otherwise all go right).
    if (n - d > MAX_ENTRIES) {
        // Moving the split point right keeps the right half within MAX_ENTRIES.
        d = n - MAX_ENTRIES;
    }
    return d;
}

size_t LeafBuilder::required_bytes_of(size_t begin, size_t end) const {
    size_t bytes = 0;
    for (size_t i = begin; i < end; ++i) {
        bytes += entries_[i].key.size() + entries_[i].value.size();
    }
    return required_bytes(end - begin, bytes, kw_, vw_);
}

void LeafBuilder::write(MutBytes page, size_t begin, size_t end) const {
    size_t key_bytes = 0;
    // Key bytes are summed first because LeafWriter places the values after a key section of
    // exactly that size.
    for (size_t i = begin; i < end; ++i) {
        key_bytes += entries_[i].key.size();
    }
    LeafWriter writer(page, end - begin, kw_, vw_, key_bytes);
    for (size_t i = begin; i < end; ++i) {
        writer.append(entries_[i].key, entries_[i].value);
    }
    writer.finish();
}

// ---------------------------------------------------------------------------
// BranchBuilder

BranchBuilder::BranchBuilder(size_t child_capacity, std::optional<uint32_t> key_width)
    : kw_(key_width) {
    SLV_ASSERT(child_capacity >= 1, "a branch builder needs room for one child");
    // A branch has one child more than it has keys, hence the two capacities.
    children_.reserve(child_capacity);
    keys_.reserve(child_capacity - 1);
}

bool BranchBuilder::push_all(const BranchReader& branch) {
    // Children are pushed before keys. When this returns false, part of the branch may already be
    // in the builder.
    for (size_t i = 0; i < branch.count_children(); ++i) {
        auto page = branch.child_page(i);
        auto checksum = branch.child_checksum(i);
        if (!page || !checksum) {
            return false;
        }
        push_child(*page, *checksum);
    }
    for (size_t j = 0; j < branch.num_keys(); ++j) {
        auto key = branch.key(j);
        if (!key) {
            return false;
        }
        push_key(*key);
    }
    return true;
}

void BranchBuilder::replace_child(size_t i, PageNumber page, Checksum checksum) {
    SLV_ASSERT(i < children_.size(), "child index past the builder's children");
    // Only the child slot changes; the keys on either side of it stay as they are.
    children_[i] = {page, checksum};
}

std::optional<BranchBuilder::Child> BranchBuilder::to_single_child() const {
    SLV_ASSERT(!children_.empty(), "a branch builder without children");
    // Only a builder with exactly one child yields that child.
    if (children_.size() > 1) {
        return std::nullopt;
    }
    return children_[0];
}

size_t BranchBuilder::split_key_index() const {
    SLV_ASSERT(children_.size() == keys_.size() + 1, "a branch needs one child more than keys");
    SLV_ASSERT(keys_.size() >= 3, "a branch split needs three keys");
    // With at least three keys, the middle index has a key on each side: 3 keys give index 1, and
    // 4 keys give 2.
    return keys_.size() / 2;
}

size_t BranchBuilder::required_bytes_of(size_t key_begin, size_t key_end) const {
    size_t bytes = 0;
    for (size_t j = key_begin; j < key_end; ++j) {
        bytes += keys_[j].size();
    }
    return required_bytes(key_end - key_begin, bytes, kw_);
}

void BranchBuilder::write(MutBytes page, size_t key_begin, size_t key_end) const {
    SLV_ASSERT(children_.size() == keys_.size() + 1, "a branch needs one child more than keys");
    SLV_ASSERT(key_begin <= key_end && key_end <= keys_.size(), "branch key range out of bounds");
    BranchWriter writer(page, key_end - key_begin, kw_);
    // Keys [key_begin, key_end) bring children key_begin through key_end. Child key_begin is
    // written first on its own, and key j goes with child j + 1.
    writer.write_first_page(children_[key_begin].page, children_[key_begin].checksum);
    for (size_t j = key_begin; j < key_end; ++j) {
        writer.write_nth_key(keys_[j], children_[j + 1].page, children_[j + 1].checksum,
                             j - key_begin);
    }
    writer.finish();
}

// ---------------------------------------------------------------------------
// LeafEditor

LeafEditor::LeafEditor(MutBytes page, std::optional<uint32_t> key_width,
                       std::optional<uint32_t> value_width)
    : page_(page), kw_(key_width), vw_(value_width) {
    SLV_ASSERT(page.size() >= 4 && page[0] == LEAF, "leaf editor on a page that is not a leaf");
}

bool LeafEditor::has_room_for(Bytes page, bool multi_page, size_t i, bool overwrite,
                              std::optional<uint32_t> key_width,
                              std::optional<uint32_t> value_width, size_t key_len,
                              size_t value_len) {
    // A page that does not read as a leaf of this format is never edited; the
    // caller's rebuild reads it with checks and reports the damage.
    LeafReader leaf(page, key_width, value_width);
    // total is where the last value ends and must lie within the page. i must be an existing entry
    // when overwriting, or at most one past the last entry when inserting, and the entry at i (or
    // the last one) must read.
    auto total = leaf.total_length();
    if (!total || *total > page.size() || (overwrite ? i >= leaf.num_pairs() : i > leaf.num_pairs()) ||
        !leaf.entry_ranges(i < leaf.num_pairs() ? i : leaf.num_pairs() - 1)) {
        return false;
    }
    // remaining is the free space after the used bytes. It is signed because an overwrite with a
    // shorter entry needs negative room.
    const int64_t remaining = static_cast<int64_t>(page.size() - *total);
    int64_t required;
    if (overwrite) {
        auto old = leaf.length_of_pairs(i, i + 1);
        if (!old) {
            return false;
        }
        // An overwrite needs only the difference between the new pair and the old one, which may
        // be negative.
        required = static_cast<int64_t>(key_len + value_len) - static_cast<int64_t>(*old);
    } else {
        // A multi-page leaf only takes appends at its end in place, and the entry count must stay
        // below MAX_ENTRIES.
        if ((multi_page && i < leaf.num_pairs()) || leaf.num_pairs() >= MAX_ENTRIES) {
            return false;
        }
        // An insert also needs one 4-byte slot in each offset table that exists.
        required = static_cast<int64_t>(key_len + value_len + (key_width ? 0 : 4) +
                                        (value_width ? 0 : 4));
    }
    // End offsets are 32 bits: a page of 4 GiB cannot fill its last byte.
    return required <= remaining && static_cast<int64_t>(*total) + required <= 0xFFFFFFFFll;
}

namespace {

// Adds `delta` to `count` u32 offsets from `p` on: one pass over the offset
// table, which an in-place insert or removal shifts almost whole.
void add_to_offsets(uint8_t* p, size_t count, int64_t delta) {
    for (size_t j = 0; j < count; ++j, p += 4) {
        const int64_t v = static_cast<int64_t>(load_le32(p)) + delta;
        SLV_ASSERT(v >= 0 && v <= 0xFFFFFFFFll, "an end offset leaves the 32-bit range");
        store_le32(p, static_cast<uint32_t>(v));
    }
}

}  // namespace

void LeafEditor::update_key_ends(size_t begin, size_t end, int64_t delta) {
    if (kw_ || begin >= end) {
        return;
    }
    // The key ends of entries begin through end - 1 start at 4 + 4 * begin; fixed-width keys have
    // no table to update.
    add_to_offsets(page_.data() + 4 + 4 * begin, end - begin, delta);
}

void LeafEditor::update_value_ends(size_t begin, size_t end, size_t n, int64_t delta) {
    if (vw_ || begin >= end) {
        return;
    }
    // n, the entry count before the edit, locates the value table behind the n key ends.
    add_to_offsets(page_.data() + 4 + 4 * begin + (kw_ ? 0 : 4 * n), end - begin, delta);
}

void LeafEditor::move_bytes(size_t from, size_t to, size_t len) {
    SLV_ASSERT(from + len <= page_.size() && to + len <= page_.size(), "dest is out of bounds");
    if (len != 0 && from != to) {
        // memmove is used because the source and destination ranges often overlap.
        std::memmove(page_.data() + to, page_.data() + from, len);
    }
}

void LeafEditor::insert(size_t i, bool overwrite, Bytes key, Bytes value) {
    LeafReader leaf(page_, kw_, vw_);
    const size_t n = leaf.num_pairs();
    SLV_ASSERT(n > 0, "in-place insert into an empty leaf");
    SLV_ASSERT(overwrite ? i < n : i <= n, "in-place insert position past the leaf's entries");
    const size_t kp = kw_ ? 0 : 4;
    const size_t vp = vw_ ? 0 : 4;
    const size_t klen = key.size(), vlen = value.size();

    // A leaf being edited is expected to read fully; any offset that fails to read stops with an
    // assertion instead of returning an error.
    auto must = [](std::optional<size_t> v) {
        SLV_ASSERT(v.has_value(), "leaf of the running transaction is malformed");
        return *v;
    };
    const size_t total = must(leaf.total_length());
    const size_t last_key_end = must(leaf.key_end(n - 1));
    const size_t last_value_end = total;
    const size_t existing_value_len =
        overwrite ? must(leaf.value_end(i)) - must(leaf.value_start(i)) : 0;
    const int64_t required =
        overwrite ? static_cast<int64_t>(vlen) - static_cast<int64_t>(existing_value_len)
                  : static_cast<int64_t>(kp + vp + klen + vlen);
    SLV_ASSERT(static_cast<int64_t>(total) + required <= static_cast<int64_t>(page_.size()),
               "in-place leaf edit does not fit in the page");
    SLV_ASSERT(!kw_ || klen == *kw_, "key length differs from the fixed key width");
    SLV_ASSERT(!vw_ || vlen == *vw_, "value length differs from the fixed value width");

    // s is the first entry whose bytes shift: the entry after i when overwriting, and i itself
    // when inserting.
    const size_t s = overwrite ? i + 1 : i;
    const size_t shift_key_start = s < n ? must(leaf.key_start(s)) : last_key_end;
    const size_t shift_value_start = s < n ? must(leaf.value_start(s)) : last_value_end;

    if (overwrite) {
        const int64_t delta = required;
        // Entry i's own value end moves as well, since its new value ends delta bytes later; its
        // key is kept.
        update_value_ends(i, n, n, delta);
        // Example: old value at 40..43, page used up to 50, new value of 6 bytes. Then delta = 3,
        // the tail 43..50 moves to 46..53, and the new value is written at 40..46.
        const size_t dest = static_cast<size_t>(static_cast<int64_t>(shift_value_start) + delta);
        move_bytes(shift_value_start, dest, last_value_end - shift_value_start);
        to_u32(dest);
        if (vlen != 0) {
            SLV_ASSERT(dest >= vlen, "dest is out of bounds");
            std::memcpy(page_.data() + dest - vlen, value.data(), vlen);
        }
        return;
    }

    SLV_ASSERT(n + 1 <= 0xFFFF, "more than 65535 entries in one leaf");
    // Each table gains a slot, so everything before the key section moves by kp + vp. Values also
    // lie after the new key, and later values after the new value as well. Example: one entry
    // "a"→"x" with both tables (key end 13, value end 14, keys from 12), inserting "b"→"y" at 1:
    // key end 13 becomes 21 and value end 14 becomes 23.
    update_key_ends(0, i, static_cast<int64_t>(kp + vp));
    update_value_ends(0, i, n, static_cast<int64_t>(kp + vp + klen));
    update_key_ends(i, n, static_cast<int64_t>(kp + vp + klen));
    update_value_ends(i, n, n, static_cast<int64_t>(kp + vp + klen + vlen));
    // The offsets were adjusted above while still in their old places; the moves below carry them
    // to their new places.
    store_le16(page_.data() + 2, static_cast<uint16_t>(n + 1));

    // Move the blocks from the end of the page towards its start, so nothing
    // is overwritten before it has moved.
    size_t dest = shift_value_start + kp + vp + klen + vlen;
    // In the example nothing follows entry 0's value, so the new value end is 24 and "y" is
    // written at 23.
    move_bytes(shift_value_start, dest, last_value_end - shift_value_start);
    const uint32_t inserted_value_end = to_u32(dest);
    dest -= vlen;
    if (vlen != 0) {
        std::memcpy(page_.data() + dest, value.data(), vlen);
    }

    // This block holds the keys from s onward and the values before s, which lie back to back. In
    // the example it is "x", moved from 13 to 22, and the new key "b" then goes to 21.
    size_t len = shift_value_start - shift_key_start;
    dest -= len;
    move_bytes(shift_key_start, dest, len);
    const uint32_t inserted_key_end = to_u32(dest);
    dest -= klen;
    if (klen != 0) {
        std::memcpy(page_.data() + dest, key.data(), klen);
    }

    // From c_start come the value ends of entries i onward, then the keys before i. In the example
    // that is "a", moved from 12 to 20, and the new value end 24 is stored at 16.
    const size_t c_start = 4 + kp * n + vp * i;
    len = shift_key_start - c_start;
    dest -= len;
    move_bytes(c_start, dest, len);
    if (vp != 0) {
        dest -= 4;
        store_le32(page_.data() + dest, inserted_value_end);
    }

    // From b_start come the key ends of entries i onward, then the value ends before i. The new
    // key end fills the slot left at 4 + 4i. In the example 23 moves from 8 to 12, and 22 is
    // stored at 8.
    const size_t b_start = 4 + kp * i;
    len = c_start - b_start;
    dest -= len;
    move_bytes(b_start, dest, len);
    if (kp != 0) {
        dest -= 4;
        store_le32(page_.data() + dest, inserted_key_end);
    }
    SLV_ASSERT(dest == 4 + kp * i, "in-place leaf insert ended at the wrong offset");
}

void LeafEditor::remove(size_t i) {
    LeafReader leaf(page_, kw_, vw_);
    const size_t n = leaf.num_pairs();
    SLV_ASSERT(i < n, "removal index past the leaf's entries");
    SLV_ASSERT(n > 1, "the last entry of a leaf is never removed in place");
    const size_t kp = kw_ ? 0 : 4;
    const size_t vp = vw_ ? 0 : 4;
    auto r = leaf.entry_ranges(i);
    auto total = leaf.total_length();
    SLV_ASSERT(r && total, "leaf of the running transaction is malformed");
    const size_t klen = r->key_end - r->key_start;
    const size_t vlen = r->value_end - r->value_start;

    // This mirrors insert: each table loses a slot, and bytes after the removed key and value also
    // move back by those lengths.
    update_key_ends(0, i, -static_cast<int64_t>(kp + vp));
    update_value_ends(0, i, n, -static_cast<int64_t>(kp + vp + klen));
    update_key_ends(i + 1, n, -static_cast<int64_t>(kp + vp + klen));
    update_value_ends(i + 1, n, n, -static_cast<int64_t>(kp + vp + klen + vlen));
    store_le16(page_.data() + 2, static_cast<uint16_t>(n - 1));

    // Blocks move toward the page start from front to back, so each move reads bytes that have not
    // yet been overwritten. dest starts at the removed entry's key-end slot.
    size_t dest = 4 + kp * i;
    auto block = [&](size_t from, size_t to) {
        move_bytes(from, dest, to - from);
        dest += to - from;
    };
    // The four blocks are: key ends after i with value ends before i; value ends after i with keys
    // before i; keys after i with values before i; and values after i.
    block(4 + kp * (i + 1), 4 + kp * n + vp * i);
    block(4 + kp * n + vp * (i + 1), r->key_start);
    block(r->key_end, r->value_start);
    block(r->value_end, *total);
}

// ---------------------------------------------------------------------------
// BranchEditor

BranchEditor::BranchEditor(MutBytes page) : page_(page) {
    SLV_ASSERT(page.size() >= 4 && page[0] == BRANCH, "branch editor on a page that is not a branch");
}

void BranchEditor::write_child_page(size_t i, PageNumber page, Checksum checksum) {
    const size_t k = load_le16(page_.data() + 2);
    SLV_ASSERT(i <= k, "child index past the branch's children");
    // Child page numbers follow the k + 1 checksums; i may equal k, which names the last child.
    const size_t pos = 8 + 16 * (k + 1) + 8 * i;
    SLV_ASSERT(pos + 8 <= page_.size(), "branch child slot outside the page");
    // Child i's checksum and page number are replaced in place, and the keys are left untouched.
    store_le128(page_.data() + 8 + 16 * i, checksum);
    store_le64(page_.data() + pos, page.to_u64());
}

}  // namespace tulm
