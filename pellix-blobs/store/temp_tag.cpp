/*
 * Counts live temporary guards per hash and per format in a map behind a read-write lock, and
 * builds automatic tag names. Changes take the exclusive lock and queries take the shared lock. A
 * hash stays in the map while either of its two counts is above zero.
 */
#include "pellix-blobs/store/temp_tag.hpp"

#include <fmt/format.h>

#include <mutex>

#include "pellix-blobs/util/log.hpp"
#include "platform/panic.hpp"

namespace pellix::blobs {

TempTag TempCounters::temp_tag(const HashAndFormat& content) {
    inc(content);
    // The count goes up before the guard exists, so the hash is protected from the moment the
    // guard is returned. The guard keeps only a weak reference back to this registry, which needs
    // shared ownership through create.
    return TempTag(content, weak_from_this());
}

void TempCounters::inc(const HashAndFormat& content) {
    std::unique_lock lock(mutex_);
    auto& c = map_[content.hash];
    uint64_t& n = content.format == BlobFormat::Raw ? c.raw : c.hash_seq;
    SLV_ASSERT(n != UINT64_MAX, "temporary tag counter overflow");
    ++n;
}

void TempCounters::dec(const HashAndFormat& content) {
    std::unique_lock lock(mutex_);
    auto it = map_.find(content.hash);
    if (it == map_.end()) {
        log::warn("pellix_blobs::store", "Decrementing non-existent temp tag");
        return;
    }
    uint64_t& n = content.format == BlobFormat::Raw ? it->second.raw : it->second.hash_seq;
    // A count already at zero stays at zero instead of wrapping around. The entry is erased once
    // both formats are zero: for example, raw 1 and hash_seq 0, with raw decremented, leaves no
    // entry for the hash.
    if (n > 0) --n;
    if (it->second.raw == 0 && it->second.hash_seq == 0) map_.erase(it);
}

bool TempCounters::contains(const Hash& hash) const {
    std::shared_lock lock(mutex_);
    return map_.contains(hash);
}

std::optional<TempCounts> TempCounters::counts(const Hash& hash) const {
    std::shared_lock lock(mutex_);
    auto it = map_.find(hash);
    if (it == map_.end()) return std::nullopt;
    return it->second;
}

size_t TempCounters::len() const {
    std::shared_lock lock(mutex_);
    return map_.size();
}

std::expected<Tag, ActorError> auto_tag(std::chrono::system_clock::time_point now,
                                        const std::function<std::expected<bool, ActorError>(const Tag&)>& exists) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(now);
    const auto day = floor<days>(ms);
    const year_month_day ymd(day);
    const hh_mm_ss hms(ms - day);
    const std::string base =
        fmt::format("auto-{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", static_cast<int>(ymd.year()),
                    static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                    hms.minutes().count(), hms.seconds().count(), hms.subseconds().count());
    // The first try is the bare timestamp, then base-1, base-2 and so on. The loop stops at the
    // first name that exists reports free, or at the first lookup error.
    for (uint32_t i = 0;; ++i) {
        Tag candidate = Tag::from(i == 0 ? base : fmt::format("{}-{}", base, i));
        auto taken = exists(candidate);
        if (!taken) return std::unexpected(taken.error());
        if (!*taken) return candidate;
    }
}

}  // namespace pellix::blobs
