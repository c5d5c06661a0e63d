/*
 * Tests the byte forms, orders and checks of the key and type helpers against literal byte
 * vectors. Round-trip tests pair each `TypeName` with its exact bytes. Order tests compare every
 * pair in an ascending list against the index order, which checks less, equal and greater at once.
 * Damaged forms are checked both for refusal by `from_bytes` and for a comparison that still
 * returns an answer.
 */
#include "tulm/types.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "tulm/base/keys.hpp"

namespace tulm {
namespace {

// Turns a list of int byte values into a byte vector, narrowing each value to uint8_t.
std::vector<uint8_t> hex(std::initializer_list<int> bytes) {
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

TEST(TypeName, ByteFormsRoundTrip) {
    struct Case {
        TypeName name;
        std::vector<uint8_t> bytes;
    };
    // Each case checks both directions: `to_bytes` must give exactly these bytes, and `from_bytes`
    // on them must give back an equal name.
    const Case cases[] = {
        {TypeName::user_defined("Tag"), hex({0x02, 0x54, 0x61, 0x67})},
        {TypeName::internal("()"), hex({0x01, 0x28, 0x29})},
        {TypeName::internal(""), hex({0x01})},
        {TypeName::user_defined("pellix_blobs::Hash"),
         [] {
             // The expected bytes are built as classification byte 2 followed by the name's
             // characters.
             std::vector<uint8_t> v{0x02};
             std::string s = "pellix_blobs::Hash";
             v.insert(v.end(), s.begin(), s.end());
             return v;
         }()},
    };
    for (const auto& c : cases) {
        std::string b = c.name.to_bytes();
        EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), c.bytes) << c.name.name();
        auto back = TypeName::from_bytes(c.bytes);
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, c.name);
    }
    EXPECT_EQ(TypeName::internal("&str").debug_string(),
              "TypeName { classification: Internal, name: \"&str\" }");
    // Equal text, different classification: different names.
    EXPECT_NE(TypeName::internal("&str"), TypeName::user_defined("&str"));
}

TEST(TypeName, DamagedByteFormsAreRefused) {
    // Refused in turn: no bytes, the unknown classification 3, and a name byte that cannot occur
    // in UTF-8.
    EXPECT_FALSE(TypeName::from_bytes({}).has_value());
    EXPECT_FALSE(TypeName::from_bytes(hex({0x03, 0x41})).has_value());
    EXPECT_FALSE(TypeName::from_bytes(hex({0x01, 0xFF})).has_value());
}

TEST(KeyOrder, StringAndByteStringOrder) {
    // Each row sorts strictly before the next.
    const std::vector<std::vector<uint8_t>> ascending = {
        {}, {0x61}, {0x61, 0x62}, {0x62}, {0x7A}, {0xC3, 0xA9},
    };
    // The loop covers all pairs, including i == j, so one loop checks equality, both directions,
    // and consistency along the whole list.
    for (size_t i = 0; i < ascending.size(); ++i) {
        for (size_t j = 0; j < ascending.size(); ++j) {
            EXPECT_EQ(compare_keys(KeyOrder::Bytes, ascending[i], ascending[j]), i <=> j)
                << i << " vs " << j;
        }
    }
    // These are 32 bytes that differ only in the last byte: the first three 8-byte chunks are
    // equal, and the fourth decides through the byte-swapped comparison.
    std::vector<uint8_t> h1(32, 7), h2(32, 7);
    h2[31] = 8;
    EXPECT_EQ(compare_keys(KeyOrder::Bytes, h1, h2), std::strong_ordering::less);
}

TEST(KeyOrder, TextThatIsNotUtf8ComparesWithoutFailing) {
    // A damaged page may hold such keys; the order stays total and bytewise.
    auto bad = hex({0xFF, 0xFE});
    auto good = hex({0x61});
    // The comparison is still bytewise: 0x61 is below 0xFF.
    EXPECT_EQ(compare_keys(KeyOrder::Bytes, good, bad), std::strong_ordering::less);
    EXPECT_EQ(compare_keys(KeyOrder::Bytes, bad, bad), std::strong_ordering::equal);
    // Such text never enters a table.
    EXPECT_FALSE(type_accepts(std::string_view("\xFF\xFE")));
    EXPECT_TRUE(type_accepts(std::string_view("caf\xC3\xA9")));
    EXPECT_FALSE(TypeTraits<std::string_view>::from_bytes(bad).has_value());
}

TEST(KeyOrder, UnitSavepointAndFreedKeys) {
    EXPECT_EQ(compare_keys(KeyOrder::Unit, {}, {}), std::strong_ordering::equal);
    auto one = TypeTraits<SavepointId>::to_bytes(SavepointId(1));
    auto big = TypeTraits<SavepointId>::to_bytes(SavepointId(256));
    // Little-endian: 256 puts its 1 in the second byte, so a bytewise order would place it before
    // 1, which the U64 order must not do.
    EXPECT_EQ(std::vector<uint8_t>(one.begin(), one.end()), hex({1, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(big.begin(), big.end()), hex({0, 1, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(compare_keys(KeyOrder::U64, one, big), std::strong_ordering::less);

    auto a = FreedTableKey{1, 9}.to_bytes();
    auto b = FreedTableKey{2, 0}.to_bytes();
    auto c = FreedTableKey{2, 1}.to_bytes();
    // The transaction id dominates ({1, 9} < {2, 0}), and the pagination id breaks the tie ({2, 0}
    // < {2, 1}).
    EXPECT_EQ(FreedTableKey::compare(a, b), std::strong_ordering::less);
    EXPECT_EQ(FreedTableKey::compare(b, c), std::strong_ordering::less);
    EXPECT_EQ(FreedTableKey::from_bytes(c), (FreedTableKey{2, 1}));
}

TEST(AllocatorStateKey, ByteFormsAndOrder) {
    auto region1 = AllocatorStateKey::for_region(1).to_bytes();
    EXPECT_EQ(std::vector<uint8_t>(region1.begin(), region1.end()), hex({0, 1, 0, 0, 0}));
    auto tracker = AllocatorStateKey::region_tracker().to_bytes();
    auto txid = AllocatorStateKey::transaction_id().to_bytes();
    EXPECT_EQ(std::vector<uint8_t>(tracker.begin(), tracker.end()), hex({1, 0, 0, 0, 0}));
    EXPECT_EQ(std::vector<uint8_t>(txid.begin(), txid.end()), hex({2, 0, 0, 0, 0}));

    // The largest region number still sorts below the tracker key, because the tag byte is
    // compared first.
    const std::array<uint8_t, 5> ascending[] = {
        AllocatorStateKey::for_region(0).to_bytes(),
        AllocatorStateKey::for_region(0xFFFFFFFF).to_bytes(),
        tracker,
        txid,
    };
    for (size_t i = 0; i < 4; ++i) {
        for (size_t j = 0; j < 4; ++j) {
            EXPECT_EQ(AllocatorStateKey::compare(ascending[i], ascending[j]), i <=> j);
        }
        EXPECT_TRUE(AllocatorStateKey::from_bytes(ascending[i]).has_value());
    }
    EXPECT_EQ(AllocatorStateKey::from_bytes(ascending[1])->region, 0xFFFFFFFFu);
    // Damaged forms: no value, and comparing them does not fail.
    EXPECT_FALSE(AllocatorStateKey::from_bytes(hex({0, 1, 2})).has_value());
    EXPECT_FALSE(AllocatorStateKey::from_bytes(hex({7, 0, 0, 0, 0})).has_value());
    // Tag 7 is refused by `from_bytes`, yet it compares greater than tag 2 by its first byte.
    EXPECT_EQ(AllocatorStateKey::compare(hex({7, 0, 0, 0, 0}), txid),
              std::strong_ordering::greater);
    // A 2-byte region form falls back to a byte comparison and, as a prefix, sorts before the
    // 5-byte form rather than equal to it.
    EXPECT_NE(AllocatorStateKey::compare(hex({0, 1}), hex({0, 1, 0, 0, 0})),
              std::strong_ordering::equal);
}

TEST(Utf8, WellFormedness) {
    struct Case {
        std::string_view text;
        bool ok;
    };
    // The long ASCII case takes the 8-byte fast path. The truncated case after "abcdefgh" leaves
    // the fast path after one chunk and then finds only two of the three bytes its lead byte
    // needs.
    const Case cases[] = {
        {"", true},
        {"plain ascii text that is longer than eight bytes", true},
        {"\xC3\xA9", true},
        {"\xE2\x82\xAC", true},
        {"\xF0\x9F\x8E\xA7 headphones", true},
        {"\xF4\x8F\xBF\xBF", true},       // U+10FFFF
        {"\xC0\xAF", false},              // overlong
        {"\xE0\x80\xAF", false},          // overlong
        {"\xED\xA0\x80", false},          // surrogate
        {"\xF4\x90\x80\x80", false},      // above U+10FFFF
        {"\xF5\x80\x80\x80", false},
        {"\x80", false},                  // lone continuation
        {"abc\xC3", false},               // truncated
        {"abcdefgh\xE2\x82", false},      // truncated after an ASCII run
        {"\xE2\x28\xA1", false},          // bad continuation
    };
    // Prints the case text on failure so the failing case can be identified.
    for (const auto& c : cases) {
        EXPECT_EQ(is_well_formed_utf8(as_bytes(c.text)), c.ok) << testing::PrintToString(c.text);
    }
}

TEST(TypeDescriptor, EngineTypes) {
    // Each descriptor is gathered from `TypeTraits`, so these lines check width, name and
    // alignment as a table definition would record them.
    auto str = TypeDescriptor::of<std::string_view>();
    EXPECT_FALSE(str.fixed_width.has_value());
    EXPECT_EQ(str.type_name, TypeName::internal("&str"));
    EXPECT_EQ(TypeDescriptor::of<Bytes>().type_name, TypeName::internal("&[u8]"));
    EXPECT_EQ(TypeDescriptor::of<Unit>().fixed_width, 0u);
    EXPECT_EQ(TypeDescriptor::of<Unit>().type_name, TypeName::internal("()"));
    EXPECT_EQ(TypeDescriptor::of<SavepointId>().fixed_width, 8u);
    EXPECT_EQ(TypeDescriptor::of<SavepointId>().type_name,
              TypeName::internal("tulm::SavepointId"));
    EXPECT_EQ(TypeDescriptor::of<AllocatorStateKey>().fixed_width, 5u);
    EXPECT_EQ(TypeDescriptor::of<AllocatorStateKey>().type_name,
              TypeName::internal("tulm::AllocatorStateKey"));
    EXPECT_EQ(TypeDescriptor::of<AllocatorStateKey>().alignment, 1u);
}

}  // namespace
}  // namespace tulm
