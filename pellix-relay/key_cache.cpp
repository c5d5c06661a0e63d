/*
 * Keeps a bounded least-recently-used set of validated keys. `order` holds the NodeIds, most
 * recent first, and `index` maps each key's 32 raw bytes to its node in `order`; the two change
 * together under the mutex. A hit moves the node to the front. A miss validates the bytes and
 * inserts only a valid key, evicting the back node when the set is full. With no state, every call
 * just validates.
 */
#include "pellix-relay/key_cache.hpp"

#include <fmt/format.h>

#include <array>
#include <list>
#include <map>
#include <mutex>

namespace pellix {

struct KeyCache::State {
    explicit State(std::size_t capacity) : capacity(capacity) {}
    std::mutex mutex;
    const std::size_t capacity;
    std::list<NodeId> order;  // most recently used first
    // Each entry points into `order`; splices and insertions on a std::list leave these iterators
    // valid.
    std::map<std::array<uint8_t, 32>, std::list<NodeId>::iterator> index;
};

KeyCache::KeyCache(std::size_t capacity) {
    // Capacity 0 leaves state_ null, which every method treats as the absent cache.
    if (capacity > 0) {
        state_ = std::make_shared<State>(capacity);
    }
}

namespace {

std::expected<NodeId, Error> validate(std::span<const uint8_t> bytes) {
    auto key = PublicKey::from_bytes(bytes);
    if (!key) {
        return std::unexpected(Error("Cannot decompress Edwards point"));
    }
    return *key;
}

}  // namespace

std::expected<NodeId, Error> KeyCache::key_from_slice(std::span<const uint8_t> bytes) const {
    if (bytes.size() != 32) {
        return std::unexpected(Error(fmt::format("invalid public key length: {}", bytes.size())));
    }
    if (!state_) {
        return validate(bytes);
    }
    std::array<uint8_t, 32> raw{};
    std::copy(bytes.begin(), bytes.end(), raw.begin());
    std::lock_guard lock(state_->mutex);
    if (auto it = state_->index.find(raw); it != state_->index.end()) {
        state_->order.splice(state_->order.begin(), state_->order, it->second);
        return *it->second;
    }
    // Validation runs while the lock is held, so concurrent misses on one cache take turns.
    auto key = validate(bytes);
    if (!key) {
        return key;
    }
    // The evicted entry is found again by its NodeId's as_bytes(), which must equal the raw bytes
    // it was inserted under.
    if (state_->order.size() >= state_->capacity) {
        state_->index.erase(state_->order.back().as_bytes());
        state_->order.pop_back();
    }
    state_->order.push_front(*key);
    state_->index.emplace(raw, state_->order.begin());
    return key;
}

std::size_t KeyCache::size() const {
    if (!state_) return 0;
    std::lock_guard lock(state_->mutex);
    return state_->order.size();
}

bool KeyCache::contains(const NodeId& key) const {
    if (!state_) return false;
    std::lock_guard lock(state_->mutex);
    return state_->index.contains(key.as_bytes());
}

}  // namespace pellix
