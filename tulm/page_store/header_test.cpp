/*
 * Checks the byte-exact encoding of the database header and its commit slots, their round trips
 * through `from_bytes`, and how damaged input is reported. Further tests cover how the god-byte
 * bits, presence bytes, checksums and versions are read, how `pick_primary_slot` decides across
 * flag and transaction-id combinations, and which damaged layout fields `check_layout_fields`
 * rejects. Each test starts from `sample_header` and changes one thing.
 */
#include "tulm/page_store/header.hpp"

#include <gtest/gtest.h>

#include "tulm/base/endian.hpp"

namespace tulm {
namespace {

DatabaseHeader sample_header() {
    // One full region of 1048576 data pages with 130 header pages plus a 10-page trailing region,
    // all with 4096-byte pages; 130 is the header size that `check_layout_fields` expects for this
    // geometry.
    DatabaseLayout layout(RegionLayout(1048576, 130, 4096), 1, RegionLayout(10, 130, 4096));
    DatabaseHeader h(layout, PageNumber{0, 3, 1});
    // The two checksum halves differ in their low bytes (0x18 and 0x08), so the test below can see
    // that the low half is stored first.
    h.slots[0].user_root = TreeRoot{PageNumber{1, 5, 2}, (u128{0x0102030405060708} << 64) | 0x1112131415161718, 42};
    h.slots[0].transaction_id = TransactionId(7);
    // Slot 1 holds only a freed root, so the two slots differ in which presence byte is set.
    h.slots[1].freed_root = TreeRoot{PageNumber{0, 9, 0}, 99, 3};
    h.slots[1].transaction_id = TransactionId(8);
    return h;
}

std::pair<DatabaseHeader, HeaderRepairInfo> parse(const std::array<uint8_t, DB_HEADER_SIZE>& bytes) {
    auto r = DatabaseHeader::from_bytes(bytes);
    // The error text is printed on failure; dereferencing `r` afterwards assumes success.
    EXPECT_TRUE(r) << (r ? "" : r.error().to_string());
    return *r;
}

TEST(Header, ByteLayout) {
    DatabaseHeader h = sample_header();
    h.recovery_required = true;
    auto b = h.to_bytes(true);
    EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "tulm");
    EXPECT_EQ(b[4], 0x1A);
    EXPECT_EQ(b[8], 0x0A);
    EXPECT_EQ(b[9], 0x06);  // primary 0, recovery required, two-phase
    EXPECT_EQ(load_le32(&b[12]), 4096u);
    EXPECT_EQ(load_le32(&b[16]), 130u);
    EXPECT_EQ(load_le32(&b[20]), 1048576u);
    EXPECT_EQ(load_le32(&b[24]), 1u);
    EXPECT_EQ(load_le32(&b[28]), 10u);
    EXPECT_EQ(load_le64(&b[32]), (PageNumber{0, 3, 1}.to_u64()));
    // Bytes 40..63, between the region tracker and slot 0, must be zero.
    for (size_t i = 40; i < 64; ++i) EXPECT_EQ(b[i], 0) << i;

    // Slot 0 at 64: version, presence bytes, user root, transaction id, checksum.
    const uint8_t* s0 = &b[64];
    EXPECT_EQ(s0[0], 2);
    EXPECT_EQ(s0[1], 1);
    EXPECT_EQ(s0[2], 0);
    EXPECT_EQ(s0[3], 0);
    // The expected encoding of `PageNumber{1, 5, 2}` produced by `to_u64`, compared byte for byte
    // at offset 8 of the slot.
    const std::array<uint8_t, 8> page{0x05, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x10};
    EXPECT_TRUE(std::equal(page.begin(), page.end(), s0 + 8));
    // Offset 16 of the slot is the checksum's lowest byte (0x18), and offset 24 is the lowest byte
    // of the high half (0x08).
    EXPECT_EQ(s0[16], 0x18);  // checksum low half first
    EXPECT_EQ(s0[24], 0x08);
    EXPECT_EQ(load_le64(s0 + 32), 42u);
    // The absent system and freed roots leave bytes 40..103 zero.
    for (size_t i = 40; i < 104; ++i) EXPECT_EQ(s0[i], 0) << i;
    EXPECT_EQ(load_le64(s0 + 104), 7u);
    // The slot checksum is XXH3-128 with seed 0 over the first 112 bytes of the slot.
    EXPECT_EQ(load_le128(s0 + 112), xxh3_128_with_seed(s0, 112, 0));
    EXPECT_EQ(b[192 + 3], 1);  // slot 1: freed root present

    auto [back, info] = parse(b);
    // The round trip must restore every field, including `recovery_required`.
    EXPECT_EQ(back, h);
    EXPECT_FALSE(info.invalid_magic_number || info.primary_corrupted || info.secondary_corrupted);
}

TEST(Header, WithoutMagic) {
    DatabaseHeader h = sample_header();
    auto b = h.to_bytes(false);
    for (size_t i = 0; i < 9; ++i) EXPECT_EQ(b[i], 0);
    auto [back, info] = parse(b);
    EXPECT_TRUE(info.invalid_magic_number);
    EXPECT_EQ(back, h);
}

TEST(Header, GodByteBits) {
    auto b = sample_header().to_bytes(true);
    // 0x05 | 0xF8 is 0xFD: bits 0 and 2 are set and bit 1 is clear.
    b[9] = 0x05 | 0xF8;  // primary 1, two-phase, junk in bits 3-7
    auto [h, info] = parse(b);
    EXPECT_EQ(h.primary_slot, 1);
    EXPECT_FALSE(h.recovery_required);
    EXPECT_TRUE(h.two_phase_commit);
    // On rewrite only the three known bits survive, so the junk bits are gone.
    EXPECT_EQ(h.to_bytes(true)[9], 0x05);
}

TEST(CommitSlot, EmptySlotAndPresenceBytes) {
    CommitSlot empty;
    auto b = empty.to_bytes();
    // Starts at 1 because byte 0 holds the version, which is non-zero even for an empty slot.
    for (size_t i = 1; i < 104; ++i) EXPECT_EQ(b[i], 0) << i;
    auto [back, corrupted] = *CommitSlot::from_bytes(b);
    EXPECT_FALSE(corrupted);
    EXPECT_FALSE(back.user_root || back.system_root || back.freed_root);

    CommitSlot with_root;
    with_root.system_root = TreeRoot{PageNumber{0, 1, 0}, 5, 6};
    auto bytes = with_root.to_bytes();
    // Changing 1 to 2 keeps the root present but breaks the checksum, which shows the root is
    // decoded despite the mismatch.
    bytes[2] = 2;  // any non-zero presence byte reads as present
    auto [again, bad] = *CommitSlot::from_bytes(bytes);
    EXPECT_TRUE(bad);  // the checksum covers the presence byte
    EXPECT_EQ(again.system_root, with_root.system_root);
}

TEST(CommitSlot, EveryFlippedBitMarksTheSlotCorrupted) {
    CommitSlot slot;
    slot.user_root = TreeRoot{PageNumber{2, 7, 1}, 1234, 5};
    slot.transaction_id = TransactionId(99);
    const auto good = slot.to_bytes();
    // Byte 0 is skipped because a flipped version bit produces a version error, not a corrupted
    // flag.
    for (size_t byte = 1; byte < CommitSlot::SIZE; ++byte) {
        for (int bit = 0; bit < 8; ++bit) {
            auto b = good;
            b[byte] ^= static_cast<uint8_t>(1 << bit);
            auto r = CommitSlot::from_bytes(b);
            ASSERT_TRUE(r);
            EXPECT_TRUE(r->second) << byte << "." << bit;
        }
    }
}

TEST(CommitSlot, VersionBytes) {
    auto b = CommitSlot{}.to_bytes();
    b[0] = 3;
    auto three = CommitSlot::from_bytes(b);
    ASSERT_FALSE(three);
    // The message names `FILE_FORMAT_VERSION`, which is 2, as the upper bound.
    EXPECT_EQ(three.error().to_string(), "DB corrupted: Expected file format version <= 2, found 3");
    b[0] = 1;
    auto one = CommitSlot::from_bytes(b);
    ASSERT_FALSE(one);
    EXPECT_EQ(one.error(), DatabaseError::upgrade_required(1));

    // Either slot's version fails the whole header.
    auto h = sample_header().to_bytes(true);
    // Byte 192 is slot 1's version byte; slot 0 is still valid, yet the whole header fails.
    h[192] = 1;
    auto parsed = DatabaseHeader::from_bytes(h);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error().kind(), DatabaseError::Kind::UpgradeRequired);
}

TEST(Header, PickPrimarySlot) {
    struct Case {
        const char* what;
        bool two_phase;
        bool primary_corrupted;
        bool secondary_corrupted;
        uint64_t secondary_id;  // the primary has id 7
        std::optional<bool> kept;
        const char* error;
    };
    // The primary is slot 0 with id 7 in every case; `kept` false means slot 1 must become
    // primary.
    const Case cases[] = {
        {"secondary newer", false, false, false, 8, false, nullptr},
        {"secondary equal", false, false, false, 7, true, nullptr},
        {"secondary older", false, false, false, 6, true, nullptr},
        {"secondary corrupted and newer", false, false, true, 9, true, nullptr},
        {"primary corrupted", false, true, false, 6, false, nullptr},
        {"both corrupted", false, true, true, 8, std::nullopt, "DB corrupted: Both commit slots are corrupted"},
        {"two-phase keeps the primary", true, false, false, 8, true, nullptr},
        {"two-phase with a corrupted primary", true, true, false, 8, std::nullopt,
         "DB corrupted: Primary is corrupted despite 2-phase commit"},
    };
    for (const Case& c : cases) {
        DatabaseHeader h = sample_header();
        h.two_phase_commit = c.two_phase;
        h.slots[0].transaction_id = TransactionId(7);
        h.slots[1].transaction_id = TransactionId(c.secondary_id);
        HeaderRepairInfo info{false, c.primary_corrupted, c.secondary_corrupted};
        auto r = h.pick_primary_slot(info);
        if (c.error) {
            ASSERT_FALSE(r) << c.what;
            EXPECT_EQ(r.error().to_string(), c.error) << c.what;
        } else {
            ASSERT_TRUE(r) << c.what;
            EXPECT_EQ(*r, *c.kept) << c.what;
            // `sample_header` starts with primary slot 0, so a swap leaves it at 1.
            EXPECT_EQ(h.primary_slot, *c.kept ? 0 : 1) << c.what;
        }
    }
}

TEST(Header, LayoutFields) {
    DatabaseHeader h = sample_header();
    DatabaseLayout layout = h.layout();
    EXPECT_EQ(layout.num_full_regions(), 1u);
    EXPECT_EQ(layout.trailing_region_layout()->num_pages(), 10u);
    // With a zero trailing count, `layout` builds no trailing region.
    h.trailing_region_data_pages = 0;
    EXPECT_FALSE(h.layout().trailing_region_layout());
    EXPECT_TRUE(h.check_layout_fields());

    // Damaged layout fields are refused before any layout is built.
    auto damaged = [](auto change) {
        DatabaseHeader d = sample_header();
        change(d);
        return d.check_layout_fields();
    };
    EXPECT_FALSE(damaged([](DatabaseHeader& d) { d.page_size = 1000; }));
    EXPECT_FALSE(damaged([](DatabaseHeader& d) { d.page_size = 256; }));
    EXPECT_FALSE(damaged([](DatabaseHeader& d) { d.region_max_data_pages = 0; }));
    EXPECT_FALSE(damaged([](DatabaseHeader& d) { d.region_header_pages = 0; }));
    // 129 is one page short of the 130 that `RegionHeader::header_pages` gives for this geometry.
    EXPECT_FALSE(damaged([](DatabaseHeader& d) { d.region_header_pages = 129; }));
    // A trailing region as large as a full one (1048576 pages) is refused.
    EXPECT_FALSE(damaged([](DatabaseHeader& d) { d.trailing_region_data_pages = 1048576; }));
    EXPECT_FALSE(damaged([](DatabaseHeader& d) {
        d.num_full_regions = 0;
        d.trailing_region_data_pages = 0;
    }));
    // 0xFFFFFFFF full regions plus the trailing one make 2^32 regions of about 4.3 GB each, far
    // beyond the 2^63-byte bound.
    EXPECT_FALSE(damaged([](DatabaseHeader& d) { d.num_full_regions = 0xFFFFFFFF; }));
}

}  // namespace
}  // namespace tulm
