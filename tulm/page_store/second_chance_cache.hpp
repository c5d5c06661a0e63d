// A map from file offset to cached page with second-chance eviction.
//
// Offsets are remembered in the order they entered; eviction takes the
// oldest entry that was not read since it last came up, passing over (once)
// those that were. A hit only sets an atomic flag, so `get` may run on many
// threads under a shared lock; every change needs exclusive access, which the
// page cache's locks provide.
//
// The map is flat (u64_map.hpp): a hit reads one slot holding both the key
// and the value, so a page lookup costs one cache line before the page.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <utility>

#include "tulm/page_store/u64_map.hpp"

namespace tulm {

template <class V>
class SecondChanceCache {
public:
    SecondChanceCache() = default;
    SecondChanceCache(const SecondChanceCache&) = delete;
    SecondChanceCache& operator=(const SecondChanceCache&) = delete;

    // Returns the previous value; a new offset goes to the back of the queue,
    // a present one keeps its place. Either way its flag is cleared.
    std::optional<V> insert(uint64_t key, V value) {
        auto [entry, inserted] = entries_.try_emplace(key, std::move(value));
        if (inserted) {
            queue_.push_back(key);
            return std::nullopt;
        }
        std::optional<V> old(std::move(entry->value));
        entry->value = std::move(value);
        entry->second_chance.store(false, std::memory_order_relaxed);
        return old;
    }

    // A hit marks the entry as read; safe under shared access.
    const V* get(uint64_t key) const {
        const Entry* entry = entries_.find(key);
        if (entry == nullptr) return nullptr;
        // Only write the flag when it changes: hot pages are read by many
        // threads, and a store on every hit would bounce the cache line.
        if (!entry->second_chance.load(std::memory_order_relaxed)) {
            entry->second_chance.store(true, std::memory_order_relaxed);
        }
        return &entry->value;
    }

    // Exclusive access: the value for changing it in place; marks it as read.
    V* get_mut(uint64_t key) {
        Entry* entry = entries_.find(key);
        if (entry == nullptr) return nullptr;
        entry->second_chance.store(true, std::memory_order_relaxed);
        return &entry->value;
    }

    bool contains(uint64_t key) const { return entries_.contains(key); }

    std::optional<V> remove(uint64_t key) {
        Entry* entry = entries_.find(key);
        if (entry == nullptr) return std::nullopt;
        std::optional<V> out(std::move(entry->value));
        entries_.erase(key);
        // Keep stale offsets in proportion to the live entries without a scan.
        if (queue_.size() > 2 * entries_.size()) {
            size_t n = queue_.size() == 1 ? 1 : 2;
            for (size_t i = 0; i < n && !queue_.empty(); ++i) {
                uint64_t front = queue_.front();
                queue_.pop_front();
                if (Entry* live = entries_.find(front)) {
                    live->second_chance.store(false, std::memory_order_relaxed);
                    queue_.push_back(front);
                }
            }
        }
        return out;
    }

    std::optional<std::pair<uint64_t, V>> pop_victim() {
        if (entries_.empty()) {
            queue_.clear();
            return std::nullopt;
        }
        while (!queue_.empty()) {
            uint64_t key = queue_.front();
            queue_.pop_front();
            Entry* entry = entries_.find(key);
            if (entry == nullptr) continue;  // stale
            bool expected = true;
            if (entry->second_chance.compare_exchange_strong(expected, false,
                                                             std::memory_order_relaxed)) {
                queue_.push_back(key);
                continue;
            }
            std::pair<uint64_t, V> out(key, std::move(entry->value));
            entries_.erase(key);
            return out;
        }
        return std::nullopt;
    }

    void clear() {
        entries_.clear();
        queue_.clear();
    }

    size_t len() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    size_t queue_len() const { return queue_.size(); }

    // Visits every entry in the map's order (exclusive access).
    template <class F>
    void for_each(F&& f) {
        entries_.for_each([&](uint64_t key, Entry& entry) { f(key, entry.value); });
    }

private:
    struct Entry {
        explicit Entry(V v) : value(std::move(v)) {}
        // Entries move when the flat map grows or closes a gap, always
        // under exclusive access.
        Entry(Entry&& o) noexcept
            : value(std::move(o.value)), second_chance(o.second_chance.load(std::memory_order_relaxed)) {}
        V value;
        mutable std::atomic<bool> second_chance{false};
    };

    U64Map<Entry> entries_;
    std::deque<uint64_t> queue_;
};

}  // namespace tulm
