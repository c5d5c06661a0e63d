/*
 * Runs fetch_into_store end to end between two stores on simulated disks. The provider side serves
 * with serve_stream over in-memory duplex streams, while the getter side records the exact request
 * bytes it sends and collects its progress events. Every fetch goes through the fixture's fetch(),
 * which sets up a progress channel and a GetConnection that counts connection requests, then
 * blocks on the runtime until the fetch ends. Tests first shape the getter's store (whole imports,
 * hand-written chunk groups, restarts, damaged or zeroed bytes, failing reads), then check what
 * was asked, sent and finally held.
 */
#include "pellix-blobs/protocol/fetch.hpp"

#include <gtest/gtest.h>

#include "lattin-tree/validate.hpp"
#include "pellix-blobs/protocol/local_ranges.hpp"
#include "pellix-blobs/protocol/provider.hpp"
#include "pellix-blobs/protocol/request.hpp"
#include "pellix-blobs/protocol/test_support.hpp"
#include "pellix-blobs/protocol/testing/cut_recv.hpp"
#include "pellix-blobs/protocol/testing/memory_stream.hpp"
#include "pellix-blobs/store/testing/blobs.hpp"
#include "pellix-blobs/store/testing/sim_file_system.hpp"
#include "pellix-blobs/store/validate.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::blobs {
namespace {

namespace rt = selvras::rt;
namespace fp = fetch_progress;
using lattin::ChunkNum;
using lattin::ChunkRanges;
using testing::pattern;

// Byte size of one chunk group; write_groups treats group g as chunks 16g to 16g+16, so one chunk
// is 1024 bytes here.
constexpr uint64_t kGroup = 16384;

// The getter's side of a stream that records the request it sends.
class RecordingSend final : public SendHalf {
public:
    RecordingSend(std::unique_ptr<SendHalf> inner, std::vector<uint8_t>& sent) : inner_(std::move(inner)), sent_(sent) {}
    int64_t id() const override { return inner_->id(); }
    rt::awaitable<std::expected<void, quic::StreamError>> write_all(std::span<const uint8_t> bytes) override {
        // Bytes are recorded before they are forwarded, so they are kept even when the inner write
        // fails.
        sent_.insert(sent_.end(), bytes.begin(), bytes.end());
        return inner_->write_all(bytes);
    }
    std::expected<void, quic::StreamError> finish() override { return inner_->finish(); }

private:
    std::unique_ptr<SendHalf> inner_;
    // Points into FetchRun::request; the run must outlive the stream, which holds because fetch()
    // blocks until the fetch is over.
    std::vector<uint8_t>& sent_;
};

struct FetchRun {
    // Starts as an error so a run whose fetch never completed cannot pass as a success.
    std::expected<TransferStats, FetchError> result = std::unexpected(FetchError::io("not run"));
    std::vector<FetchProgress> events;
    // How many times the GetConnection was called. A fetch served entirely from local data leaves
    // this at 0.
    int asked = 0;
    std::vector<uint8_t> request;  // as sent
};

class FetchTest : public ::testing::Test {
protected:
    // Each store gets its own simulated disk, so what the getter holds is separate from the
    // provider's copy and can be damaged or restarted on its own. The stores are opened in the
    // body because open() needs the runtime handle, which is initialised after both disks.
    FetchTest()
        : provider_disk(testing::SimFileSystem::create()),
          getter_disk(testing::SimFileSystem::create()),
          runtime(rt::Runtime::multi_thread({.worker_threads = 2})) {
        provider = open("/a", provider_disk);
        getter = open("/b", getter_disk);
    }

    Store open(const char* root, std::shared_ptr<testing::SimFileSystem> disk) {
        auto options = StoreOptions::new_(root);
        options.fs = std::move(disk);
        return *Store::open(std::string(root) + "/blobs.db", options, runtime.handle());
    }
    // Syncs, closes and reopens the getter's store on the same simulated disk, so only what
    // reached that disk survives, as after a process restart.
    void restart_getter() {
        (void)getter->sync_blocking();
        getter.reset();
        getter = open("/b", getter_disk);
    }
    lattin::Hash add(Store& store, const std::vector<uint8_t>& data) {
        return store.import_blocking(testing::memory_import(data))->first.hash();
    }

    // Writes the verified chunk groups `groups` of `data` into the getter's
    // entry for it, as a fetch would; syncs after the first `synced` of them.
    void write_groups(const std::vector<uint8_t>& data, const std::vector<uint64_t>& groups,
                      std::size_t synced = SIZE_MAX) {
        // Computes the root hash from the data itself, independent of any store, so the entry is
        // created under the same hash the provider uses.
        const auto hash = lattin::PreOrderOutboard::create(data, lattin::kBlockSize).root();
        auto entry = *getter->get_or_create_blocking(hash);
        for (std::size_t i = 0; i < groups.size(); ++i) {
            const auto g = groups[i];
            const auto ranges = ChunkRanges::from_range(ChunkNum(g * 16), ChunkNum(g * 16 + 16));
            // Builds the provider's encoded response for just this group and decodes it back into
            // verified batch items. Only these items are written, as a real fetch would write
            // them.
            const auto rec = testing::record(data, ranges);
            lattin::ResponseDecoder decoder(hash, ranges, data.size(), lattin::kBlockSize);
            lattin::MemorySource source(std::span(rec.bytes).subspan(8));
            std::vector<BatchItem> batch;
            while (auto item = decoder.next(source)) batch.push_back(std::move(**item));
            auto outcome = entry.write_batch(data.size(), batch);
            ASSERT_TRUE(outcome.has_value());
            // When a write moves the entry to files, the entry must be notified before further
            // writes.
            if (*outcome == WriteOutcome::MovedToFiles) {
                ASSERT_TRUE(entry.notify_file_created().has_value());
            }
            // With synced = 3, for example, the entry is synced once, right after the third group
            // (index 2), and later groups stay unsynced.
            if (i + 1 == synced) {
                ASSERT_TRUE(entry.sync().has_value());
            }
        }
        if (synced == SIZE_MAX) {
            ASSERT_TRUE(entry.sync().has_value());
        }
        // The store has recorded the partial entry before its handle goes.
        ASSERT_TRUE(getter->sync_blocking().has_value());
    }

    // What the getter's store holds of `hash` once every message sent to it
    // so far is handled (a completion is queued, not awaited).
    std::optional<std::vector<uint8_t>> held(const lattin::Hash& hash, bool* complete = nullptr) {
        EXPECT_TRUE(getter->sync_blocking().has_value());
        auto entry = getter->get_blocking(hash);
        if (!entry || !*entry) return std::nullopt;
        if (complete != nullptr) *complete = (*entry)->is_complete();
        return (*entry)->read_data_at(0, UINT64_MAX)->to_vec();
    }

    // A connection to a provider over `provider`'s store.
    GetConnection connect(FetchRun& run, std::optional<std::size_t> cut = std::nullopt) {
        // The outer lambda counts each connection request. The inner one opens a fresh in-memory
        // duplex, spawns the provider's serve_stream on the far side, and wraps our send side to
        // record the request. When `cut` is given, the receive side is wrapped in CutRecv with
        // that byte count.
        return [this, &run, cut]() -> rt::awaitable<std::expected<FetchConnection, FetchError>> {
            ++run.asked;
            co_return FetchConnection([this, &run, cut]() -> rt::awaitable<std::expected<StreamPair, quic::ConnectionError>> {
                auto [ours, theirs] = testing::memory_duplex();
                StreamResponder responder{EventSender(), 1, node.public_key(), std::move(theirs.send)};
                rt::spawn(serve_stream(*provider, std::move(theirs.recv), std::move(responder), {}));
                StreamPair pair = std::move(ours).into_pair();
                pair.send = std::make_unique<RecordingSend>(std::move(pair.send), run.request);
                if (cut) pair.recv = std::make_unique<testing::CutRecv>(std::move(pair.recv), *cut);
                co_return pair;
            });
        };
    }

    // listen = false closes the receiver up front, so every progress send fails. Events are
    // drained only after the fetch ends, so the channel capacity of 1024 bounds how many events a
    // run can buffer.
    FetchRun fetch(HashAndFormat content, std::optional<std::size_t> cut = std::nullopt, bool listen = true) {
        FetchRun run;
        auto [tx, rx] = rt::channel<FetchProgress>(1024);
        if (!listen) rx.close();
        auto progress = FetchProgressSender::wrap(AsyncChannelProgressSender<FetchProgress>(std::move(tx)));
        run.result = runtime.block_on(fetch_into_store(*getter, content, progress, connect(run, cut)));
        while (auto e = rx.try_recv()) run.events.push_back(std::move(*e));
        return run;
    }

    std::shared_ptr<testing::SimFileSystem> provider_disk, getter_disk;
    rt::Runtime runtime;
    std::optional<Store> provider, getter;
    SecretKey node = SecretKey::from_bytes(std::array<uint8_t, 32>{3});
};

// Collects the events of one alternative, keeping the order in which they were sent.
template <class E>
std::vector<E> events_of(const FetchRun& run) {
    std::vector<E> out;
    for (const auto& e : run.events) {
        if (const auto* x = std::get_if<E>(&e)) out.push_back(*x);
    }
    return out;
}

// The reference encoding of a single request, for comparing with what RecordingSend captured.
std::vector<uint8_t> request_bytes(const FetchRequest& request) {
    std::vector<uint8_t> out;
    encode_request({request}, out);
    return out;
}

TEST_F(FetchTest, ABlobTheStoreLacksIsFetchedWholeAndCompleted) {
    // Sizes 0, one byte past a group, and ten groups plus 5 bytes cover an empty blob, a short
    // last group and a multi-group blob.
    for (const uint64_t size : {uint64_t{0}, uint64_t{16385}, 10 * kGroup + 5}) {
        const auto data = pattern(size, 1);
        const auto hash = add(*provider, data);
        auto run = fetch(HashAndFormat::raw(hash));
        ASSERT_TRUE(run.result.has_value()) << run.result.error().debug_string();
        EXPECT_EQ(run.asked, 1);
        EXPECT_EQ(run.request, request_bytes(FetchRequest::whole_blob(hash)));
        EXPECT_EQ(run.result->request_bytes, 39u);
        EXPECT_EQ(run.result->response_bytes, testing::record(data, ChunkRanges::all()).bytes.size());
        bool complete = false;
        EXPECT_EQ(held(hash, &complete), data);
        EXPECT_TRUE(complete);
        // No local ranges (nothing was held), then the blob's own events.
        ASSERT_FALSE(run.events.empty());
        EXPECT_TRUE(events_of<fp::LocalRanges>(run).empty());
        const auto found = std::get<fp::FoundBlob>(run.events.front());
        EXPECT_EQ(found.hash, hash);
        EXPECT_EQ(found.size, size);
        EXPECT_EQ(found.child, 0u);
        EXPECT_EQ(std::get<fp::Done>(run.events.back()).id, found.id);
        // One Progress event per group, with at least one: size 0 gives 1, 16385 gives 2, and
        // 10*16384+5 gives 11.
        const auto groups = std::max<uint64_t>(1, (size + kGroup - 1) / kGroup);
        EXPECT_EQ(events_of<fp::Progress>(run).size(), groups);

        // Held now: one event, nothing asked.
        auto again = fetch(HashAndFormat::raw(hash));
        ASSERT_TRUE(again.result.has_value());
        EXPECT_EQ(*again.result, TransferStats{});
        EXPECT_EQ(again.asked, 0);
        ASSERT_EQ(again.events.size(), 1u);
        const auto local = std::get<fp::LocalRanges>(again.events[0]);
        EXPECT_EQ(local.size, (BlobSize{size, true}));
        EXPECT_EQ(local.valid_ranges, ChunkRangeSpec::all());
    }
}

TEST_F(FetchTest, APartialBlobAsksOnlyForWhatItLacks) {
    const auto data = pattern(10 * kGroup + 100, 2);
    const auto hash = add(*provider, data);
    // Groups 0-1 and 5-7: chunks 0..31 and 80..127.
    write_groups(data, {0, 1, 5, 6, 7});
    auto run = fetch(HashAndFormat::raw(hash));
    ASSERT_TRUE(run.result.has_value()) << run.result.error().debug_string();
    EXPECT_EQ(run.asked, 1);
    const auto local = events_of<fp::LocalRanges>(run);
    ASSERT_EQ(local.size(), 1u);
    // The spec alternates run lengths, starting with a valid run: valid for 0 chunks, then 32
    // valid, 48 missing, 48 valid. That gives chunks 0..31 and 80..127.
    EXPECT_EQ(local[0].valid_ranges, ChunkRangeSpec({0, 32, 48, 48}));
    EXPECT_EQ(local[0].size, (BlobSize{data.size(), false}));
    // The request asks for chunks 32..79 and from 128 on: spec 32, 48, 48.
    std::vector<uint8_t> expected = {0x00};
    expected.insert(expected.end(), hash.bytes.begin(), hash.bytes.end());
    expected.insert(expected.end(), {0x02, 0x00, 0x03, 0x20, 0x30, 0x30, 0x01, 0x00});
    EXPECT_EQ(run.request, expected);
    bool complete = false;
    EXPECT_EQ(held(hash, &complete), data);
    EXPECT_TRUE(complete);
    const auto missing = ChunkRanges::from_range(ChunkNum(32), ChunkNum(80)) | ChunkRanges::from_start(ChunkNum(128));
    EXPECT_EQ(run.result->response_bytes, testing::record(data, missing).bytes.size());

    // The same packing at the chunk level: chunks 0-1 and 5-7 valid is the
    // spec 0, 2, 3, 3, and a request for 2, 3, 3.
    LocalBlobInfo info{LocalBlobInfo::Kind::Partial, 100000, std::nullopt,
                       ChunkRanges::from_range(ChunkNum(0), ChunkNum(2)) | ChunkRanges::from_range(ChunkNum(5), ChunkNum(8))};
    EXPECT_EQ(ChunkRangeSpec::from_chunk_ranges(info.valid), ChunkRangeSpec({0, 2, 3, 3}));
    // The complement of the valid ranges: chunks 2..4 and everything from 8 on. Encoded, that is
    // the spec 2, 3, 3, whose last run is open-ended.
    const auto required = info.missing();
    std::vector<uint8_t> chunk_level = {0x00};
    chunk_level.insert(chunk_level.end(), hash.bytes.begin(), hash.bytes.end());
    chunk_level.insert(chunk_level.end(), {0x02, 0x00, 0x03, 0x02, 0x03, 0x03, 0x01, 0x00});
    EXPECT_EQ(request_bytes({hash, RangeSpecList::from_ranges(std::span(&required, 1))}), chunk_level);
}

TEST_F(FetchTest, AnInterruptedFetchResumesWithTheMissingRanges) {
    const auto data = pattern(12 * kGroup, 3);
    const auto hash = add(*provider, data);
    const auto full = testing::record(data, ChunkRanges::all()).bytes.size();
    // The receive side is cut after two fifths of the full response. The fetch fails, but what
    // arrived before the cut stays as a partial entry.
    auto first = fetch(HashAndFormat::raw(hash), full * 2 / 5);
    ASSERT_FALSE(first.result.has_value());
    EXPECT_EQ(first.result.error().kind(), FetchError::Kind::NotFound);
    bool complete = true;
    ASSERT_TRUE(held(hash, &complete).has_value());
    EXPECT_FALSE(complete);

    restart_getter();
    auto second = fetch(HashAndFormat::raw(hash));
    ASSERT_TRUE(second.result.has_value()) << second.result.error().debug_string();
    // What arrived before the cut is not asked for again.
    const auto valid = events_of<fp::LocalRanges>(second)[0].valid_ranges.to_chunk_ranges();
    // Expects a single valid range [0, n); with two boundaries, n divided by 16 gives the number
    // of whole groups held.
    const uint64_t groups_held = valid.boundaries().size() == 2 ? valid.boundaries()[1].value / 16 : 0;
    // At least three of the twelve groups must have been kept from the first run.
    EXPECT_GE(groups_held, 3u);
    EXPECT_EQ(valid, ChunkRanges::from_range(ChunkNum(0), ChunkNum(groups_held * 16)));
    EXPECT_EQ(second.result->response_bytes,
              testing::record(data, ChunkRanges::from_start(ChunkNum(groups_held * 16))).bytes.size());
    // A resumed fetch must cost well under a full one.
    EXPECT_LT(second.result->response_bytes, full * 7 / 10);
    EXPECT_EQ(held(hash, &complete), data);
    EXPECT_TRUE(complete);
}

TEST_F(FetchTest, DamageInTheProvidersStoreStopsAtTheDamagedGroup) {
    const auto data = pattern(6 * kGroup, 4);
    const auto hash = add(*provider, data);
    const auto path = provider->path_options().owned_data_path(hash);
    auto bytes = *provider_disk->read_all(path);
    // Flips a bit in group 3 (bytes 49152 onwards) of the provider's data file, so the provider's
    // verification fails from that group on.
    bytes[3 * kGroup + 7] ^= 0x40;
    provider_disk->write_all(path, bytes);
    auto run = fetch(HashAndFormat::raw(hash));
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().kind(), FetchError::Kind::NotFound);
    // Groups 0 to 2 arrived and stay; nothing of group 3 does (once the
    // store has handled what the fetch sent it, as in `held`).
    ASSERT_TRUE(getter->sync_blocking().has_value());
    auto entry = *getter->get_blocking(hash);
    ASSERT_TRUE(entry.has_value());
    auto valid = runtime.block_on(local_valid_ranges(*entry));
    // Chunks 0..47 are groups 0 to 2, the groups before the damage.
    EXPECT_EQ(valid, ChunkRanges::from_range(ChunkNum(0), ChunkNum(48)));
}

// Bytes a power cut left as zeros, though the sizes and the outboard say
// they were written, are not taken as valid: they are fetched again and the
// blob is completed with its real bytes.
TEST_F(FetchTest, ZerosAPowerCutLeftInAPartialEntryAreFetchedAgain) {
    const auto data = pattern(8 * kGroup, 5);
    const auto hash = add(*provider, data);
    // All six groups are written, but only the first three are synced.
    write_groups(data, {0, 1, 2, 3, 4, 5}, 3);  // synced after group 2
    const auto path = PathOptions::new_("/b").owned_data_path(hash);
    auto bytes = *getter_disk->read_all(path);
    ASSERT_EQ(bytes.size(), 6 * kGroup);
    // Zeroes groups 3 to 5 while leaving the file at full length.
    std::fill(bytes.begin() + 3 * kGroup, bytes.end(), 0);  // past the synced length
    getter_disk->write_all(path, bytes);
    restart_getter();

    auto entry = **getter->get_blocking(hash);
    // The outboard alone vouches for all six groups; the data does not.
    auto outboard = *EntryOutboard::open(entry);
    const auto all = ChunkRanges::all();
    auto from_outboard = lattin::valid_outboard_ranges(outboard, all);
    ChunkRanges claimed;
    while (auto r = from_outboard.next()) claimed.add_range(r->value().start, r->value().end);
    // Six groups are 96 chunks, and the outboard still covers all of them.
    EXPECT_EQ(claimed & ChunkRanges::from_range(ChunkNum(0), ChunkNum(96)),
              ChunkRanges::from_range(ChunkNum(0), ChunkNum(96)));
    // Checking the data against the outboard leaves only the synced 48 chunks valid.
    EXPECT_EQ(runtime.block_on(local_valid_ranges(entry)), ChunkRanges::from_range(ChunkNum(0), ChunkNum(48)));

    auto run = fetch(HashAndFormat::raw(hash));
    ASSERT_TRUE(run.result.has_value()) << run.result.error().debug_string();
    EXPECT_EQ(events_of<fp::LocalRanges>(run)[0].valid_ranges, ChunkRangeSpec({0, 48}));
    bool complete = false;
    EXPECT_EQ(held(hash, &complete), data);
    EXPECT_TRUE(complete);
}

TEST_F(FetchTest, APartialEntryIsFetchedWholeWhenUnreadableAndCompletedHereWhenWhole) {
    // Its data cannot be read: nothing counts as valid, and everything is
    // asked for (not nothing, which no provider could answer).
    const auto data = pattern(4 * kGroup, 6);
    const auto hash = add(*provider, data);
    write_groups(data, {0, 1});
    restart_getter();
    // Reads of the getter's data file fail from now on, so its chunks cannot be checked.
    getter_disk->fail_reads_of(PathOptions::new_("/b").owned_data_path(hash));
    auto run = fetch(HashAndFormat::raw(hash));
    ASSERT_TRUE(run.result.has_value()) << run.result.error().debug_string();
    EXPECT_EQ(run.asked, 1);
    EXPECT_EQ(events_of<fp::LocalRanges>(run)[0].valid_ranges, ChunkRangeSpec());
    // The request is identical to a fresh whole-blob request.
    EXPECT_EQ(run.request, request_bytes(FetchRequest::whole_blob(hash)));

    // Every group there but never completed: completed here, nothing asked.
    const auto whole = pattern(3 * kGroup + 10, 7);
    const auto whole_hash = add(*provider, whole);
    write_groups(whole, {0, 1, 2, 3});
    auto local = fetch(HashAndFormat::raw(whole_hash));
    ASSERT_TRUE(local.result.has_value()) << local.result.error().debug_string();
    EXPECT_EQ(local.asked, 0);
    EXPECT_EQ(*local.result, TransferStats{});
    EXPECT_EQ(events_of<fp::LocalRanges>(local)[0].valid_ranges, ChunkRangeSpec({0, 49}));
    bool complete = false;
    EXPECT_EQ(held(whole_hash, &complete), whole);
    EXPECT_TRUE(complete);
}

TEST_F(FetchTest, FailuresBeforeAndAtTheProvider) {
    // The provider lacks the blob: nothing is created here.
    const lattin::Hash unknown = lattin::PreOrderOutboard::create(pattern(100, 9), lattin::kBlockSize).root();
    auto run = fetch(HashAndFormat::raw(unknown));
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().kind(), FetchError::Kind::NotFound);
    // nullopt: the failed fetch left no entry behind in the getter's store.
    EXPECT_FALSE(held(unknown).has_value());
    // Nobody listens: a held blob ends at its first event, before a
    // connection is asked for.
    const auto hash = add(*getter, pattern(100, 8));
    auto deaf = fetch(HashAndFormat::raw(hash), std::nullopt, false);
    ASSERT_FALSE(deaf.result.has_value());
    EXPECT_EQ(deaf.result.error().kind(), FetchError::Kind::LocalFailure);
    EXPECT_EQ(deaf.asked, 0);
}

class FetchSeqTest : public FetchTest {
protected:
    // Three children of 5000, 5001 and 3*16384 bytes. The root blob is their hashes concatenated
    // in order, and everything is added to the provider only.
    FetchSeqTest() {
        for (uint32_t i = 0; i < 3; ++i) {
            kids.push_back(pattern(i == 2 ? 3 * kGroup : 5000 + i, 20 + i));
            hashes.push_back(add(*provider, kids.back()));
        }
        for (const auto& h : hashes) seq.insert(seq.end(), h.bytes.begin(), h.bytes.end());
        root = add(*provider, seq);
    }
    void expect_all_held() {
        for (std::size_t i = 0; i < kids.size(); ++i) {
            bool complete = false;
            EXPECT_EQ(held(hashes[i], &complete), kids[i]) << i;
            EXPECT_TRUE(complete) << i;
        }
    }
    std::vector<std::vector<uint8_t>> kids;
    std::vector<lattin::Hash> hashes;
    std::vector<uint8_t> seq;
    lattin::Hash root;
};

TEST_F(FetchSeqTest, WithoutTheRootEverythingComesOverOneRequest) {
    auto run = fetch({root, BlobFormat::HashSeq});
    ASSERT_TRUE(run.result.has_value()) << run.result.error().debug_string();
    EXPECT_EQ(run.asked, 1);
    EXPECT_EQ(run.request, request_bytes(FetchRequest::whole_sequence(root)));
    expect_all_held();
    const auto found = events_of<fp::FoundBlob>(run);
    ASSERT_EQ(found.size(), 4u);
    // Child index 0 is the root sequence; children 1 to 3 are the three blobs in sequence order.
    for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(found[i].child, i);
    EXPECT_EQ(events_of<fp::FoundHashSeq>(run)[0].children, 3u);
    EXPECT_EQ(events_of<fp::Done>(run).size(), 4u);

    // All held now: nothing to do, nothing asked.
    auto again = fetch({root, BlobFormat::HashSeq});
    ASSERT_TRUE(again.result.has_value());
    EXPECT_EQ(again.asked, 0);
    // One LocalRanges event for the root and one for each child, all complete.
    EXPECT_EQ(events_of<fp::LocalRanges>(again).size(), 4u);
}

TEST_F(FetchSeqTest, WithTheRootOnlyTheMissingRangesOfChildrenAreAsked) {
    add(*getter, seq);
    add(*getter, kids[0]);
    // Child 2 holds chunks 0..15 and 32..47 only.
    write_groups(kids[2], {0, 2});  // child 2: groups 0 and 2 of 3
    auto run = fetch({root, BlobFormat::HashSeq});
    ASSERT_TRUE(run.result.has_value()) << run.result.error().debug_string();
    const auto local = events_of<fp::LocalRanges>(run);
    // A LocalRanges event's child index is the blob's position in the sequence plus one, since
    // index 0 is the root.
    ASSERT_EQ(local.size(), 3u);  // root, child 0, child 2; none for the missing child 1
    EXPECT_EQ(local[0].child, 0u);
    EXPECT_EQ(local[1].child, 1u);
    EXPECT_EQ(local[2].child, 3u);
    // Valid for 0 chunks, then 16 valid, 16 missing, 16 valid.
    EXPECT_EQ(local[2].valid_ranges, ChunkRangeSpec({0, 16, 16, 16}));
    // Nothing of the root or child 0, child 1 whole, chunks 16..31 of child
    // 2 and from 48 on (past its end: its last chunk, proving its size).
    EXPECT_EQ(run.request, request_bytes({root, RangeSpecList({{2, ChunkRangeSpec::all()}, {1, ChunkRangeSpec({16, 16, 16})},
                                                               {1, ChunkRangeSpec()}})}));
    // Only the two children that were asked for are found: the missing one and the partial one.
    EXPECT_EQ(events_of<fp::FoundBlob>(run).size(), 2u);
    expect_all_held();
}

TEST_F(FetchSeqTest, ARootThatIsNoSequenceFailsBeforeAnyConnection) {
    // A 33-byte blob held locally and requested as a sequence; parsing it as one fails, so no
    // connection is made.
    const auto odd = pattern(33, 1);
    const auto odd_hash = add(*getter, odd);
    auto run = fetch({odd_hash, BlobFormat::HashSeq});
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error().kind(), FetchError::Kind::NoncompliantNode);
    EXPECT_EQ(run.result.error().cause().message(), "Failed to parse downloaded HashSeq: invalid hash sequence");
    EXPECT_EQ(run.asked, 0);
    // A whole child that was never completed is completed here; with every
    // other child held there is nothing to ask.
    add(*getter, seq);
    add(*getter, kids[0]);
    add(*getter, kids[1]);
    // Every group of child 2 is written, but the entry is not marked complete; the fetch completes
    // it locally.
    write_groups(kids[2], {0, 1, 2});
    auto local = fetch({root, BlobFormat::HashSeq});
    ASSERT_TRUE(local.result.has_value()) << local.result.error().debug_string();
    EXPECT_EQ(local.asked, 0);
    expect_all_held();
}

}  // namespace
}  // namespace pellix::blobs
