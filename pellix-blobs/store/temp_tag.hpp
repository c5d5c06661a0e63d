// Temporary tags: in-memory guards that keep content from being deleted
// while something uses it, and the names of automatic persistent tags.
//
// The store owns one `TempCounters` registry (a map from hash to the number
// of live guards per format, behind a read-write lock). `TempTag` is a
// move-only guard for one `HashAndFormat`: made by `TempCounters::temp_tag`
// (count +1), dropped on any thread (count -1). A guard holds only a weak
// reference to the registry, so it may outlive the store; its end then does
// nothing. The store actor asks `contains` before it deletes a hash.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "pellix-blobs/store/types.hpp"

namespace pellix::blobs {

struct TempCounts {
    uint64_t raw = 0;
    uint64_t hash_seq = 0;
    friend bool operator==(const TempCounts&, const TempCounts&) = default;
};

class TempTag;

class TempCounters : public std::enable_shared_from_this<TempCounters> {
public:
    static std::shared_ptr<TempCounters> create() { return std::shared_ptr<TempCounters>(new TempCounters()); }

    TempTag temp_tag(const HashAndFormat& content);
    // Whether any guard of the hash lives, whatever its format.
    bool contains(const Hash& hash) const;
    std::optional<TempCounts> counts(const Hash& hash) const;
    size_t len() const;

    // The counter changes behind the guards (also for tests).
    void inc(const HashAndFormat& content);
    void dec(const HashAndFormat& content);

private:
    TempCounters() = default;
    mutable std::shared_mutex mutex_;
    std::map<Hash, TempCounts> map_;
};

class TempTag {
public:
    // A guard that tells nobody when it ends.
    explicit TempTag(HashAndFormat content) : inner_(content) {}
    TempTag(TempTag&& other) noexcept : inner_(other.inner_), on_drop_(std::move(other.on_drop_)) {
        other.on_drop_.reset();
    }
    TempTag& operator=(TempTag&& other) noexcept {
        if (this != &other) {
            release();
            inner_ = other.inner_;
            on_drop_ = std::move(other.on_drop_);
            other.on_drop_.reset();
        }
        return *this;
    }
    TempTag(const TempTag&) = delete;
    TempTag& operator=(const TempTag&) = delete;
    ~TempTag() { release(); }

    const Hash& hash() const { return inner_.hash; }
    BlobFormat format() const { return inner_.format; }
    const HashAndFormat& hash_and_format() const { return inner_; }
    // Ends the guard now, without waiting for its destruction.
    void leak() { on_drop_.reset(); }

private:
    friend class TempCounters;
    TempTag(HashAndFormat content, std::weak_ptr<TempCounters> on_drop)
        : inner_(content), on_drop_(std::move(on_drop)) {}
    void release() {
        auto hook = on_drop_.lock();
        on_drop_.reset();
        if (hook) hook->dec(inner_);
    }

    HashAndFormat inner_;
    std::weak_ptr<TempCounters> on_drop_;
};

// A new automatic tag name for `now`: "auto-" and the UTC time as
// 2025-03-14T09:26:53.589Z, then "-1", "-2", ... while `exists` says the
// name is taken. A lookup that fails ends the search with its failure: a
// name not known to be free could replace someone's tag.
std::expected<Tag, ActorError> auto_tag(std::chrono::system_clock::time_point now,
                                        const std::function<std::expected<bool, ActorError>(const Tag&)>& exists);

}  // namespace pellix::blobs
