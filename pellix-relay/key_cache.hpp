// A cache of node public keys already checked to be curve points, shared by
// every connection to one relay server: the frames of a busy relay name the
// same few peers over and over, and each check costs a point decompression.
//
// A `KeyCache` is a handle: copies share one least-recently-used set of a
// fixed capacity behind a mutex, so connections on different tasks may use
// it at once. Capacity 0 makes the absent cache, which checks every key.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <span>

#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"

namespace pellix {

class KeyCache {
public:
    explicit KeyCache(std::size_t capacity);
    // The absent cache.
    KeyCache() = default;

    // The key of 32 bytes; an error for another length or bytes that are no
    // curve point ("Cannot decompress Edwards point"), which is not cached.
    std::expected<NodeId, Error> key_from_slice(std::span<const uint8_t> bytes) const;

    bool is_absent() const { return state_ == nullptr; }
    std::size_t size() const;
    bool contains(const NodeId& key) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace pellix
