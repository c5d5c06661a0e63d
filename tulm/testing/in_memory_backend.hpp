// A storage backend in memory: a database that lives only as long as the
// process, and the quick storage of tests. Thread-safe; syncing does nothing.
#pragma once

#include <shared_mutex>
#include <vector>

#include "tulm/storage_backend.hpp"

namespace tulm {

class InMemoryBackend final : public StorageBackend {
public:
    InMemoryBackend() = default;
    // Starts from the given bytes (a file image).
    explicit InMemoryBackend(std::vector<uint8_t> contents) : data_(std::move(contents)) {}

    std::string debug_string() const override;
    std::expected<uint64_t, IoError> len() const override;
    std::expected<void, IoError> read(uint64_t offset, std::span<uint8_t> out) const override;
    std::expected<void, IoError> set_len(uint64_t len) const override;
    std::expected<void, IoError> sync_data(bool eventual) const override;
    std::expected<void, IoError> write(uint64_t offset, std::span<const uint8_t> data) const override;

    // A copy of the current contents.
    std::vector<uint8_t> snapshot() const;

private:
    mutable std::shared_mutex lock_;
    mutable std::vector<uint8_t> data_;
};

}  // namespace tulm
