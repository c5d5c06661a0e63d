// Persistent savepoints as stored in the "persistent_savepoints" system table
// (`SerializedSavepoint`) and decoded (`Savepoint`).
//
// A savepoint keeps one commit alive: its three roots and a copy of every
// region's allocator state. This system only reads and removes savepoints
// that a file already holds; it creates none. A `Savepoint` is a move-only
// value; an ephemeral one gives its tracker registration back when released.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "tulm/error.hpp"
#include "tulm/types.hpp"
#include "tulm/page_store/header.hpp"

namespace tulm {

class TransactionTracker;

class Savepoint {
public:
    Savepoint(uint8_t version, SavepointId id, TransactionId transaction_id, std::optional<TreeRoot> user_root,
              std::optional<TreeRoot> system_root, std::optional<TreeRoot> freed_root,
              std::vector<std::vector<uint8_t>> regional_allocators,
              std::shared_ptr<TransactionTracker> tracker, bool ephemeral);
    Savepoint(Savepoint&& other) noexcept;
    Savepoint& operator=(Savepoint&&) = delete;
    Savepoint(const Savepoint&) = delete;
    Savepoint& operator=(const Savepoint&) = delete;
    ~Savepoint();

    uint8_t version() const { return version_; }
    SavepointId id() const { return id_; }
    TransactionId transaction_id() const { return transaction_id_; }
    const std::optional<TreeRoot>& user_root() const { return user_root_; }
    const std::optional<TreeRoot>& system_root() const { return system_root_; }
    const std::optional<TreeRoot>& freed_root() const { return freed_root_; }
    const std::vector<std::vector<uint8_t>>& regional_allocators() const { return regional_allocators_; }
    bool ephemeral() const { return ephemeral_; }

private:
    uint8_t version_;
    SavepointId id_;
    TransactionId transaction_id_;
    std::optional<TreeRoot> user_root_;
    std::optional<TreeRoot> system_root_;
    std::optional<TreeRoot> freed_root_;
    std::vector<std::vector<uint8_t>> regional_allocators_;
    std::shared_ptr<TransactionTracker> tracker_;
    bool ephemeral_;
};

struct SerializedSavepoint {
    static constexpr uint8_t VERSION = 2;
    static constexpr std::string_view TYPE_NAME = "tulm::SerializedSavepoint";

    // Decodes the stored bytes. Bytes that break the layout (another
    // version, a root flag other than 0 or 1, lengths that do not add up)
    // give `Corrupted`.
    static std::expected<Savepoint, StorageError> to_savepoint(std::span<const uint8_t> bytes,
                                                               std::shared_ptr<TransactionTracker> tracker);
};

}  // namespace tulm
