/*
 * Tests decoding of stored savepoints. A helper builds the stored bytes by hand with id 31,
 * transaction 77, an optional user root and freed root, and region states of one shared length.
 * The cases check a full decode, check that each kind of damaged input is refused as corruption,
 * and check that only an ephemeral Savepoint gives its tracker registration back.
 */
#include "tulm/savepoint.hpp"

#include <gtest/gtest.h>

#include "tulm/base/endian.hpp"
#include "tulm/transaction_tracker.hpp"

namespace tulm {
namespace {

// Stored form: version, id, transaction id, three flagged roots, region
// count, state length, states.
std::vector<uint8_t> serialized(std::optional<TreeRoot> user, std::optional<TreeRoot> freed,
                                const std::vector<std::vector<uint8_t>>& states) {
    // The format stores one length for all states, so the first state's length stands for every
    // state.
    const size_t each = states.empty() ? 0 : states[0].size();
    std::vector<uint8_t> out(124 + states.size() * each, 0);
    out[0] = 2;
    store_le64(&out[1], 31);
    store_le64(&out[9], 77);
    if (user) {
        // The user root's flag is at 17 and the freed root's at 83; the system root's flag at 50
        // stays 0, so it decodes as absent.
        out[17] = 1;
        user->write_to(&out[18]);
    }
    if (freed) {
        out[83] = 1;
        freed->write_to(&out[84]);
    }
    store_le32(&out[116], static_cast<uint32_t>(states.size()));
    store_le32(&out[120], static_cast<uint32_t>(each));
    for (size_t i = 0; i < states.size(); ++i) std::copy(states[i].begin(), states[i].end(), out.begin() + 124 + i * each);
    return out;
}

TEST(Savepoint, Decodes) {
    auto tracker = std::make_shared<TransactionTracker>(TransactionId(0));
    const TreeRoot user{PageNumber{0, 4, 1}, 99, 12};
    const TreeRoot freed{PageNumber{1, 2, 0}, 5, 1};
    // Two 3-byte states give 124 + 2 × 3 = 130 bytes.
    auto bytes = serialized(user, freed, {{1, 2, 3}, {4, 5, 6}});
    auto s = SerializedSavepoint::to_savepoint(bytes, tracker);
    ASSERT_TRUE(s) << s.error().to_string();
    EXPECT_EQ(s->id(), SavepointId(31));
    EXPECT_EQ(s->transaction_id(), TransactionId(77));
    EXPECT_EQ(s->user_root(), user);
    EXPECT_FALSE(s->system_root());
    EXPECT_EQ(s->freed_root(), freed);
    EXPECT_EQ(s->regional_allocators(), (std::vector<std::vector<uint8_t>>{{1, 2, 3}, {4, 5, 6}}));
    EXPECT_FALSE(s->ephemeral());
}

TEST(Savepoint, DamagedBytesAreCorruption) {
    auto tracker = std::make_shared<TransactionTracker>(TransactionId(0));
    const auto empty = serialized(std::nullopt, std::nullopt, {});
    ASSERT_EQ(empty.size(), 124u);
    EXPECT_TRUE(SerializedSavepoint::to_savepoint(empty, tracker));
    // One byte more or less than 124 breaks the length check when there are no states.
    auto longer = empty;
    longer.push_back(0);
    const std::vector<uint8_t> shorter(empty.begin(), empty.end() - 1);
    auto version = empty;
    version[0] = 3;
    auto flag = empty;
    // Byte 50 is the system root's flag, and 2 is neither absent nor present.
    flag[50] = 2;
    auto huge = serialized(std::nullopt, std::nullopt, {{1}});
    // 0xFFFFFFFF regions of 1 byte would need far more bytes than the 125 present.
    store_le32(&huge[116], 0xFFFFFFFF);
    for (const auto& bytes : {longer, shorter, version, flag, huge}) {
        auto r = SerializedSavepoint::to_savepoint(bytes, tracker);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), StorageError::Kind::Corrupted);
    }
}

TEST(Savepoint, OnlyAnEphemeralSavepointGivesItsRegistrationBack) {
    auto tracker = std::make_shared<TransactionTracker>(TransactionId(0));
    tracker->register_persistent_savepoint(SavepointId(31), TransactionId(77));
    {
        auto stored = SerializedSavepoint::to_savepoint(serialized(std::nullopt, std::nullopt, {}), tracker);
        ASSERT_TRUE(stored);
    }
    // The decoded savepoint is not ephemeral, so its destruction left the persistent registration
    // in place.
    EXPECT_TRUE(tracker->has_savepoints());
    {
        Savepoint ephemeral(2, SavepointId(31), TransactionId(77), std::nullopt, std::nullopt, std::nullopt, {},
                            tracker, true);
    }
    // The ephemeral savepoint with the same id and transaction removed the registration when
    // destroyed, leaving no readers of transaction 77.
    EXPECT_FALSE(tracker->has_savepoints());
    EXPECT_EQ(tracker->reader_count(TransactionId(77)), 0u);
}

}  // namespace
}  // namespace tulm
