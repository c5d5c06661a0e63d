// Table definitions: what a table tree stores under each table name.
//
// `StoredTableDefinition` records a table's kind, the root and entry count of
// its own B-tree, and the description of its key and value types (type name,
// fixed width, alignment). Opening a table checks the stored description
// against the types it is opened with, so a table written as one type is
// never read as another.
//
// Byte form (little-endian): kind (3 normal, 4 multimap), length u64, root
// flag and `TreeRoot` (32 bytes, zero when absent), fixed key width flag and
// u32, fixed value width flag and u32, key alignment u32, value alignment
// u32, key type name length u32, key type name, value type name to the end.
//
// Also the definitions of the engine's own tables ("allocator_state",
// "persistent_savepoints", "next_savepoint_id"). Plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "tulm/error.hpp"
#include "tulm/btree/btree_base.hpp"
#include "tulm/btree/btree_walks.hpp"
#include "tulm/page_store/header.hpp"
#include "tulm/base/keys.hpp"
#include "tulm/types.hpp"

namespace tulm {

enum class TableKind : uint8_t { Normal = 0, Multimap = 1 };

inline constexpr uint8_t NORMAL_TABLE_BYTE = 3;
inline constexpr uint8_t MULTIMAP_TABLE_BYTE = 4;

// The value type of "persistent_savepoints" as table definitions name it.
inline TypeDescriptor serialized_savepoint_type() {
    return TypeDescriptor{std::nullopt, 1, TypeName::internal("tulm::SerializedSavepoint")};
}

// The format of a table's tree: its fixed widths and key order.
inline TreeFormat tree_format(const TableTypes& types) {
    return TreeFormat{types.key.fixed_width, types.value.fixed_width, types.key_order};
}

// The engine's system tables and their types.
inline constexpr std::string_view ALLOCATOR_STATE_TABLE = "allocator_state";
inline constexpr std::string_view PERSISTENT_SAVEPOINTS_TABLE = "persistent_savepoints";
inline constexpr std::string_view NEXT_SAVEPOINT_ID_TABLE = "next_savepoint_id";
inline TableTypes allocator_state_types() { return TableTypes::of<AllocatorStateKey, Bytes>(); }
inline TableTypes persistent_savepoints_types() {
    return TableTypes{TypeDescriptor::of<SavepointId>(), serialized_savepoint_type(), KeyOrder::U64};
}
inline TableTypes next_savepoint_id_types() { return TableTypes::of<Unit, SavepointId>(); }

struct StoredTableDefinition {
    TableKind kind = TableKind::Normal;
    std::optional<TreeRoot> root;
    uint64_t length = 0;
    std::optional<uint32_t> fixed_key_width;
    std::optional<uint32_t> fixed_value_width;
    uint32_t key_alignment = 1;
    uint32_t value_alignment = 1;
    TypeName key_type;
    TypeName value_type;

    static StoredTableDefinition make(TableKind kind, std::optional<TreeRoot> root, uint64_t length,
                                      const TypeDescriptor& key, const TypeDescriptor& value);

    std::vector<uint8_t> to_bytes() const;
    // Bytes that are not a definition this system writes (too short, an
    // unknown kind, a type name that does not decode) give `Corrupted`.
    static Result<StoredTableDefinition> from_bytes(Bytes bytes);

    // The kind and alignment checks.
    std::expected<void, TableError> check_match(TableKind requested, std::string_view table) const;
    // `check_match`, then the type names and fixed widths.
    std::expected<void, TableError> check_types(TableKind requested, std::string_view table,
                                                const TypeDescriptor& key, const TypeDescriptor& value) const;

    // The widths of the table's tree as the whole-tree walks need them (the
    // key order does not matter to them).
    TreeFormat walk_format() const { return TreeFormat{fixed_key_width, fixed_value_width, KeyOrder::Bytes}; }
    // Every page of the table, value subtrees of a multimap table included.
    Result<void> visit_all_pages(const PageManager& mem, const PageVisitor& visitor) const;
    Result<bool> verify_checksums(const PageManager& mem) const;

    friend bool operator==(const StoredTableDefinition&, const StoredTableDefinition&) = default;
};

}  // namespace tulm
