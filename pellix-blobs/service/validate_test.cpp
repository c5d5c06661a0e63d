// Validation of every stored blob, and the store's consistency check.
#include "pellix-blobs/service/test_support.hpp"

namespace pellix::blobs {
namespace {

using testing::collect;
using testing::pattern;
using testing::ServiceTest;
using testing::verified_blob;

namespace vp = validate_progress;

class ValidateTest : public ServiceTest {
protected:
    // Runs the validate RPC, collects the whole stream and unwraps each item, failing the test on
    // any item that carries an error.
    std::vector<ValidateProgress> validate(bool repair) {
        std::vector<ValidateProgress> out;
        for (auto& item : run(collect(*run(client->validate({repair}))))) out.push_back(*item);
        return out;
    }
    template <class E>
    std::vector<E> all(const std::vector<ValidateProgress>& events) {
        std::vector<E> out;
        for (const auto& e : events) {
            if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
        }
        return out;
    }
};

TEST_F(ValidateTest, ReportsDamageAndPartialRanges) {
    // On an empty store, validation emits only Started, with a total of 0.
    auto none = validate(false);
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(std::get<vp::Started>(none[0]).total, 0u);

    const Hash whole = import(pattern(1025, 1));
    const Hash damaged = import(pattern(70000, 2));
    const auto data_file = store->path_options().owned_data_path(damaged);
    {
        auto bytes = testing::read_file(data_file);
        // With 1024-byte chunks, byte 20000 is in chunk 19, which lies in the group of chunks 16
        // to 31. That is why the report below lists chunks 0..16 and 32..69 of the 69 chunks in
        // 70000 bytes.
        bytes[20000] ^= 0xff;  // in the second chunk group
        testing::write_file(data_file, bytes);
    }
    const Hash partly = partial(verified_blob(pattern(70000, 3)), {0, 32768});

    auto events = validate(false);
    // The partial entry is not in this total; it shows up only through PartialFound and
    // PartialDone.
    EXPECT_EQ(std::get<vp::Started>(events.front()).total, 2u);
    std::map<Hash, uint64_t> ids;
    for (const auto& f : all<vp::BlobFound>(events)) ids[f.hash] = f.id;
    ASSERT_EQ(ids.size(), 2u);
    std::map<uint64_t, std::optional<std::string>> done;
    for (const auto& d : all<vp::BlobDone>(events)) done[d.id] = d.error;
    // An intact blob ends with no error; the damaged one names the expected chunk ranges and the
    // ranges that were actually proven.
    EXPECT_EQ(done.at(ids.at(whole)), std::nullopt);
    EXPECT_EQ(done.at(ids.at(damaged)),
              "expected chunk ranges RangeSet{0..69}, got chunk ranges RangeSet{0..16, 32..69}");
    auto partial_found = all<vp::PartialFound>(events);
    ASSERT_EQ(partial_found.size(), 1u);
    EXPECT_EQ(partial_found[0].hash, partly);
    auto partial_done = all<vp::PartialDone>(events);
    ASSERT_EQ(partial_done.size(), 1u);
    EXPECT_EQ(partial_done[0].ranges.values(), (std::vector<uint64_t>{0, 16, 16, 16}));
    EXPECT_TRUE(all<vp::Abort>(events).empty());
}

// A blob is imported first, so there is work that could have been done; the single Abort item
// shows that none was.
TEST_F(ValidateTest, RepairIsRefusedBeforeAnyWork) {
    import(pattern(100, 1));
    auto events = validate(true);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(std::get<vp::Abort>(events[0]).error.message(), "repair not implemented");
}

TEST_F(ValidateTest, ConsistencyCheckReportsAndFailures) {
    import(pattern(70000, 1));
    auto reports = run(collect(*run(client->consistency_check({false}))));
    ASSERT_FALSE(reports.empty());
    for (const auto& r : reports) EXPECT_TRUE(std::holds_alternative<consistency_check_progress::Report>(*r));

    // After the store shuts down, both RPCs still answer, each with exactly one Abort item
    // carrying the send error.
    ASSERT_TRUE(run(store->shutdown()));
    auto failed = run(collect(*run(client->consistency_check({false}))));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(std::get<consistency_check_progress::Abort>(*failed[0]).error.message(), "send error");
    auto validation = validate(false);
    ASSERT_EQ(validation.size(), 1u);
    EXPECT_EQ(std::get<vp::Abort>(validation[0]).error.message(), "send error");
}

}  // namespace
}  // namespace pellix::blobs
