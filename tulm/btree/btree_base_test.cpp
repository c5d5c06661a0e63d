/*
 * Checks the leaf and branch page code by building pages with the builders, reading them back
 * through the readers, and comparing offsets and lengths against hand-worked layouts. Damaged
 * pages are written byte by byte to show that readers answer none and checksum functions name the
 * page instead of reading past its end. Split choices and the 4 GiB page limit are checked on
 * builders directly. The in-place editors are driven by a seeded random walk of inserts, removes
 * and overwrites; after each step the used part of the edited page must equal a fresh build of the
 * same entries.
 */
#include "tulm/btree/btree_base.hpp"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <map>
#include <random>
#include <string>

#include "platform/panic.hpp"

namespace tulm {
namespace {

using Width = std::optional<uint32_t>;

// Little-endian 8 bytes, the form the U64 key order compares.
std::vector<uint8_t> u64_key(uint64_t v) {
    std::vector<uint8_t> k(8);
    store_le64(k.data(), v);
    return k;
}
// Borrowed views: the vector or string must outlive every reader or builder given the result.
Bytes B(const std::vector<uint8_t>& v) { return Bytes(v.data(), v.size()); }
Bytes S(std::string_view s) { return as_bytes(s); }

using Entries = std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;

// Lays out entries as a fresh leaf in a buffer of `size` bytes filled with
// `fill`, the way a page taken from a cache may hold stale bytes.
std::vector<uint8_t> build_leaf(const Entries& entries, Width kw, Width vw, size_t size,
                                uint8_t fill = 0xAA) {
    // The builder only borrows the key and value bytes of `entries`, which stay alive until
    // `write` has copied them.
    LeafBuilder b(entries.size(), kw, vw);
    for (const auto& [k, v] : entries) {
        b.push(B(k), B(v));
    }
    // A `size` below the required bytes gives a buffer of exactly the required size, so `size` 0
    // builds a completely full page.
    std::vector<uint8_t> page(std::max(size, b.required_bytes()), fill);
    b.write(page, 0, entries.size());
    return page;
}

TEST(LeafLayout, FixedWidthKeysAndValuesHaveNoOffsetTables) {
    Entries e;
    for (int i = 0; i < 3; ++i) {
        e.push_back({std::vector<uint8_t>(16, uint8_t(i)), std::vector<uint8_t>(8, uint8_t(10 + i))});
    }
    auto page = build_leaf(e, 16, 8, 128);
    LeafReader leaf(page, 16, 8);
    ASSERT_EQ(leaf.num_pairs(), 3u);
    // Fixed widths leave no offset tables, so keys start right after the 4-byte header: 4, 20, 36,
    // and the last key ends at 52, where the values start.
    const size_t key_at[] = {4, 20, 36}, value_at[] = {52, 60, 68};
    for (size_t i = 0; i < 3; ++i) {
        auto r = leaf.entry_ranges(i);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->key_start, key_at[i]);
        EXPECT_EQ(r->value_start, value_at[i]);
    }
    EXPECT_EQ(leaf.total_length(), 76u);
    EXPECT_EQ(page[0], 1);
    EXPECT_EQ(page[1], 0xAA);  // reserved byte keeps what the buffer held
}

TEST(LeafLayout, VariableKeysAndValues) {
    Entries e = {{{1}, {9}}, {{2, 2}, {8, 8}}};
    auto page = build_leaf(e, std::nullopt, std::nullopt, 64);
    // Two variable entries need two key ends and two value ends, so the keys start at 4 + 8 * 2 =
    // 20; key {1} ends at 21 and key {2,2} at 23.
    EXPECT_EQ(load_le32(&page[4]), 21u);
    EXPECT_EQ(load_le32(&page[8]), 23u);
    // Values follow the last key: {9} ends at 24 and {8,8} at 26.
    EXPECT_EQ(load_le32(&page[12]), 24u);
    EXPECT_EQ(load_le32(&page[16]), 26u);
    LeafReader leaf(page, std::nullopt, std::nullopt);
    EXPECT_EQ(leaf.key_section_start(), 20u);
    EXPECT_EQ(leaf.first_value_offset(), 23u);
    EXPECT_EQ(leaf.total_length(), 26u);
    EXPECT_EQ(leaf.value_start(2), leaf.total_length());
    EXPECT_FALSE(leaf.value_start(3).has_value());
    // An empty or reversed range is zero bytes, even before any offset is read.
    EXPECT_EQ(leaf.length_of_keys(1, 0), 0u);
    EXPECT_EQ(leaf.length_of_pairs(1, 0), 0u);
    // Keys 1 + 2 bytes plus values 1 + 2 bytes.
    EXPECT_EQ(leaf.length_of_pairs(0, 2), 6u);
    EXPECT_EQ(leaf.length_of_keys(0, 2), 3u);
    auto last = leaf.last_entry();
    ASSERT_TRUE(last);
    EXPECT_EQ(std::vector<uint8_t>(last->value.begin(), last->value.end()),
              (std::vector<uint8_t>{8, 8}));
}

TEST(LeafLayout, FixedKeysVariableValuesRequiredBytes) {
    Entries e;
    for (int i = 0; i < 3; ++i) {
        e.push_back({std::vector<uint8_t>(16, uint8_t(i)), std::vector<uint8_t>(10 * (i + 1), 1)});
    }
    LeafBuilder b(3, 16, std::nullopt);
    for (const auto& [k, v] : e) {
        b.push(B(k), B(v));
    }
    // 4 header + 3 value ends * 4 + 3 keys * 16 + values 10 + 20 + 30 = 124.
    EXPECT_EQ(b.required_bytes(), 124u);
    auto page = build_leaf(e, 16, std::nullopt, 124);
    // Only value ends are stored: keys fill 16 to 64, so the values end at 74, 94 and 124.
    EXPECT_EQ(load_le32(&page[4]), 74u);
    EXPECT_EQ(load_le32(&page[8]), 94u);
    EXPECT_EQ(load_le32(&page[12]), 124u);
}

TEST(LeafSearch, LocateAndBranchChildForKey) {
    Entries e = {{u64_key(10), {1}}, {u64_key(20), {2}}, {u64_key(30), {3}}};
    auto page = build_leaf(e, 8, std::nullopt, 256);
    LeafReader leaf(page, 8, std::nullopt);
    struct Case {
        uint64_t q;
        size_t index;
        bool found;
    };
    // A missing key gives the index where it would be inserted: 25 goes before 30 at 2, 35 past
    // the end at 3.
    for (auto c : {Case{20, 1, true}, Case{25, 2, false}, Case{5, 0, false}, Case{35, 3, false}}) {
        auto p = leaf.locate(u64_key(c.q), KeyOrder::U64);
        ASSERT_TRUE(p);
        EXPECT_EQ(p->index, c.index) << c.q;
        EXPECT_EQ(p->found, c.found) << c.q;
    }

    BranchBuilder bb(3, 8);
    auto k10 = u64_key(10), k20 = u64_key(20);
    bb.push_child(PageNumber{0, 1, 0}, 11);
    bb.push_child(PageNumber{0, 2, 0}, 12);
    bb.push_child(PageNumber{0, 3, 0}, 13);
    bb.push_key(B(k10));
    bb.push_key(B(k20));
    std::vector<uint8_t> bpage(256, 0xCC);
    bb.write(bpage, 0, 2);
    BranchReader branch(bpage, 8);
    // With keys 10 and 20, a query equal to a key stays on that key's child, so 20 goes to child 1
    // and only queries above 20 go to child 2.
    for (auto [q, child] : {std::pair{10, 0}, {15, 1}, {20, 1}, {21, 2}}) {
        auto r = branch.child_for_key(u64_key(q), KeyOrder::U64);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->index, size_t(child)) << q;
        EXPECT_EQ(r->page, (PageNumber{0, uint32_t(child + 1), 0}));
    }
    EXPECT_EQ(branch.child_checksum(2), Checksum{13});
    EXPECT_FALSE(branch.child_page(3).has_value());
    // Fixed 8-byte keys, two of them: the used length is 96.
    EXPECT_EQ(branch.total_length(), 96u);
    auto sum = branch_checksum(bpage, PageNumber{0, 9, 0}, 8);
    ASSERT_TRUE(sum);
    // The checksum covers the used length only, not the whole 256-byte buffer.
    EXPECT_EQ(*sum, xxh3_128_with_seed(bpage.data(), 96, 0));
}

// With key width 0 and the Unit order every key is equal to every other.
TEST(LeafSearch, UnitKeysMatchAtTheFirstProbe) {
    Entries one = {{{}, u64_key(7)}};
    // Key width 0 and value width 8.
    auto page = build_leaf(one, 0, 8, 64);
    LeafReader leaf(page, 0, 8);
    auto p = leaf.locate({}, KeyOrder::Unit);
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->found);
    EXPECT_EQ(p->index, 0u);

    // Three empty keys over four children.
    BranchBuilder bb(4, 0);
    for (uint32_t i = 0; i < 4; ++i) {
        bb.push_child(PageNumber{0, i, 0}, i);
    }
    for (int i = 0; i < 3; ++i) {
        bb.push_key({});
    }
    std::vector<uint8_t> bpage(256, 0);
    bb.write(bpage, 0, 3);
    auto c = BranchReader(bpage, 0).child_for_key({}, KeyOrder::Unit);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->index, 1u);  // the middle, num_keys / 2
}

TEST(BranchLayout, VariableKeys) {
    BranchBuilder bb(4, std::nullopt);
    std::string keys[] = {"aaaaa", "bbbbb", "ccccc"};
    for (uint32_t i = 0; i < 4; ++i) {
        bb.push_child(PageNumber{1, i, 2}, 100 + i);
    }
    for (auto& k : keys) {
        bb.push_key(S(k));
    }
    // 15 key bytes + 28 * 3 (checksum, page number, end offset per key) + 32 for the header and
    // the extra child = 131.
    EXPECT_EQ(bb.required_bytes(), 131u);
    std::vector<uint8_t> page(131, 0xEE);
    bb.write(page, 0, 3);
    // The key end offsets follow the 32 + 24 * 3 = 104 bytes of header, checksums and page
    // numbers; keys start at 116.
    EXPECT_EQ(load_le32(&page[104]), 121u);
    EXPECT_EQ(load_le32(&page[108]), 126u);
    EXPECT_EQ(load_le32(&page[112]), 131u);
    EXPECT_EQ(std::string(page.begin() + 116, page.begin() + 121), "aaaaa");
    BranchReader branch(page, std::nullopt);
    EXPECT_EQ(branch.num_keys(), 3u);
    EXPECT_EQ(as_text(*branch.key(2)), "ccccc");
    EXPECT_EQ(branch.child_page(3), (PageNumber{1, 3, 2}));
    EXPECT_EQ(page[1], 0xEE);
    EXPECT_EQ(page[4], 0xEE);  // reserved bytes untouched
}

// Each step patches the same page so that exactly one more check of the checksum functions trips.
TEST(Checksums, CorruptedPagesNameTheirPage) {
    const PageNumber at{0, 5, 0};
    std::vector<uint8_t> page(64, 0);
    // A zero-filled page with the leaf type and a count of zero.
    page[0] = LEAF;
    auto r = leaf_checksum(page, at, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "DB corrupted: Leaf page r0.5/0 corrupted. Number of pairs is zero");

    // 20 variable entries need offset tables past the 64-byte page.
    store_le16(&page[2], 20);
    r = leaf_checksum(page, at, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().corruption_message(),
              "Leaf page r0.5/0 corrupted. Couldn't find offset for pair 19");

    store_le16(&page[2], 1);
    // One pair: key end 10, then a value end one byte past the page.
    store_le32(&page[4], 10);
    store_le32(&page[8], 65);
    r = leaf_checksum(page, at, std::nullopt, std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().corruption_message(),
              "Leaf page r0.5/0 corrupted. Last offset 65 beyond end of data 64");

    // An end exactly at the page size is accepted and the whole page is hashed.
    store_le32(&page[8], 64);
    r = leaf_checksum(page, at, std::nullopt, std::nullopt);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, xxh3_128_with_seed(page.data(), 64, 0));

    std::vector<uint8_t> branch(64, 0);
    branch[0] = BRANCH;
    auto b = branch_checksum(branch, PageNumber{2, 7, 1}, std::nullopt);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().corruption_message(),
              "Branch page r2.7/1 corrupted. Number of keys is zero");
    store_le16(&branch[2], 2);  // offset of key 1 at 84, past the page
    b = branch_checksum(branch, PageNumber{2, 7, 1}, std::nullopt);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().corruption_message(),
              "Branch page r2.7/1 corrupted. Can't find offset for key 1");
    // 32 + 24 bytes before the key section plus one 8-byte key ends at 64; with 9-byte keys it
    // ends at 65.
    store_le16(&branch[2], 1);  // fixed 8-byte keys: used length 64
    b = branch_checksum(branch, PageNumber{2, 7, 1}, 8);
    EXPECT_TRUE(b);
    b = branch_checksum(branch, PageNumber{2, 7, 1}, 9);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().corruption_message(),
              "Branch page r2.7/1 corrupted. Last offset 65 beyond end of data 64");
}

TEST(Readers, DamagedOffsetsGiveNoneInsteadOfReadingOutside) {
    // A leaf whose offsets point past the page, backwards, and huge counts.
    std::vector<uint8_t> page(48, 0);
    page[0] = LEAF;
    store_le16(&page[2], 2);
    store_le32(&page[4], 40);   // key end 0
    store_le32(&page[8], 30);   // key end 1 < key end 0
    store_le32(&page[12], 41);  // value end 0
    store_le32(&page[16], 4000);
    LeafReader leaf(page, std::nullopt, std::nullopt);
    // Entry 0 spans keys 20..40 and values 30..41 (value start is the last key end); both lie
    // inside the page, so it reads even though the ranges overlap.
    EXPECT_TRUE(leaf.entry(0).has_value());
    // Key 1 would run from 40 back to 30.
    EXPECT_FALSE(leaf.entry(1).has_value());
    // Value 1 runs from 41 to 4000, past the 48-byte page.
    EXPECT_FALSE(leaf.value_range(1).has_value());
    EXPECT_FALSE(leaf.locate(S("zzz"), KeyOrder::Bytes).has_value());

    // With 0xFFFF fixed 8/8 pairs the value section would start at 4 + 8 * 65535, far past the
    // page.
    store_le16(&page[2], 0xFFFF);
    LeafReader huge(page, 8, 8);
    EXPECT_FALSE(huge.entry(0).has_value());
    EXPECT_FALSE(huge.locate(u64_key(1), KeyOrder::U64).has_value());

    std::vector<uint8_t> branch(40, 0);
    branch[0] = BRANCH;
    // A count of 0xFFFF puts child page 0 at 8 + 16 * 65536, past the 40-byte buffer.
    store_le16(&branch[2], 0xFFFF);
    BranchReader br(branch, 8);
    EXPECT_FALSE(br.child_page(0).has_value());
    EXPECT_FALSE(br.child_for_key(u64_key(1), KeyOrder::U64).has_value());
    EXPECT_FALSE(br.key(0).has_value());
}

TEST(LeafBuilder, SplitPoints) {
    struct Case {
        std::vector<size_t> sizes;
        size_t first;
    };
    // Keys are empty, so only value sizes count: {10,10,10} has 30 bytes, one entry gives 10 and
    // two give 20, reaching half, hence 2; {1,1,1,100} would need all four and is capped at n - 1
    // = 3; {5,500} likewise at 1.
    const Case cases[] = {
        {{10, 10, 10, 10}, 2}, {{10, 10, 10}, 2}, {{10, 10, 10, 10, 10}, 3},
        {{100, 1, 1, 1}, 1},   {{1, 1, 1, 100}, 3}, {{5, 500}, 1},
    };
    std::vector<std::vector<uint8_t>> storage;
    for (const auto& c : cases) {
        LeafBuilder b(c.sizes.size(), std::nullopt, std::nullopt);
        storage.clear();
        // Reserved up front so the vector does not reallocate after the builder has borrowed its
        // elements.
        storage.reserve(c.sizes.size());
        for (size_t s : c.sizes) {
            storage.emplace_back(s, 1);
        }
        for (auto& v : storage) {
            b.push({}, B(v));
        }
        EXPECT_EQ(b.split_point(), c.first);
    }
    LeafBuilder single(1, std::nullopt, std::nullopt);
    std::vector<uint8_t> big(10000, 1);
    single.push(S("k"), B(big));
    // One entry cannot be split, however far it overflows the page.
    EXPECT_FALSE(single.should_split(4096));
}

TEST(BranchBuilder, SplitKeysAndRefusals) {
    // The separator is K / 2: 3 keys give 1, 5 give 2, 6 give 3.
    for (auto [keys, sep] : {std::pair{3, 1}, {4, 2}, {5, 2}, {6, 3}}) {
        BranchBuilder b(keys + 1, 8);
        std::vector<std::vector<uint8_t>> ks;
        for (int i = 0; i < keys; ++i) {
            ks.push_back(u64_key(i));
        }
        for (int i = 0; i <= keys; ++i) {
            b.push_child(PageNumber{0, uint32_t(i), 0}, 0);
        }
        for (auto& k : ks) {
            b.push_key(B(k));
        }
        EXPECT_EQ(b.split_key_index(), size_t(sep));
    }
    BranchBuilder two(3, 8);
    auto k = u64_key(1);
    for (int i = 0; i < 3; ++i) {
        two.push_child(PageNumber{}, 0);
    }
    two.push_key(B(k));
    two.push_key(B(k));
    // Two keys leave no separator with a key on both sides, so asking for one is a fatal
    // assertion.
    EXPECT_THROW(two.split_key_index(), selvras::Panic);
    EXPECT_FALSE(two.should_split(16));  // two keys: never split
    BranchBuilder one(1, 8);
    one.push_child(PageNumber{0, 4, 0}, 44);
    ASSERT_TRUE(one.to_single_child());
    EXPECT_EQ(one.to_single_child()->page, (PageNumber{0, 4, 0}));
}

// Two separators of 2 GiB (the key limit is 3 GiB) make a branch of 4 GiB,
// which its 32-bit end offsets cannot describe: the build is refused with
// "value too large" before anything is allocated or read.
TEST(BranchBuilder, APageOf4GiBOrMoreIsRefused) {
    const size_t two_gib = size_t{1} << 31;
    // Spans over reserved address space: nothing is read from them.
    void* area = ::mmap(nullptr, two_gib, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(area, MAP_FAILED);
    const Bytes big(static_cast<const uint8_t*>(area), two_gib);
    BranchBuilder b(3, std::nullopt);
    b.push_child(PageNumber{0, 1, 0}, 0);
    b.push_key(big);
    b.push_child(PageNumber{0, 2, 0}, 0);
    // 2^31 + (2^31 - 88) key bytes + 28 * 2 + 32 = 2^32 exactly.
    b.push_key(big.first(two_gib - 88));
    b.push_child(PageNumber{0, 3, 0}, 0);
    EXPECT_FALSE(b.should_split(4096));  // two keys: never split
    const size_t bytes = b.required_bytes_of(0, 2);
    EXPECT_EQ(bytes, size_t{1} << 32);
    auto refused = check_page_length(bytes);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "The value (length=4294967296) being inserted exceeds the maximum of 3GiB");
    // One byte less fits in a 32-bit end offset.
    EXPECT_TRUE(check_page_length(bytes - 1));
    ::munmap(area, two_gib);
}

// ---------------------------------------------------------------------------
// In-place edits against fresh builds

struct WidthKind {
    const char* name;
    Width kw;
    Width vw;
};

// Includes width 0 (empty keys or values without offset tables) and odd widths 5 and 33, so
// offsets are not always multiples of 4 or 8.
const WidthKind kWidthKinds[] = {
    {"var/var", std::nullopt, std::nullopt}, {"fixed16/var", 16, std::nullopt},
    {"var/fixed33", std::nullopt, 33},       {"fixed8/fixed8", 8, 8},
    {"fixed5/var", 5, std::nullopt},         {"fixed0/fixed8", 0, 8},
    {"var/fixed0", std::nullopt, 0},
};

std::vector<uint8_t> random_bytes(std::mt19937_64& rng, Width w, size_t max_len) {
    // A fixed width always gives exactly that many bytes; variable lengths include 0.
    size_t len = w ? *w : rng() % (max_len + 1);
    std::vector<uint8_t> v(len);
    for (auto& b : v) {
        b = static_cast<uint8_t>(rng());
    }
    return v;
}

void expect_used_part_equal(const std::vector<uint8_t>& edited, const Entries& entries, Width kw,
                            Width vw, const std::string& what) {
    // The fresh build uses the same buffer size and takes its fill from the edited page's reserved
    // byte, which builders leave alone, so byte 1 matches too.
    auto fresh = build_leaf(entries, kw, vw, edited.size(), edited[1]);
    auto total = LeafReader(fresh, kw, vw).total_length();
    ASSERT_TRUE(total) << what;
    // Only the used prefix is compared: bytes past it may hold whatever earlier edits left behind.
    ASSERT_EQ(LeafReader(edited, kw, vw).total_length(), total) << what;
    ASSERT_TRUE(std::equal(fresh.begin(), fresh.begin() + *total, edited.begin())) << what;
}

TEST(LeafEditor, EditedPagesEqualFreshBuilds) {
    // A fixed seed makes any failure repeatable from the message `what`.
    std::mt19937_64 rng(5);
    for (const auto& kind : kWidthKinds) {
        for (int round = 0; round < 40; ++round) {
            // Entries kept in a vector in page order; the editor does not
            // need keys sorted, so random keys of any width serve.
            Entries entries;
            const size_t start = 1 + rng() % 12;
            for (size_t i = 0; i < start; ++i) {
                entries.push_back({random_bytes(rng, kind.kw, 20), random_bytes(rng, kind.vw, 40)});
            }
            // 1024 bytes leave room for some inserts; once the page is full, inserts and growing
            // overwrites are skipped by `has_room_for`.
            auto page = build_leaf(entries, kind.kw, kind.vw, 1024, 0x5A);
            for (int step = 0; step < 60; ++step) {
                const int op = rng() % 3;
                const std::string what = std::string(kind.name) + " round " +
                                         std::to_string(round) + " step " + std::to_string(step) +
                                         " op " + std::to_string(op);
                if (op == 0) {
                    // Any index from 0 to size inclusive, so appends at the end are tested too.
                    size_t i = rng() % (entries.size() + 1);
                    auto k = random_bytes(rng, kind.kw, 20);
                    auto v = random_bytes(rng, kind.vw, 40);
                    if (!LeafEditor::has_room_for(page, false, i, false, kind.kw, kind.vw,
                                                  k.size(), v.size())) {
                        continue;
                    }
                    LeafEditor(page, kind.kw, kind.vw).insert(i, false, B(k), B(v));
                    entries.insert(entries.begin() + i, {k, v});
                } else if (op == 1) {
                    // Removing a leaf's only entry is a fatal assertion, so at least one entry is
                    // always kept.
                    if (entries.size() < 2) {
                        continue;
                    }
                    size_t i = rng() % entries.size();
                    LeafEditor(page, kind.kw, kind.vw).remove(i);
                    entries.erase(entries.begin() + i);
                } else {
                    size_t i = rng() % entries.size();
                    auto v = random_bytes(rng, kind.vw, 40);
                    // An overwrite keeps the entry's key, so the room check is given its current
                    // key length.
                    if (!LeafEditor::has_room_for(page, false, i, true, kind.kw, kind.vw,
                                                  entries[i].first.size(), v.size())) {
                        continue;
                    }
                    LeafEditor(page, kind.kw, kind.vw)
                        .insert(i, true, B(entries[i].first), B(v));
                    entries[i].second = v;
                }
                expect_used_part_equal(page, entries, kind.kw, kind.vw, what);
                // An ASSERT inside the helper only returns from the helper; this stops the test at
                // the first failing step.
                if (HasFatalFailure()) {
                    return;
                }
            }
        }
    }
}

TEST(LeafEditor, InsertThenRemoveRestoresThePage) {
    // Variable keys and values; the new entry is appended at index 3.
    Entries e = {{{1}, {1, 1}}, {{2}, {2, 2}}, {{4}, {4, 4}}};
    auto page = build_leaf(e, std::nullopt, std::nullopt, 128);
    auto before = page;
    const size_t total = *LeafReader(page, std::nullopt, std::nullopt).total_length();
    std::vector<uint8_t> k{3}, v{3, 3, 3};
    LeafEditor(page, std::nullopt, std::nullopt).insert(3, false, B(k), B(v));
    LeafReader after(page, std::nullopt, std::nullopt);
    for (size_t i = 0; i < 3; ++i) {
        // Appended at the end: old key ends grow by 8, value ends by 8 + 1.
        EXPECT_EQ(*after.key_end(i), *LeafReader(before, std::nullopt, std::nullopt).key_end(i) + 8);
        EXPECT_EQ(*after.value_end(i),
                  *LeafReader(before, std::nullopt, std::nullopt).value_end(i) + 9);
    }
    LeafEditor(page, std::nullopt, std::nullopt).remove(3);
    // Removing the appended entry brings back the original used bytes exactly, offset tables
    // included.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + total, page.begin()));
}

TEST(LeafEditor, RefusalsAndRoom) {
    Entries e = {{{1}, {1}}};
    auto page = build_leaf(e, std::nullopt, std::nullopt, 64);
    // The leaf would become empty; every leaf keeps at least one entry.
    EXPECT_THROW(LeafEditor(page, std::nullopt, std::nullopt).remove(0), selvras::Panic);
    // Index past the last entry.
    EXPECT_THROW(LeafEditor(page, std::nullopt, std::nullopt).remove(1), selvras::Panic);
    std::vector<uint8_t> branch(64, 0);
    branch[0] = BRANCH;
    // The editor checks the page type when it is constructed.
    EXPECT_THROW(LeafEditor(branch, std::nullopt, std::nullopt), selvras::Panic);

    // A multi-page leaf takes new entries in place only at its end.
    Entries three = {{u64_key(1), {1}}, {u64_key(2), {2}}, {u64_key(3), {3}}};
    // An 8192-byte page built with three entries has plenty of free space, yet inserts before the
    // end are refused.
    auto big = build_leaf(three, 8, std::nullopt, 8192);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(LeafEditor::has_room_for(big, true, i, false, 8, std::nullopt, 8, 1));
    }
    EXPECT_TRUE(LeafEditor::has_room_for(big, true, 3, false, 8, std::nullopt, 8, 1));
    // The value alone is larger than the page.
    EXPECT_FALSE(LeafEditor::has_room_for(big, true, 3, false, 8, std::nullopt, 8, 9000));
    // A shrinking overwrite always fits, even in a full page.
    auto full = build_leaf(three, 8, std::nullopt, 0);
    // A value of 1 byte replaced by 0 bytes frees space; one of 2 bytes needs a byte the full page
    // lacks.
    EXPECT_TRUE(LeafEditor::has_room_for(full, false, 1, true, 8, std::nullopt, 8, 0));
    EXPECT_FALSE(LeafEditor::has_room_for(full, false, 1, true, 8, std::nullopt, 8, 2));
    std::vector<uint8_t> v2{9, 9};
    // Editing without room is a fatal assertion, not a refusal.
    EXPECT_THROW(LeafEditor(full, 8, std::nullopt).insert(1, true, B(three[1].first), B(v2)),
                 selvras::Panic);
}

TEST(BranchEditor, WritesOneChildSlot) {
    BranchBuilder bb(3, std::nullopt);
    for (uint32_t i = 0; i < 3; ++i) {
        bb.push_child(PageNumber{0, i, 0}, i);
    }
    bb.push_key(S("m"));
    bb.push_key(S("t"));
    std::vector<uint8_t> page(200, 0);
    bb.write(page, 0, 2);
    auto before = page;
    // Child 1 gets a page number and the deferred checksum, as after rewriting a child in the
    // running transaction.
    BranchEditor(page).write_child_page(1, PageNumber{3, 4, 5}, DEFERRED_CHECKSUM);
    BranchReader r(page, std::nullopt);
    EXPECT_EQ(r.child_page(1), (PageNumber{3, 4, 5}));
    EXPECT_EQ(r.child_checksum(1), DEFERRED_CHECKSUM);
    size_t changed = 0;
    for (size_t i = 0; i < page.size(); ++i) {
        changed += page[i] != before[i];
    }
    // At most the 16-byte checksum and the 8-byte page number of the slot change; keys and offsets
    // stay as they were.
    EXPECT_LE(changed, 24u);
    EXPECT_EQ(as_text(*r.key(1)), "t");
}

}  // namespace
}  // namespace tulm
