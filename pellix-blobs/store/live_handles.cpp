/*
 * Implements the sharded handle map. Each call locks only the shard picked by the hash's first
 * byte, except the begin_change_all, end_changes and sweep passes, which lock every shard in turn.
 * Entries are weak references, so the map never keeps a handle alive. look and offer together
 * publish a reader's handle only when no change mark and no generation bump happened in between.
 */
#include "pellix-blobs/store/live_handles.hpp"

#include <algorithm>
#include <cstring>

namespace pellix::blobs {

// Bytes 8 to 15 feed the bucket, apart from byte 0, which picks the shard.
size_t LiveHandles::KeyHash::operator()(const Hash& h) const noexcept {
    // The bytes of a content hash are uniform already.
    size_t v;
    std::memcpy(&v, h.bytes.data() + 8, sizeof v);
    return v;
}

std::optional<LattinFileHandle> LiveHandles::Shard::live(const Hash& hash) const {
    auto it = handles.find(hash);
    if (it == handles.end()) return std::nullopt;
    return LattinFileHandle::upgrade(it->second);
}

void LiveHandles::Shard::put(LattinFileHandle handle) {
    handles.insert_or_assign(handle.hash(), handle.downgrade());
    // For example, a shard with 16 entries is swept; if 5 survive, the next sweep waits for 16
    // entries, and if 20 survive, for 40.
    if (handles.size() >= sweep_at) {
        std::erase_if(handles, [](const auto& kv) { return kv.second.expired(); });
        sweep_at = std::max<size_t>(16, handles.size() * 2);
    }
}

LiveHandles::Seen LiveHandles::look(const Hash& hash) const {
    const Shard& s = shard(hash);
    std::lock_guard lock(s.mutex);
    Seen seen;
    seen.generation = s.generation;
    seen.changing = s.is_changing(hash);
    if (!seen.changing) seen.live = s.live(hash);
    return seen;
}

LiveHandles::Offer LiveHandles::offer(const Hash& hash, std::optional<LattinFileHandle> handle, const Seen& seen) {
    Shard& s = shard(hash);
    std::lock_guard lock(s.mutex);
    // Order matters: a change mark refuses outright, an existing live handle wins even across a
    // generation bump, and only then is the snapshot's age checked.
    if (s.is_changing(hash)) return {};
    if (auto live = s.live(hash)) return {true, std::move(live)};
    if (s.generation != seen.generation) return {};
    // With no handle the offer is still taken and answers none.
    if (handle) s.put(*handle);
    return {true, std::move(handle)};
}

std::optional<LattinFileHandle> LiveHandles::get(const Hash& hash) const {
    const Shard& s = shard(hash);
    std::lock_guard lock(s.mutex);
    return s.live(hash);
}

LattinFileHandle LiveHandles::insert(LattinFileHandle handle) {
    Shard& s = shard(handle.hash());
    std::lock_guard lock(s.mutex);
    if (auto live = s.live(handle.hash())) return std::move(*live);
    s.put(handle);
    return handle;
}

void LiveHandles::erase(const Hash& hash) {
    Shard& s = shard(hash);
    std::lock_guard lock(s.mutex);
    s.handles.erase(hash);
}

void LiveHandles::begin_change(const Hash& hash) {
    Shard& s = shard(hash);
    std::lock_guard lock(s.mutex);
    s.changing.insert(hash);
}

void LiveHandles::begin_change_all() {
    for (Shard& s : shards_) {
        std::lock_guard lock(s.mutex);
        s.all_changing = true;
    }
}

void LiveHandles::end_changes() {
    for (Shard& s : shards_) {
        std::lock_guard lock(s.mutex);
        // Untouched shards keep their generation, so pending offers on them stay valid.
        if (!s.all_changing && s.changing.empty()) continue;
        s.all_changing = false;
        s.changing.clear();
        ++s.generation;
    }
}

void LiveHandles::sweep() {
    for (Shard& s : shards_) {
        std::lock_guard lock(s.mutex);
        std::erase_if(s.handles, [](const auto& kv) { return kv.second.expired(); });
        s.sweep_at = std::max<size_t>(16, s.handles.size() * 2);
    }
}

}  // namespace pellix::blobs
