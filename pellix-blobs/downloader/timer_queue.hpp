// Node timers of the download actor (retry delays, idle connections): each
// entry is a node with a deadline on the actor's clock and a key by which it
// can be removed. The actor owns it; not locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>

#include "pellix/base/key.hpp"

namespace pellix::blobs::downloader {

class TimerQueue {
public:
    using Key = uint64_t;
    using TimePoint = std::chrono::steady_clock::time_point;

    Key insert(const NodeId& node, TimePoint deadline) {
        Key key = next_key_++;
        by_deadline_.emplace(std::pair(deadline, key), node);
        deadlines_.emplace(key, deadline);
        return key;
    }
    // The node of a live entry, which is gone afterwards.
    std::optional<NodeId> remove(Key key) {
        auto it = deadlines_.find(key);
        if (it == deadlines_.end())
            return std::nullopt;
        auto entry = by_deadline_.extract(std::pair(it->second, key));
        deadlines_.erase(it);
        return entry.mapped();
    }
    bool contains(Key key) const { return deadlines_.contains(key); }
    bool empty() const { return deadlines_.empty(); }
    // The entry that expires first (of equal deadlines, the older).
    std::optional<Key> first_key() const {
        if (by_deadline_.empty())
            return std::nullopt;
        return by_deadline_.begin()->first.second;
    }
    std::optional<TimePoint> next_deadline() const {
        if (by_deadline_.empty())
            return std::nullopt;
        return by_deadline_.begin()->first.first;
    }
    // Takes the first entry whose deadline has come by `now`.
    std::optional<NodeId> pop_expired(TimePoint now) {
        if (by_deadline_.empty() || by_deadline_.begin()->first.first > now)
            return std::nullopt;
        auto entry = by_deadline_.extract(by_deadline_.begin());
        deadlines_.erase(entry.key().second);
        return entry.mapped();
    }

private:
    Key next_key_ = 0;
    std::map<std::pair<TimePoint, Key>, NodeId> by_deadline_;
    std::unordered_map<Key, TimePoint> deadlines_;
};

}  // namespace pellix::blobs::downloader
