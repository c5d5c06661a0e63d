// A map from file offset to cached page with second-chance eviction.
//
// Offsets are remembered in the order they entered; eviction takes the
// oldest entry that was not read since it last came up, passing over (once)
// those that were. A hit only sets an atomic flag, so `get` may run on many
// threads under a shared lock; every change needs exclusive access, which the
// page cache's locks provide.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <optional>
#include <unordered_map>
#include <utility>

namespace tulm {

template <class V>
class LruCache {
public:
    LruCache() = default;
    LruCache(const LruCache&) = delete;
    LruCache& operator=(const LruCache&) = delete;

    // Returns the previous value; a new offset goes to the back of the queue,
    // a present one keeps its place. Either way its flag is cleared.
    std::optional<V> insert(uint64_t key, V value) {
        auto [it, inserted] = entries_.try_emplace(key, std::move(value));
        if (inserted) {
            queue_.push_back(key);
            return std::nullopt;
        }
        std::optional<V> old(std::move(it->second.value));
        it->second.value = std::move(value);
        it->second.second_chance.store(false, std::memory_order_relaxed);
        return old;
    }

    // A hit marks the entry as read; safe under shared access.
    const V* get(uint64_t key) const {
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        // Only write the flag when it changes: hot pages are read by many
        // threads, and a store on every hit would bounce the cache line.
        if (!it->second.second_chance.load(std::memory_order_relaxed)) {
            it->second.second_chance.store(true, std::memory_order_relaxed);
        }
        return &it->second.value;
    }

    // Exclusive access: the value for changing it in place; marks it as read.
    V* get_mut(uint64_t key) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        it->second.second_chance.store(true, std::memory_order_relaxed);
        return &it->second.value;
    }

    bool contains(uint64_t key) const { return entries_.contains(key); }

    std::optional<V> remove(uint64_t key) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return std::nullopt;
        std::optional<V> out(std::move(it->second.value));
        entries_.erase(it);
        // Keep stale offsets in proportion to the live entries without a scan.
        if (queue_.size() > 2 * entries_.size()) {
            size_t n = queue_.size() == 1 ? 1 : 2;
            for (size_t i = 0; i < n && !queue_.empty(); ++i) {
                uint64_t front = queue_.front();
                queue_.pop_front();
                auto live = entries_.find(front);
                if (live != entries_.end()) {
                    live->second.second_chance.store(false, std::memory_order_relaxed);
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
            auto it = entries_.find(key);
            if (it == entries_.end()) continue;  // stale
            bool expected = true;
            if (it->second.second_chance.compare_exchange_strong(expected, false,
                                                                 std::memory_order_relaxed)) {
                queue_.push_back(key);
                continue;
            }
            std::pair<uint64_t, V> out(key, std::move(it->second.value));
            entries_.erase(it);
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
        for (auto& [key, entry] : entries_) f(key, entry.value);
    }

private:
    struct Entry {
        explicit Entry(V v) : value(std::move(v)) {}
        V value;
        mutable std::atomic<bool> second_chance{false};
    };

    std::unordered_map<uint64_t, Entry> entries_;
    std::deque<uint64_t> queue_;
};

}  // namespace tulm
