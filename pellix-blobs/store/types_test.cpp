#include "pellix-blobs/store/types.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "pellix-blobs/store/temp_tag.hpp"

namespace pellix::blobs {
namespace {

std::vector<uint8_t> bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }
std::vector<uint8_t> encode(const EntryState& s) { return s.as_bytes().to_vec(); }

TEST(EntryStateCodec, EncodesTheDocumentedBytesAndDecodesThemBack) {
    const std::string path = "/music/a.mp3";  // 12 bytes
    std::vector<uint8_t> external = bytes({0x00, 0x02, 0x01, 0x0C});
    external.insert(external.end(), path.begin(), path.end());
    external.insert(external.end(), {0x05, 0x02});
    const struct {
        EntryState state;
        std::vector<uint8_t> encoded;
    } cases[] = {
        {EntryState::complete(DataLocation::inline_(), OutboardLocation::Inline), bytes({0, 0, 0})},
        {EntryState::complete(DataLocation::inline_(), OutboardLocation::NotNeeded), bytes({0, 0, 2})},
        {EntryState::complete(DataLocation::owned(100000), OutboardLocation::Owned),
         bytes({0x00, 0x01, 0xA0, 0x8D, 0x06, 0x01})},
        {EntryState::partial(), bytes({1, 0})},
        {EntryState::partial(16384), bytes({0x01, 0x01, 0x80, 0x80, 0x01})},
        {EntryState::partial(UINT64_MAX), bytes({1, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
        {EntryState::complete(DataLocation::external({path}, 5), OutboardLocation::NotNeeded), external},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(encode(c.state), c.encoded) << c.state.debug_string();
        auto back = EntryState::deserialize(c.encoded);
        ASSERT_TRUE(back.has_value()) << c.state.debug_string();
        EXPECT_EQ(*back, c.state);
    }
}

TEST(EntryStateCodec, AcceptsLongFormsWithinTheLimitsAndIgnoresTrailingBytes) {
    EXPECT_EQ(EntryState::deserialize(bytes({0x80, 0x00, 0x00, 0x00})),
              EntryState::complete(DataLocation::inline_(), OutboardLocation::Inline));
    EXPECT_EQ(EntryState::deserialize(bytes({1, 0, 0xAA, 0xBB})), EntryState::partial());
    // A state longer than the 128 bytes held in place still round-trips.
    std::vector<std::filesystem::path> paths = {std::string(200, 'a'), std::string(90, 'b')};
    auto big = EntryState::complete(DataLocation::external(paths, 7), OutboardLocation::Owned);
    EXPECT_GT(encode(big).size(), 128u);
    EXPECT_EQ(EntryState::deserialize(encode(big)), big);
}

TEST(EntryStateCodec, RefusesDamagedBytes) {
    const std::vector<uint8_t> bad[] = {
        {},                                                          // nothing
        bytes({0x02}),                                               // entry state variant 2
        bytes({0x00, 0x03}),                                         // data location variant 3
        bytes({0x00, 0x00, 0x03}),                                   // outboard location variant 3
        bytes({0x01, 0x02}),                                         // option byte 2
        bytes({0x00, 0x01}),                                         // owned size missing
        bytes({1, 1, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x02}),  // u64 overflow
        bytes({0x80, 0x80, 0x80, 0x80, 0x10}),                       // variant index beyond u32
        bytes({0x00, 0x02, 0xff, 0xff, 0xff, 0xff, 0x0f}),           // more paths than bytes
        bytes({0x00, 0x02, 0x01, 0x05, 'a', 'b'}),                   // path ends early
        bytes({0x00, 0x02, 0x01, 0x02, 0xC3, 0x28, 0x05, 0x02}),     // path not UTF-8
    };
    for (const auto& b : bad) EXPECT_FALSE(EntryState::deserialize(b).has_value()) << ::testing::PrintToString(b);
}

TEST(EntryStateUnion, MergesAsTheStoreExpects) {
    auto partial = [](std::optional<uint64_t> s) { return EntryState::partial(s); };
    auto complete = [](DataLocation d, OutboardLocation o = OutboardLocation::Owned) {
        return EntryState::complete(std::move(d), o);
    };
    auto ext = [](std::vector<std::filesystem::path> p, uint64_t s) { return DataLocation::external(std::move(p), s); };
    const struct {
        EntryState stored, incoming;
        std::optional<EntryState> merged;
        std::string error;
    } cases[] = {
        {partial(100), partial(std::nullopt), partial(100), ""},
        {partial(std::nullopt), partial(100), partial(100), ""},
        {partial(100), partial(200), std::nullopt, "inconsistent database state: validated size mismatch 100 200"},
        {complete(DataLocation::inline_()), partial(7), complete(DataLocation::inline_()), ""},
        {partial(7), complete(DataLocation::owned(9)), complete(DataLocation::owned(9)), ""},
        {complete(DataLocation::inline_(), OutboardLocation::Inline),
         complete(DataLocation::owned(5), OutboardLocation::Owned),
         complete(DataLocation::owned(5), OutboardLocation::Inline), ""},
        {complete(ext({"/b", "/a"}, 5)), complete(ext({"/a", "/c"}, 5)), complete(ext({"/a", "/b", "/c"}, 5)), ""},
        {complete(ext({"/a"}, 5)), complete(ext({"/a"}, 6)), std::nullopt,
         "inconsistent database state: complete size mismatch 5 6"},
        {complete(ext({"/a"}, 5)), complete(DataLocation::inline_()), complete(DataLocation::inline_()), ""},
        {complete(DataLocation::inline_()), complete(ext({"/a"}, 5)), complete(DataLocation::inline_()), ""},
        {complete(DataLocation::owned(5)), complete(DataLocation::inline_()), complete(DataLocation::owned(5)), ""},
    };
    for (const auto& c : cases) {
        auto r = EntryState::union_(c.stored, c.incoming);
        if (c.merged) {
            ASSERT_TRUE(r.has_value()) << r.error().to_string();
            EXPECT_EQ(*r, *c.merged) << r->debug_string();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error().to_string(), c.error);
        }
    }
}

TEST(StoreValues, HashAndFormatTagsAndDebugTexts) {
    Hash h;
    h.bytes[0] = 0xab;
    auto hf = HashAndFormat{h, BlobFormat::HashSeq};
    auto b = hf.to_bytes();
    EXPECT_EQ(b[32], 1);
    EXPECT_EQ(HashAndFormat::from_bytes(b), hf);
    b[32] = 2;
    EXPECT_FALSE(HashAndFormat::from_bytes(b).has_value());
    EXPECT_FALSE(HashAndFormat::from_bytes(std::span(b).first(32)).has_value());

    EXPECT_EQ(Tag::from("a").to_string(), "\"a\"");
    EXPECT_EQ((Tag{{0xff, 0x00}}.to_string()), "ff00");
    EXPECT_LT(Tag::from("a"), Tag::from("a0"));
    EXPECT_LT(Tag::from("a0"), Tag::from("b"));
    EXPECT_EQ(EntryState::complete(DataLocation::inline_(), OutboardLocation::NotNeeded).debug_string(),
              "Complete { data_location: Inline(()), outboard_location: NotNeeded }");
    EXPECT_EQ(EntryState::partial(16384).debug_string(), "Partial { size: Some(16384) }");
}

TEST(AutoTag, NamesByMillisecondAndCountsWhileTaken) {
    using namespace std::chrono;
    // 2025-03-14T09:26:53.5899 UTC: the fraction is cut, never rounded.
    const auto t = sys_days(2025y / March / 14) + 9h + 26min + 53s + microseconds(589900);
    std::set<std::string> taken;
    auto exists = [&](const Tag& tag) { return taken.contains(std::string(tag.bytes.begin(), tag.bytes.end())); };
    auto name = [](const Tag& tag) { return std::string(tag.bytes.begin(), tag.bytes.end()); };
    EXPECT_EQ(name(auto_tag(system_clock::time_point(t), exists)), "auto-2025-03-14T09:26:53.589Z");
    taken = {"auto-2025-03-14T09:26:53.589Z", "auto-2025-03-14T09:26:53.589Z-1"};
    EXPECT_EQ(name(auto_tag(system_clock::time_point(t), exists)), "auto-2025-03-14T09:26:53.589Z-2");
    const auto noon = sys_days(2025y / January / 1) + 12h + microseconds(999900);
    taken.clear();
    EXPECT_EQ(name(auto_tag(system_clock::time_point(noon), exists)), "auto-2025-01-01T12:00:00.999Z");
}

TEST(TempTags, CountPerHashAndFormatAndOutliveTheirStore) {
    auto counters = TempCounters::create();
    Hash h;
    h.bytes[1] = 7;
    {
        TempTag raw = counters->temp_tag({h, BlobFormat::Raw});
        TempTag seq = counters->temp_tag({h, BlobFormat::HashSeq});
        EXPECT_EQ(counters->counts(h), (TempCounts{1, 1}));
        { TempTag moved = std::move(raw); }
        EXPECT_EQ(counters->counts(h), (TempCounts{0, 1}));
        EXPECT_TRUE(counters->contains(h));
    }
    EXPECT_FALSE(counters->contains(h));
    std::vector<TempTag> three;
    for (int i = 0; i < 3; ++i) three.push_back(counters->temp_tag({h, BlobFormat::Raw}));
    three.pop_back();
    three.pop_back();
    EXPECT_TRUE(counters->contains(h));
    three.clear();
    EXPECT_EQ(counters->len(), 0u);
    TempTag late = counters->temp_tag({h, BlobFormat::Raw});
    counters.reset();  // the guard ends quietly after its store
}

}  // namespace
}  // namespace pellix::blobs
