// Tags, batches, blob status and deletion, and the listings.
#include "pellix-blobs/service/test_support.hpp"

namespace pellix::blobs {
namespace {

using testing::collect;
using testing::pattern;
using testing::ServiceTest;
using testing::verified_blob;
using namespace std::chrono_literals;

class TagsTest : public ServiceTest {
protected:
    // Names of the listed tags, in order. An error item becomes "error: " plus its message, so a
    // failing listing can be compared as strings too.
    std::vector<std::string> listed(TagListRequest request) {
        auto stream = run(client->tags_list(std::move(request)));
        std::vector<std::string> out;
        for (auto& item : run(collect(std::move(*stream)))) {
            out.push_back(item ? std::string(item->name.bytes.begin(), item->name.bytes.end()) : "error: " + item.error().message());
        }
        return out;
    }
    // Waits until the store's temporary tags drop to `n`.
    bool temp_tags_become(size_t n) {
        // Polls up to 500 times at 10 ms, about five seconds, since the count need not have
        // dropped yet when the call that releases a tag returns.
        for (int i = 0; i < 500 && store->temp_counters()->len() != n; ++i) std::this_thread::sleep_for(10ms);
        return store->temp_counters()->len() == n;
    }
};

TEST_F(TagsTest, CreateSetRenameDelete) {
    const auto a = HashAndFormat::raw(import(pattern(10, 1)));
    const auto b = HashAndFormat{import(pattern(20, 2)), BlobFormat::HashSeq};
    // Tags a and b start on the same raw content. The third call moves b to hash-seq content,
    // which the listings below tell apart from c's raw content.
    ASSERT_TRUE(run(client->tags_set({Tag::from("a"), a, {}, SyncMode::NoSync})));
    ASSERT_TRUE(run(client->tags_set({Tag::from("b"), a, {}, SyncMode::Full})));
    ASSERT_TRUE(run(client->tags_set({Tag::from("b"), b, {}, SyncMode::Full})));  // replaces
    // Two tags made without names for the same content still get distinct names, shown in quotes
    // and starting with auto-.
    auto first = run(client->tags_create({a, {}, SyncMode::Full}));
    auto second = run(client->tags_create({a, {}, SyncMode::NoSync}));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(first->to_string().starts_with("\"auto-"));

    ASSERT_TRUE(run(client->tags_rename({Tag::from("a"), Tag::from("c")})));
    // Renaming a tag onto its own name succeeds. Since a is gone after the first rename, renaming
    // it again fails.
    ASSERT_TRUE(run(client->tags_rename({Tag::from("c"), Tag::from("c")})));
    auto missing = run(client->tags_rename({Tag::from("a"), Tag::from("z")}));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message(), "tag not found");

    auto all = store->tags_blocking({}, {});
    // The four tags are the two auto tags, b and c.
    EXPECT_EQ(all->size(), 4u);
    EXPECT_EQ((*all)[0]->first, *first);  // "auto-..." sorts before "b"
    // A listing takes names from the first bound up to but not including the second, then whether
    // raw and hash-seq content count. b is hash-seq and c is raw, so {b, c} gives b. From b
    // onward, hash-seq alone gives b and raw alone gives c. Neither format gives nothing, and {b,
    // b} is empty.
    EXPECT_EQ(listed({Tag::from("b"), Tag::from("c"), true, true}), std::vector<std::string>{"b"});
    EXPECT_EQ(listed({Tag::from("b"), {}, false, true}), std::vector<std::string>{"b"});
    EXPECT_EQ(listed({Tag::from("b"), {}, true, false}), std::vector<std::string>{"c"});
    EXPECT_TRUE(listed({{}, {}, false, false}).empty());
    EXPECT_TRUE(listed({Tag::from("b"), Tag::from("b"), true, true}).empty());

    // An empty range deletes nothing.
    ASSERT_TRUE(run(client->tags_delete({Tag::from("b"), Tag::from("b")})));
    EXPECT_EQ(tag_names().size(), 4u);
    ASSERT_TRUE(run(client->tags_delete({Tag::from("b"), Tag::from("c")})));  // b goes, c stays
    EXPECT_EQ(listed({Tag::from("b"), {}, true, true}), std::vector<std::string>{"c"});
    ASSERT_TRUE(run(client->tags_delete({{}, {}})));
    EXPECT_TRUE(tag_names().empty());
}

// Once the store has shut down, the listing yields a single error item carrying the store's send
// error.
TEST_F(TagsTest, TheTagListingReportsAStoreThatFails) {
    ASSERT_TRUE(store->set_tag_blocking(Tag::from("a"), HashAndFormat::raw(Hash{})));
    ASSERT_TRUE(run(store->shutdown()));
    EXPECT_EQ(listed({}), std::vector<std::string>{"error: send error"});
}

TEST_F(TagsTest, BatchesHoldTemporaryTagsUntilReleased) {
    const auto content = HashAndFormat::raw(import(pattern(10, 1)));
    auto b0 = run(client->batch_create());
    auto b1 = run(client->batch_create());
    ASSERT_TRUE(b0 && b1);
    EXPECT_EQ(b0->id().value, 0u);
    EXPECT_EQ(b1->id().value, 1u);
    { auto ended = std::move(*b1); }
    // Batch ids count up from 0 and are not reused: after b1 ends, the next batch still gets 2.
    std::optional<Batch> b2(std::move(*run(client->batch_create())));
    EXPECT_EQ(b2->id().value, 2u);

    EXPECT_EQ(store->temp_counters()->len(), 0u);
    ASSERT_TRUE(run(client->batch_create_temp_tag({content, b0->id()})));
    ASSERT_TRUE(run(client->batch_create_temp_tag({content, b0->id()})));
    // Each temporary tag adds one to the raw count for the hash, and dropping one takes it back to
    // 1.
    EXPECT_EQ(store->temp_counters()->counts(content.hash)->raw, 2u);
    ASSERT_TRUE(run(b0->drop(content)));
    ASSERT_TRUE(run(b0->ping()));
    ASSERT_TRUE(temp_tags_become(1));
    EXPECT_EQ(store->temp_counters()->counts(content.hash)->raw, 1u);

    // A persistent tag takes the content over from the batch.
    auto tagged = run(client->tags_create({content, b0->id(), SyncMode::Full}));
    ASSERT_TRUE(tagged.has_value());
    EXPECT_EQ(store->temp_counters()->len(), 0u);
    // The first tags_create released b0's last temporary tag, so this release fails. Its tag is
    // still written first, which is why both auto tags remain.
    auto again = run(client->tags_create({content, b0->id(), SyncMode::NoSync}));
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), "tag not found in batch");
    EXPECT_EQ(tag_names().size(), 2u);  // written before the batch step failed

    // Closing a batch releases what it still holds.
    ASSERT_TRUE(run(client->batch_create_temp_tag({content, b2->id()})));
    ASSERT_TRUE(run(client->batch_create_temp_tag({content, b2->id()})));
    EXPECT_EQ(store->temp_counters()->counts(content.hash)->raw, 2u);
    // Resetting the only handle closes b2, which releases both of its temporary tags.
    b2.reset();
    EXPECT_TRUE(temp_tags_become(0));
}

TEST_F(TagsTest, TemporaryTagsOnlyGoToOpenBatches) {
    const auto content = HashAndFormat::raw(import(pattern(10, 1)));
    std::optional<Batch> open(std::move(*run(client->batch_create())));
    const BatchId ended = open->id();
    open.reset();
    // Id 7 was never given out and the ended batch's id is no longer open. Both are refused, and
    // no temporary tag is left behind.
    for (BatchId batch : {BatchId{7}, ended}) {  // never given out; ended
        auto r = run(client->batch_create_temp_tag({content, batch}));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(), "batch not found");
    }
    EXPECT_TRUE(temp_tags_become(0));
}

TEST_F(TagsTest, BlobStatusAndDelete) {
    const Hash complete = import(pattern(70000, 1));
    const auto data_file = store->path_options().owned_data_path(complete);
    const auto blob = verified_blob(pattern(40000, 2));
    const auto empty_partial = verified_blob(pattern(30000, 3));
    // Only the leaf at offset 0 is written, so the blob is partial and its reported size of 40000
    // is not verified. An entry created with no data reports size 0.
    const Hash partial_hash = partial(blob, {0});
    receiving.push_back(*store->get_or_create_blocking(empty_partial.hash));
    const Hash absent = verified_blob(pattern(5, 4)).hash;

    auto status = [&](const Hash& h) {
        auto s = run(client->blob_status(h));
        return s ? s->kind : BlobStatus::Kind::NotFound;
    };
    EXPECT_EQ(status(absent), BlobStatus::Kind::NotFound);
    EXPECT_EQ(status(partial_hash), BlobStatus::Kind::Partial);
    EXPECT_EQ(run(client->blob_status(partial_hash))->size, (BlobSize{40000, false}));
    EXPECT_EQ(run(client->blob_status(empty_partial.hash))->size, (BlobSize{0, false}));
    EXPECT_EQ(run(client->blob_status(complete))->size, (BlobSize{70000, true}));

    // Deleting a hash the store lacks still succeeds.
    ASSERT_TRUE(run(client->delete_blob(absent)));
    // A live temporary tag keeps a blob.
    {
        auto held = store->temp_tag(HashAndFormat::raw(complete));
        ASSERT_TRUE(run(client->delete_blob(complete)));
        EXPECT_EQ(status(complete), BlobStatus::Kind::Complete);
    }
    // A persistent tag does not, and stays.
    ASSERT_TRUE(store->set_tag_blocking(Tag::from("t"), HashAndFormat::raw(complete)));
    ASSERT_TRUE(std::filesystem::exists(data_file));
    ASSERT_TRUE(run(client->delete_blob(complete)));
    // The status and the data file are checked only after a sync, and tag t is expected to outlive
    // the blob it names.
    ASSERT_TRUE(store->sync_blocking());
    EXPECT_EQ(status(complete), BlobStatus::Kind::NotFound);
    EXPECT_FALSE(std::filesystem::exists(data_file));
    EXPECT_EQ(tag_names(), std::vector<std::string>{"t"});
}

TEST_F(TagsTest, ListsCompleteAndPartialBlobs) {
    EXPECT_TRUE(run(collect(*run(client->list()))).empty());
    EXPECT_TRUE(run(collect(*run(client->list_incomplete()))).empty());
    const Hash small = import(pattern(100, 1)), large = import(pattern(70000, 2));
    const auto blob = verified_blob(pattern(40000, 3));
    // Two leaves of the 40000-byte blob are written, yet list_incomplete reports its size as 0
    // with 40000 expected. Complete items carry an empty path.
    partial(blob, {0, 16384});
    std::map<Hash, uint64_t> complete;
    for (auto& item : run(collect(*run(client->list())))) {
        ASSERT_TRUE(item.has_value()) << item.error().message();
        EXPECT_EQ(item->path, "");
        complete[item->hash] = item->size;
    }
    EXPECT_EQ(complete, (std::map<Hash, uint64_t>{{small, 100}, {large, 70000}}));
    auto partials = run(collect(*run(client->list_incomplete())));
    ASSERT_EQ(partials.size(), 1u);
    EXPECT_EQ(partials[0]->hash, blob.hash);
    EXPECT_EQ(partials[0]->size, 0u);
    EXPECT_EQ(partials[0]->expected_size, 40000u);

    // A store that fails ends a listing with one error item.
    ASSERT_TRUE(run(store->shutdown()));
    // After shutdown, the complete listing is a single error item.
    auto failed = run(collect(*run(client->list())));
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_FALSE(failed[0].has_value());
}

}  // namespace
}  // namespace pellix::blobs
