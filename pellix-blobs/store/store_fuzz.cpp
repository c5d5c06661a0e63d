// Fuzz target over the store's stored bytes.
//
// First byte even: the rest is an entry-state value; a value that decodes
// must encode and decode back to itself.
// First byte odd: the rest patches a small store's database file (pairs of a
// 3-byte little-endian offset and a byte to XOR there); the store opened on
// the damaged file must answer lookups, listings and reads with values or
// errors, never crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "pellix-blobs/store/store.hpp"
#include "pellix-blobs/store/testing/blobs.hpp"
#include "pellix-blobs/store/testing/sim_file_system.hpp"

namespace pellix::blobs {
namespace {

using testing::SimFileSystem;

void check_entry_state(std::span<const uint8_t> bytes) {
    auto state = EntryState::deserialize(bytes);
    if (!state) return;
    bool utf8 = true;
    if (state->is_complete()) {
        for (const auto& p : state->as_complete().data_location.paths) utf8 = utf8 && is_utf8_path(p);
    }
    if (!utf8) std::abort();  // the decoder lets no such path through
    auto again = EntryState::deserialize(state->as_bytes().span());
    if (!again || !(*again == *state)) std::abort();
    (void)HashAndFormat::from_bytes(bytes);
}

StoreOptions options_on(const std::shared_ptr<SimFileSystem>& disk) {
    auto o = StoreOptions::new_("/s");
    o.fs = disk;
    return o;
}

struct Image {
    std::vector<uint8_t> db;
    std::vector<std::pair<std::filesystem::path, std::vector<uint8_t>>> files;
    std::vector<Hash> hashes;
};

// A store with inline, owned and partial entries and a few tags.
const Image& image() {
    static const Image built = [] {
        Image out;
        auto disk = SimFileSystem::create();
        {
            auto store = Store::open("/s/blobs.db", options_on(disk), std::nullopt);
            if (!store) std::abort();
            for (uint64_t size : {10, 20000, 300000}) {
                auto r = store->import_blocking(testing::memory_import(testing::pattern(size)));
                if (!r) std::abort();
                out.hashes.push_back(r->first.hash());
                (void)store->set_tag_blocking(Tag::from("t" + std::to_string(size)), HashAndFormat::raw(r->first.hash()));
            }
            auto blob = testing::verified_blob(testing::pattern(50000, 1));
            auto h = store->get_or_create_blocking(blob.hash);
            if (!h || !h->write_batch(50000, std::span(blob.items).first(3)) || !h->notify_file_created()) std::abort();
            out.hashes.push_back(blob.hash);
            (void)store->sync_blocking();
        }
        out.db = *disk->read_all("/s/blobs.db");
        auto listing = disk->list_dir("/s/data");
        for (const auto& e : *listing) {
            out.files.emplace_back("/s/data/" + e.name, *disk->read_all("/s/data/" + e.name));
        }
        return out;
    }();
    return built;
}

void check_damaged_store(std::span<const uint8_t> patches) {
    const Image& img = image();
    auto db = img.db;
    for (size_t i = 0; i + 4 <= patches.size(); i += 4) {
        const size_t offset = patches[i] | patches[i + 1] << 8 | patches[i + 2] << 16;
        if (offset < db.size()) db[offset] ^= patches[i + 3];
    }
    auto disk = SimFileSystem::create();
    disk->create_dir_all("/s/data");
    disk->write_all("/s/blobs.db", std::move(db));
    for (const auto& [path, bytes] : img.files) disk->write_all(path, bytes);
    auto store = Store::open("/s/blobs.db", options_on(disk), std::nullopt);
    if (!store) return;
    (void)store->blobs_blocking(complete_entry_filter);
    (void)store->blobs_blocking(partial_entry_filter);
    (void)store->tags_blocking({}, {});
    for (const Hash& h : img.hashes) {
        (void)store->entry_status_blocking(h);
        (void)store->full_entry_state_blocking(h);
        if (auto handle = store->get_blocking(h); handle && *handle) {
            (void)(*handle)->read_data_at(0, 1 << 20);
            (void)(*handle)->read_outboard_at(0, 1 << 20);
        }
    }
    (void)store->set_tag_blocking(Tag::from("after"), HashAndFormat::raw(img.hashes[0]));
    (void)store->delete_blobs_blocking({img.hashes[1]});
    (void)store->sync_blocking();
}

}  // namespace
}  // namespace pellix::blobs

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    std::span<const uint8_t> rest(data + 1, size - 1);
    if (data[0] % 2 == 0) {
        pellix::blobs::check_entry_state(rest);
    } else {
        pellix::blobs::check_damaged_store(rest);
    }
    return 0;
}
