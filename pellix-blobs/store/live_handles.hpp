// The live entry handles of a store: at most one per blob, shared by the
// store actor and the callers that answer `get` themselves.
//
// A caller that misses here reads the latest commit on its own thread and
// offers the handle it built; the offer is taken only when nothing could
// have changed the blob since the caller looked:
//   - the actor marks every hash a write message names as changing before it
//     handles the message, and clears the marks after the batch committed;
//     while a hash is marked, callers neither take its live handle nor offer
//     one (they ask the actor, which answers after the commit);
//   - clearing bumps the generation of each shard it touched, so an offer
//     built from a snapshot older than that commit is refused.
// The actor itself finds and replaces handles through the same map, so a
// handle it detaches or retires is never offered back from an older state.
//
// Threads: any. Each of the 64 shards has its own lock; dead handles are
// swept from a shard whenever it has doubled since its last sweep.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "pellix-blobs/store/entry.hpp"

namespace pellix::blobs {

class LiveHandles {
public:
    // What a caller saw before it read the database.
    struct Seen {
        std::optional<LattinFileHandle> live;  // the live handle, when not changing
        bool changing = false;                 // the actor is changing the blob
        uint64_t generation = 0;
    };
    Seen look(const Hash& hash) const;
    // The caller's handle becomes the live one unless a live one exists
    // (returned instead) or the blob changed since `seen` (none: ask the
    // actor). `handle` absent: the caller found no entry; the answer is the
    // live handle a writer created meanwhile, or none.
    struct Offer {
        bool taken = false;
        std::optional<LattinFileHandle> handle;
    };
    Offer offer(const Hash& hash, std::optional<LattinFileHandle> handle, const Seen& seen);

    // The actor's side.
    std::optional<LattinFileHandle> get(const Hash& hash) const;
    // Inserts `handle` unless a live one exists, which is returned instead.
    LattinFileHandle insert(LattinFileHandle handle);
    void erase(const Hash& hash);
    void begin_change(const Hash& hash);
    // Every hash at once (a pass over all entries).
    void begin_change_all();
    // After a commit: the changes are visible to readers.
    void end_changes();
    void sweep();

private:
    struct KeyHash {
        size_t operator()(const Hash& h) const noexcept;
    };
    struct Shard {
        mutable std::mutex mutex;
        std::unordered_map<Hash, std::weak_ptr<LattinFileHandle::Inner>, KeyHash> handles;
        std::unordered_set<Hash, KeyHash> changing;
        bool all_changing = false;
        uint64_t generation = 0;
        size_t sweep_at = 16;

        bool is_changing(const Hash& hash) const { return all_changing || changing.contains(hash); }
        std::optional<LattinFileHandle> live(const Hash& hash) const;
        void put(LattinFileHandle handle);
    };
    static constexpr size_t kShards = 64;
    Shard& shard(const Hash& hash) { return shards_[hash.bytes[0] % kShards]; }
    const Shard& shard(const Hash& hash) const { return shards_[hash.bytes[0] % kShards]; }

    std::array<Shard, kShards> shards_;
};

}  // namespace pellix::blobs
