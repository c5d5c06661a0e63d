/*
 * Keeps the whole store in one byte vector under a shared mutex. Reads, the length query,
 * `debug_string` and `snapshot` take shared locks, and writes and length changes take exclusive
 * ones. Every change is visible at once and sync has nothing to do.
 */
#include "tulm/testing/in_memory_backend.hpp"

#include <cstring>
#include <mutex>

#include <fmt/format.h>

namespace tulm {

std::string InMemoryBackend::debug_string() const {
    std::shared_lock l(lock_);
    return fmt::format("InMemoryBackend {{ len: {} }}", data_.size());
}

std::expected<uint64_t, IoError> InMemoryBackend::len() const {
    std::shared_lock l(lock_);
    return data_.size();
}

std::expected<void, IoError> InMemoryBackend::read(uint64_t offset, std::span<uint8_t> out) const {
    std::shared_lock l(lock_);
    // Checks against the remaining bytes so that `offset + size` cannot overflow.
    if (offset > data_.size() || out.size() > data_.size() - offset) {
        return std::unexpected(IoError::unexpected_eof(fmt::format(
            "read of {} bytes at offset {} runs past the end of {} bytes", out.size(), offset, data_.size())));
    }
    if (!out.empty()) std::memcpy(out.data(), data_.data() + offset, out.size());
    return {};
}

std::expected<void, IoError> InMemoryBackend::set_len(uint64_t len) const {
    std::unique_lock l(lock_);
    data_.resize(len);
    return {};
}

// A no-op, because there is no separate durable copy.
std::expected<void, IoError> InMemoryBackend::sync_data(bool) const { return {}; }

std::expected<void, IoError> InMemoryBackend::write(uint64_t offset, std::span<const uint8_t> data) const {
    std::unique_lock l(lock_);
    // A write past the end grows the vector and zero-fills any gap.
    if (offset + data.size() > data_.size()) data_.resize(offset + data.size());
    if (!data.empty()) std::memcpy(data_.data() + offset, data.data(), data.size());
    return {};
}

// Returns a copy of the bytes taken under the lock, so it can be reopened or compared later.
std::vector<uint8_t> InMemoryBackend::snapshot() const {
    std::shared_lock l(lock_);
    return data_;
}

}  // namespace tulm
