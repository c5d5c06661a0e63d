// Identifiers of write transactions and savepoints.
#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace tulm {

// Id of a write transaction; ids increase with every write transaction.
// Stored in the file as 8 bytes, little-endian.
struct TransactionId {
    uint64_t value = 0;

    constexpr TransactionId() = default;
    constexpr explicit TransactionId(uint64_t v) : value(v) {}

    // The id of the transaction before this one; id 0 has none.
    constexpr bool has_parent() const { return value > 0; }
    constexpr TransactionId parent() const { return TransactionId(value - 1); }
    constexpr TransactionId next() const { return TransactionId(value + 1); }

    std::string debug_string() const { return "TransactionId(" + std::to_string(value) + ")"; }

    friend constexpr auto operator<=>(const TransactionId&, const TransactionId&) = default;
};

// Id of a savepoint. Stored as a fixed-width 8-byte little-endian value under
// the type name "tulm::SavepointId".
struct SavepointId {
    uint64_t value = 0;

    constexpr SavepointId() = default;
    constexpr explicit SavepointId(uint64_t v) : value(v) {}

    std::string debug_string() const { return "SavepointId(" + std::to_string(value) + ")"; }

    friend constexpr auto operator<=>(const SavepointId&, const SavepointId&) = default;
};

}  // namespace tulm
