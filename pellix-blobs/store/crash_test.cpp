// Power cuts at every change a scripted scenario makes to the disk.
//
// The scenario imports blobs (inline, owned, a user's file copied through
// the temporary folder, by reference), receives one in pieces (memory to
// files, then complete), tags, deletes (files go after the commit) and hands
// a blob's file over to the user. Each call
// that returns success is recorded as acknowledged. For each crash point the
// scenario runs on a fresh simulated disk that loses power just before that
// change; the disk then forgets what was not durable, the store is reopened
// and checked: every acknowledged operation is there, every owned row has
// its file at its size, every complete entry hashes to its key.
//
// PELLIX_BLOBS_CRASH_POINTS: how many crash points to try, spread evenly
// over the scenario (default 40; 0 means every one).
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "lattin-tree/outboard.hpp"
#include "pellix-blobs/store/import.hpp"
#include "pellix-blobs/store/store.hpp"
#include "pellix-blobs/store/testing/blobs.hpp"
#include "pellix-blobs/store/testing/sim_file_system.hpp"

namespace pellix::blobs {
namespace {

using testing::memory_import;
using testing::pattern;
using testing::SimFileSystem;
using testing::verified_blob;

enum class Known : uint8_t { Present, Absent, Either };

struct Model {
    std::map<Hash, Known> blobs;
    std::map<std::string, std::pair<Known, Hash>> tags;
};

StoreOptions options_on(const std::shared_ptr<SimFileSystem>& disk) {
    auto o = StoreOptions::new_("/s");
    o.fs = disk;
    return o;
}

// Runs the scenario until a call fails; records what was acknowledged.
void scenario(const Store& store, Model& model) {
    auto blob_op = [&](const Hash& h, Known after, auto&& call) {
        auto before = model.blobs.contains(h) ? model.blobs[h] : Known::Absent;
        model.blobs[h] = before == after ? after : Known::Either;
        if (!call()) return false;
        model.blobs[h] = after;
        return true;
    };
    auto tag_op = [&](const std::string& name, Known after, const Hash& value, auto&& call) {
        auto before = model.tags.contains(name) ? model.tags[name].first : Known::Absent;
        model.tags[name] = {before == after ? after : Known::Either, value};
        if (!call()) return false;
        model.tags[name] = {after, value};
        return true;
    };
    auto import = [&](const std::vector<uint8_t>& data) {
        auto cmd = memory_import(data);
        const Hash h = cmd.content_id.hash;
        return blob_op(h, Known::Present, [&] { return store.import_blocking(std::move(cmd)).has_value(); });
    };

    const auto small = pattern(1000, 1), big = pattern(70000, 2), received = pattern(90000, 3),
               temp = pattern(50000, 4), external = pattern(40000, 5);
    const Hash h_small = verified_blob(small).hash, h_big = verified_blob(big).hash;
    if (!import(small) || !import(big)) return;
    if (!tag_op("a", Known::Present, h_small,
                [&] { return store.set_tag_blocking(Tag::from("a"), HashAndFormat::raw(h_small)).has_value(); })) {
        return;
    }

    // A blob received in two pieces, its partial state synced in between.
    auto rblob = verified_blob(received);
    const size_t half = rblob.items.size() / 2;
    bool received_ok = blob_op(rblob.hash, Known::Present, [&] {
        auto h = store.get_or_create_blocking(rblob.hash);
        if (!h || !h->write_batch(received.size(), std::span(rblob.items).first(half))) return false;
        if (!h->notify_file_created() || !h->sync() || !store.sync_blocking()) return false;
        if (!h->write_batch(received.size(), std::span(rblob.items).subspan(half))) return false;
        if (!h->sync() || !store.insert_complete_blocking(*h)) return false;
        return store.sync_blocking().has_value();
    });
    if (!received_ok) return;

    // A user's file copied into the store's temporary folder, then moved
    // into its data folder.
    const Hash h_temp = verified_blob(temp).hash;
    if (!blob_op(h_temp, Known::Present, [&] {
            return import_file_sync(store, "/music/t.mp3", ImportMode::Copy, BlobFormat::Raw,
                                    discarding_import_progress())
                .has_value();
        })) {
        return;
    }

    // By reference to a user's file.
    auto ecmd = memory_import(external);
    ecmd.source = ImportSource::external("/music/e.mp3");
    if (!blob_op(ecmd.content_id.hash, Known::Present,
                 [&] { return store.import_blocking(std::move(ecmd)).has_value(); })) {
        return;
    }

    if (!tag_op("b", Known::Present, rblob.hash,
                [&] { return store.set_tag_blocking(Tag::from("b"), HashAndFormat::raw(rblob.hash)).has_value(); })) {
        return;
    }
    if (!blob_op(h_small, Known::Absent, [&] { return store.delete_blobs_blocking({h_small}).has_value(); })) return;
    // Handing the owned file of a blob over to the user.
    if (!blob_op(h_big, Known::Present,
                 [&] { return store.export_blob_blocking(h_big, "/out/big", ExportMode::TryReference).has_value(); })) {
        return;
    }
    (void)tag_op("a", Known::Absent, h_small, [&] {
        return store.delete_tags_blocking(Tag::from("a"), Tag::from("a0")).has_value();
    });
}

// Everything the store says after a reopen.
void check(const Store& store, SimFileSystem& disk, const Model& model, const std::string& where) {
    SCOPED_TRACE(where);
    auto hashes_to_key = [&](const Hash& h) {
        auto handle = store.get_blocking(h);
        ASSERT_TRUE(handle.has_value()) << handle.error().message;
        ASSERT_TRUE(handle->has_value());
        ASSERT_TRUE((*handle)->is_complete());
        auto data = (*handle)->read_data_at(0, UINT64_MAX);
        ASSERT_TRUE(data.has_value()) << data.error().message;
        auto ob = lattin::PreOrderOutboard::create(data->span(), kStoreBlockSize);
        EXPECT_EQ(ob.root(), h);
        auto stored_ob = (*handle)->read_outboard_at(0, UINT64_MAX);
        ASSERT_TRUE(stored_ob.has_value());
        EXPECT_EQ(stored_ob->to_vec(), ob.data());
    };
    for (const auto& [h, known] : model.blobs) {
        auto status = store.entry_status_blocking(h);
        ASSERT_TRUE(status.has_value()) << status.error().message;
        if (known == Known::Present) {
            EXPECT_EQ(*status, EntryStatus::Complete) << h.to_hex();
        } else if (known == Known::Absent) {
            EXPECT_EQ(*status, EntryStatus::NotFound) << h.to_hex();
        }
    }
    auto complete = store.blobs_blocking(complete_entry_filter);
    ASSERT_TRUE(complete.has_value());
    for (const auto& row : *complete) {
        ASSERT_TRUE(row.has_value());
        const auto& [h, state] = *row;
        const auto& c = state.as_complete();
        if (c.data_location.kind == DataLocation::Kind::Owned) {
            auto bytes = disk.read_all(store.path_options().owned_data_path(h));
            ASSERT_TRUE(bytes.has_value()) << "owned data file missing for " << h.to_hex();
            EXPECT_EQ(bytes->size(), c.data_location.size);
        }
        if (c.outboard_location == OutboardLocation::Owned) {
            auto bytes = disk.read_all(store.path_options().owned_outboard_path(h));
            ASSERT_TRUE(bytes.has_value()) << "owned outboard file missing for " << h.to_hex();
        }
        hashes_to_key(h);
    }
    auto tags = store.tags_blocking({}, {});
    ASSERT_TRUE(tags.has_value());
    std::map<std::string, Hash> found;
    for (const auto& t : *tags) found[std::string(t->first.bytes.begin(), t->first.bytes.end())] = t->second.hash;
    for (const auto& [name, entry] : model.tags) {
        if (entry.first == Known::Present) {
            ASSERT_TRUE(found.contains(name)) << name;
            EXPECT_EQ(found[name], entry.second);
        } else if (entry.first == Known::Absent) {
            EXPECT_FALSE(found.contains(name)) << name;
        }
    }
}

std::shared_ptr<SimFileSystem> fresh_disk() {
    auto disk = SimFileSystem::create();
    disk->create_dir_all("/music");
    disk->create_dir_all("/out");
    disk->write_all("/music/e.mp3", pattern(40000, 5));
    disk->write_all("/music/t.mp3", pattern(50000, 4));
    return disk;
}

TEST(StoreCrash, EveryAcknowledgedOperationSurvivesAPowerCut) {
    // A run without a cut counts the changes the scenario makes.
    uint64_t opened_at = 0, total = 0;
    {
        auto disk = fresh_disk();
        auto store = Store::open("/s/blobs.db", options_on(disk), std::nullopt);
        ASSERT_TRUE(store.has_value());
        opened_at = disk->changes();
        Model model;
        scenario(*store, model);
        ASSERT_TRUE(store->sync_blocking());
        total = disk->changes() - opened_at;
        check(*store, *disk, model, "without a cut");
    }
    ASSERT_GT(total, 20u);
    const char* env = std::getenv("PELLIX_BLOBS_CRASH_POINTS");
    uint64_t points = env ? std::strtoull(env, nullptr, 10) : 40;
    if (points == 0 || points > total) points = total;
    uint64_t checked = 0;
    for (uint64_t i = 0; i < points; ++i) {
        const uint64_t cut = opened_at + i * total / points;
        auto disk = fresh_disk();
        Model model;
        {
            auto store = Store::open("/s/blobs.db", options_on(disk), std::nullopt);
            ASSERT_TRUE(store.has_value());
            disk->cut_power_at(cut);
            scenario(*store, model);
        }
        disk->reboot();
        auto store = Store::open("/s/blobs.db", options_on(disk), std::nullopt);
        ASSERT_TRUE(store.has_value()) << "reopen after a cut at change " << cut << ": " << store.error().message;
        check(*store, *disk, model, "cut at change " + std::to_string(cut));
        if (::testing::Test::HasFailure()) break;
        ++checked;
    }
    std::printf("checked %llu of %llu crash points\n", static_cast<unsigned long long>(checked),
                static_cast<unsigned long long>(total));
}

}  // namespace
}  // namespace pellix::blobs
