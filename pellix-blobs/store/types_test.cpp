/*
 * Checks the store's value types against fixed bytes and texts. The cases cover the entry-state
 * codec both ways, the damaged inputs it must refuse, and the merge table of `union_`. They also
 * cover the hex, base32 and debug forms of hashes, `HashAndFormat` decoding with its error kinds,
 * auto-tag naming, and temp-tag counting. Most tests walk a table of cases and print the debug
 * text of a failing value. The `AutoTag` test builds times from fixed calendar points, so its
 * results do not depend on the clock.
 */
#include "pellix-blobs/store/types.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "pellix-blobs/store/temp_tag.hpp"
#include "platform/blake3/blake3.hpp"

namespace pellix::blobs {
namespace {

// The ints in the braces are narrowed to bytes, so hex literals and characters such as 'a' can be
// mixed in one list.
std::vector<uint8_t> bytes(std::initializer_list<int> b) { return std::vector<uint8_t>(b.begin(), b.end()); }
std::vector<uint8_t> encode(const EntryState& s) { return s.as_bytes().to_vec(); }

// Each case is encoded and compared byte for byte, then decoded and compared as a value. In the
// varints, the low seven bits come first and the high bit marks that more follow: 100000 is A0 8D
// 06, 16384 is 80 80 01, and UINT64_MAX needs ten bytes, the last of which carries one bit.
TEST(EntryStateCodec, EncodesTheDocumentedBytesAndDecodesThemBack) {
    const std::string path = "/music/a.mp3";  // 12 bytes
    // The bytes are: Complete, External, one path, length 12. After the path text come the size 5
    // and the NotNeeded outboard.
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
    // 80 00 is a two-byte form of variant 0. In the second input, nothing after the partial's
    // option byte is read.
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
    // The varint numbers work out as follows. A last byte of 02 sets bit 64, which is past u64. 80
    // 80 80 80 10 is 2^32, which is past u32. ff ff ff ff 0f announces 4294967295 paths with none
    // behind it. C3 needs a continuation byte of the form 10xxxxxx, and 28 is not one.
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

// Each row gives stored, incoming, and either the merged state or the exact error text.
// `complete()` defaults to an Owned outboard, so most rows differ only in their data locations.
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
    // ASSERT stops the loop at the first result of the wrong kind, since reading `*r` or
    // `r.error()` on the wrong side would be invalid.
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

// Tags compare as byte vectors, so a prefix sorts before its extensions and "a0" still sorts
// before "b".
TEST(StoreValues, HashAndFormatTagsAndDebugTexts) {
    Hash h;
    h.bytes[0] = 0xab;
    auto hf = HashAndFormat{h, BlobFormat::HashSeq};
    auto b = hf.to_bytes();
    EXPECT_EQ(b[32], 1);
    EXPECT_EQ(HashAndFormat::from_bytes(b), hf);
    // 2 is a valid varint but not a BlobFormat. A 32-byte span fails the length check before any
    // decoding.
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

// Copies the list into the leading bytes and leaves the rest of the default Hash unchanged.
Hash hash_of_bytes(std::initializer_list<int> b) {
    Hash h;
    std::copy(b.begin(), b.end(), h.bytes.begin());
    return h;
}

// 256 bits give 51 full five-bit groups plus one group holding a single bit and four zero pad
// bits. That last group is 0 or 16, which is 'a' or 'q', so all-ones bytes give 51 '7' characters
// and then 'q'.
TEST(HashTexts, HexDisplayShortAndDebugForms) {
    Hash zero;
    Hash counting;
    Hash ones;
    for (int i = 0; i < 32; ++i) {
        counting.bytes[i] = static_cast<uint8_t>(i);
        ones.bytes[i] = 0xff;
    }
    const Hash empty = Hash{selvras::blake3::hash({})};  // as b3sum prints it: af1349b9...3262
    const struct {
        Hash hash;
        std::string hex;
        std::string display;
    } cases[] = {
        {zero, std::string(64, '0'), std::string(52, 'a')},
        {counting, "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "aaaqeayeaudaocajbifqydiob4ibceqtcqkrmfyydenbwha5dypq"},
        {ones, std::string(64, 'f'), std::string(51, '7') + "q"},
        {empty, "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262",
         "v4jutopv7gq2nicajxvdnxgjjgn4wjojvxarfn6mtkj4vza7gjra"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.hash.to_hex(), c.hex);
        EXPECT_EQ(to_base32(c.hash), c.display);
        EXPECT_EQ(fmt::format("{}", base32(c.hash)), c.display);
        EXPECT_EQ(short_hex(c.hash), c.hex.substr(0, 10));
        EXPECT_EQ(hash_debug(c.hash), "Hash(" + c.hex + ")");
        // "Hash(" is five characters, the hex is 64 and ")" is one, which makes 70.
        EXPECT_EQ(hash_debug(c.hash).size(), 70u);
        EXPECT_TRUE(c.display.back() == 'a' || c.display.back() == 'q');
    }
    EXPECT_EQ(short_hex(empty), "af1349b9f5");
    EXPECT_EQ(to_string(BlobFormat::HashSeq), "HashSeq");
    EXPECT_EQ((HashAndFormat{zero, BlobFormat::Raw}.debug_string()),
              "HashAndFormat { hash: Hash(" + std::string(64, '0') + "), format: Raw }");
}

TEST(HashTexts, StoredHashAndFormatDecodes) {
    const Hash h = hash_of_bytes({0xab, 0xcd});
    // Puts the 32 hash bytes in front of the given tail, which is the format varint and whatever
    // follows it.
    auto with_format = [&](std::initializer_list<int> tail) {
        std::vector<uint8_t> v(h.bytes.begin(), h.bytes.end());
        v.insert(v.end(), tail.begin(), tail.end());
        return v;
    };
    // 81 00 is a long form of 1. A lone 80 is a varint with no last byte. 80 80 80 80 10 is 2^32,
    // which is too big for a variant index.
    const struct {
        std::vector<uint8_t> bytes;
        std::optional<HashAndFormat> value;
        CodecError::Kind error;
    } cases[] = {
        {with_format({0}), HashAndFormat{h, BlobFormat::Raw}, {}},
        {with_format({1, 0xee}), HashAndFormat{h, BlobFormat::HashSeq}, {}},  // later bytes are not read
        {with_format({0x81, 0x00}), HashAndFormat{h, BlobFormat::HashSeq}, {}},
        {with_format({2}), std::nullopt, CodecError::Kind::Invalid},
        {with_format({}), std::nullopt, CodecError::Kind::UnexpectedEnd},
        {with_format({0x80}), std::nullopt, CodecError::Kind::UnexpectedEnd},
        {with_format({0x80, 0x80, 0x80, 0x80, 0x10}), std::nullopt, CodecError::Kind::BadVarint},
    };
    for (const auto& c : cases) {
        CompactReader r(c.bytes);
        auto got = HashAndFormat::decode(r);
        if (c.value) {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, *c.value);
        } else {
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().kind, c.error) << got.error().message;
        }
    }
}

// `auto_tag` builds "auto-" plus the UTC time to the millisecond and "Z". While `exists` reports a
// name taken, it adds -1, -2 and so on. A fraction of .5899 s gives .589 and .9999 s gives .999,
// so no rounding carries into the next second.
TEST(AutoTag, NamesByMillisecondAndCountsWhileTaken) {
    using namespace std::chrono;
    // 2025-03-14T09:26:53.5899 UTC: the fraction is cut, never rounded.
    const auto t = sys_days(2025y / March / 14) + 9h + 26min + 53s + microseconds(589900);
    std::set<std::string> taken;
    std::optional<std::string> failing;
    // Answers from `taken`, except for the single name held in `failing`, for which it returns an
    // error.
    auto exists = [&](const Tag& tag) -> std::expected<bool, ActorError> {
        const std::string text(tag.bytes.begin(), tag.bytes.end());
        if (failing == text) return std::unexpected(ActorError::inconsistent("lookup failed"));
        return taken.contains(text);
    };
    auto name = [](const std::expected<Tag, ActorError>& tag) {
        return tag ? std::string(tag->bytes.begin(), tag->bytes.end()) : "error: " + tag.error().to_string();
    };
    EXPECT_EQ(name(auto_tag(system_clock::time_point(t), exists)), "auto-2025-03-14T09:26:53.589Z");
    // With the base name and -1 both taken, the counter moves on to -2.
    taken = {"auto-2025-03-14T09:26:53.589Z", "auto-2025-03-14T09:26:53.589Z-1"};
    EXPECT_EQ(name(auto_tag(system_clock::time_point(t), exists)), "auto-2025-03-14T09:26:53.589Z-2");
    const auto noon = sys_days(2025y / January / 1) + 12h + microseconds(999900);
    taken.clear();
    EXPECT_EQ(name(auto_tag(system_clock::time_point(noon), exists)), "auto-2025-01-01T12:00:00.999Z");
    // A lookup that fails is reported, never taken for a free name that
    // could replace a tag.
    taken = {"auto-2025-01-01T12:00:00.999Z"};
    failing = "auto-2025-01-01T12:00:00.999Z-1";
    EXPECT_EQ(name(auto_tag(system_clock::time_point(noon), exists)),
              "error: inconsistent database state: lookup failed");
}

// `counts(h)` keeps one count for Raw and one for HashSeq. Moving a TempTag passes its count
// along, so only the moved-to tag releases it. `contains` turns false once both counts reach zero.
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
    // Three Raw tags on one hash are released one by one. After two are gone the hash is still
    // held, and after the last, `len()` is zero.
    std::vector<TempTag> three;
    for (int i = 0; i < 3; ++i) three.push_back(counters->temp_tag({h, BlobFormat::Raw}));
    three.pop_back();
    three.pop_back();
    EXPECT_TRUE(counters->contains(h));
    three.clear();
    EXPECT_EQ(counters->len(), 0u);
    // `late` takes a fresh count after the set was emptied. `counters.reset()` then drops the
    // test's own reference while `late` is still alive.
    TempTag late = counters->temp_tag({h, BlobFormat::Raw});
    counters.reset();  // the guard ends quietly after its store
}

}  // namespace
}  // namespace pellix::blobs
