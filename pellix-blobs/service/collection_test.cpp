/*
 * Covers the meta encoding and its decode failures, entry name checks, and path conversion. It
 * also covers a store-and-load round trip against a real store, the errors `load` reports for data
 * that is not a collection, and `create_collection` through the client, including how it sets and
 * deletes tags.
 */
#include "pellix-blobs/service/collection.hpp"

#include "pellix-blobs/service/test_support.hpp"

namespace pellix::blobs {
namespace {

using testing::pattern;
using testing::ServiceTest;

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

// The expected bytes follow the encoding directly: an empty collection is the 13-byte header plus
// a zero count, and one entry "a" is the header, count 1, length 1 and "a".
TEST(CollectionMeta, EncodesAndDecodes) {
    Collection none;
    EXPECT_EQ(none.into_parts().first.encode(), bytes_of(std::string("CollectionV0.") + '\0'));
    Collection one{{{"a", Hash{}}}};
    auto [meta, hashes] = one.into_parts();
    EXPECT_EQ(meta.encode(), bytes_of("CollectionV0.\x01\x01" "a"));
    EXPECT_EQ(hashes, std::vector<Hash>{Hash{}});

    // Any header is accepted; names round-trip; later bytes are not read.
    auto other = bytes_of(std::string_view("NotACollectio\x02\x03" "abc\x00" "zz", 21));
    auto decoded = CollectionMeta::decode(other);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message;
    EXPECT_EQ(decoded->names, (std::vector<std::string>{"abc", ""}));

    // "CollectionV0" is 12 bytes, one short of the header. "cut inside a name" announces 5 bytes
    // but holds 2.
    const struct {
        std::string name;
        std::vector<uint8_t> bytes;
        CodecError::Kind kind;
    } bad[] = {
        {"short header", bytes_of("CollectionV0"), CodecError::Kind::UnexpectedEnd},
        {"no count", bytes_of("CollectionV0."), CodecError::Kind::UnexpectedEnd},
        {"cut inside a name", bytes_of("CollectionV0.\x01\x05" "ab"), CodecError::Kind::UnexpectedEnd},
        {"not UTF-8", bytes_of("CollectionV0.\x01\x02\xc3\x28"), CodecError::Kind::Invalid},
        // A count far beyond the bytes: refused before anything is reserved.
        {"huge count", bytes_of("CollectionV0.\xff\xff\xff\xff\xff\xff\xff\xff\x7f"), CodecError::Kind::Invalid},
    };
    for (const auto& c : bad) {
        auto r = CollectionMeta::decode(c.bytes);
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
    }
}

TEST(CollectionNames, EntryNamesAndPaths) {
    for (std::string_view ok : {"a.mp3", "sub/b.mp3", "a b/c d/e.flac", "..a/b..", ".hidden"}) {
        EXPECT_TRUE(check_entry_name(ok).has_value()) << ok;
    }
    for (std::string_view bad : std::initializer_list<std::string_view>{"", "/etc/passwd", "../x", "a/../../x", "a/..", ".", "a/./b", "a//b", "a/", "a\\b", "..\\x",
          std::string_view("a\0b", 3)}) {
        auto r = check_entry_name(bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_TRUE(r.error().message.starts_with("invalid entry name")) << r.error().message;
    }
    EXPECT_EQ(path_from_name("sub/b.mp3"), std::filesystem::path("sub") / "b.mp3");

    const struct {
        std::filesystem::path path;
        bool relative_only;
        std::string result;
    } cases[] = {
        {"a/b/c/d.mp3", true, "a/b/c/d.mp3"},
        {"/a/b", false, "/a/b"},
        {"/a/b", true, "error: invalid path component RootDir"},
        {"a/..", true, "error: invalid path component ParentDir"},
        {"a/./b", true, "error: invalid path component CurDir"},
        {"a\\b", true, "error: invalid path component \"a\\\\b\""},
        {std::string("a/\xff"), true, "error: invalid character in path"},
    };
    // Successes and failures are compared as one string, with failures prefixed by "error: ".
    for (const auto& c : cases) {
        auto r = canonicalized_path_to_string(c.path, c.relative_only);
        EXPECT_EQ(r ? *r : "error: " + r.error().message, c.result) << c.path;
    }
}

class CollectionTest : public ServiceTest {};

TEST_F(CollectionTest, StoresAndLoadsItsTwoBlobs) {
    // The blobs are imported before the collection is stored, so both entry hashes resolve in the
    // store.
    const Hash a = import(pattern(100, 1)), b = import(pattern(20000, 2));
    const Collection collection{{{"a.mp3", a}, {"sub/b.mp3", b}}};
    auto root = run(collection.store(*store));
    ASSERT_TRUE(root.has_value()) << root.error().message;
    EXPECT_EQ(root->format(), BlobFormat::HashSeq);
    auto loaded = run(Collection::load(*store, root->hash()));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().message;
    // Equality covers names, hashes and their order after the round trip.
    EXPECT_EQ(*loaded, collection);

    // The root is the meta hash, then the entries'.
    auto entry = store->get_blocking(root->hash());
    auto seq = (*entry)->read_data_at(0, UINT64_MAX)->to_vec();
    ASSERT_EQ(seq.size(), 96u);
    EXPECT_TRUE(std::equal(a.bytes.begin(), a.bytes.end(), seq.begin() + 32));
    EXPECT_TRUE(std::equal(b.bytes.begin(), b.bytes.end(), seq.begin() + 64));
    // An empty collection: a meta of 14 bytes, a root of the meta hash alone.
    auto empty = run(Collection{}.store(*store));
    // The empty collection's root holds only the meta hash, 32 bytes.
    EXPECT_EQ((*store->get_blocking(empty->hash()))->current_size(), 32u);
    // Names that could lead out of a folder are refused before anything is stored.
    auto bad = run(Collection{{{"../escape", a}}}.store(*store));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message, "invalid entry name ../escape");
}

TEST_F(CollectionTest, LoadRefusesWhatIsNoCollection) {
    // `meta_of` imports a meta with the proper header and returns its hash; `root_of` imports a
    // hash sequence as `HashSeq`.
    auto meta_of = [&](std::vector<std::string> names) {
        CollectionMeta meta;
        std::copy(kCollectionHeader.begin(), kCollectionHeader.end(), meta.header.begin());
        meta.names = std::move(names);
        return import(meta.encode());
    };
    auto root_of = [&](std::vector<Hash> hashes) {
        return import(hash_seq_bytes(hashes), BlobFormat::HashSeq);
    };
    const Hash x = import(pattern(10, 3));
    // `missing` is only used for its hash, which the cases expect the store not to hold.
    const auto missing = testing::verified_blob(pattern(5000, 4));
    const Hash partial_root = partial(testing::verified_blob(pattern(40000, 5)), {0});
    // "root not whole hashes" is 33 bytes, one over a multiple of 32. "three names, two entries"
    // gives 3 names against 2 links. "short" is 5 bytes, too few for the 13-byte header.
    const struct {
        std::string name;
        Hash root;
        std::string error;
    } cases[] = {
        {"no such root", missing.hash, "links not found"},
        {"root partly stored", partial_root, "links not complete"},
        {"empty root", root_of({}), "meta hash not found"},
        {"root not whole hashes", import(pattern(33, 6)), "invalid hash sequence"},
        {"meta missing", root_of({missing.hash, x}), "meta not found"},
        {"three names, two entries", root_of({meta_of({"a", "b", "c"}), x, x}), "names and links length mismatch"},
        {"meta undecodable", root_of({import(bytes_of("short")), x}),
         "invalid collection meta: unexpected end of input"},
    };
    for (const auto& c : cases) {
        auto r = run(Collection::load(*store, c.root));
        ASSERT_FALSE(r.has_value()) << c.name;
        EXPECT_EQ(r.error().message, c.error) << c.name;
    }
}

// The delete list runs after the named tag is set: "old" and "mine" are removed, "absent" is
// missing without failing the request, and only "old-keep" survives.
TEST_F(CollectionTest, CreateCollectionTagsItAndDeletesTags) {
    const Hash a = import(pattern(100, 1));
    ASSERT_TRUE(store->set_tag_blocking(Tag::from("old"), HashAndFormat::raw(a)));
    ASSERT_TRUE(store->set_tag_blocking(Tag::from("old-keep"), HashAndFormat::raw(a)));
    CreateCollectionRequest request{Collection{{{"a", a}}}, SetTagOption::named_(Tag::from("mine")),
                                    {Tag::from("old"), Tag::from("mine"), Tag::from("absent")}};
    auto r = run(client->create_collection(request));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // The named tag was set and then deleted, as asked; the reply still names it.
    EXPECT_EQ(r->tag, Tag::from("mine"));
    EXPECT_EQ(tag_names(), std::vector<std::string>{"old-keep"});
    auto loaded = run(Collection::load(*store, r->hash));
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->entries.size(), 1u);

    auto automatic = run(client->create_collection({Collection{}, SetTagOption::auto_(), {}}));
    ASSERT_TRUE(automatic.has_value());
    // An automatic tag's text starts with a quote, then "auto-".
    EXPECT_TRUE(automatic->tag.to_string().starts_with("\"auto-"));
    // The two tags left are "old-keep" and the automatic one.
    EXPECT_EQ(store->tags_blocking({}, {})->size(), 2u);
}

}  // namespace
}  // namespace pellix::blobs
