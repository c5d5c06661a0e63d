/*
 * Encodes and decodes stored table definitions and checks them against the types a table is opened
 * with. to_bytes and from_bytes share one layout: a 64-byte fixed part at fixed offsets, then the
 * key type name, whose length the fixed part records, then the value type name running to the end.
 * check_match compares kind and alignment only; check_types runs it and then compares names and
 * fixed widths. The page walk and the checksum check pick their multimap variant from the stored
 * kind.
 */
#include "tulm/tables/table_tree_base.hpp"

#include <fmt/format.h>

#include <cstring>

#include "platform/panic.hpp"
#include "tulm/base/endian.hpp"
#include "tulm/btree/multimap_table.hpp"

namespace tulm {

namespace {

// Offsets within the fixed part: kind at 0, length at 1, root flag at 9 and root at 10, key width
// flag and value at 42 and 43, value width flag and value at 47 and 48, alignments at 52 and 56,
// key type name length at 60.
constexpr size_t FIXED_PART = 64;

StorageError bad_definition(std::string_view what) {
    return StorageError::corrupted(fmt::format("Stored table definition {}", what));
}

// The assertion runs before the narrowing cast, so a value above UINT32_MAX is reported rather
// than cut to its low 32 bits.
uint32_t to_u32(uint64_t v) {
    SLV_ASSERT(v <= UINT32_MAX, "table definition field does not fit in 32 bits");
    return static_cast<uint32_t>(v);
}

}  // namespace

StoredTableDefinition StoredTableDefinition::make(TableKind kind, std::optional<TreeRoot> root, uint64_t length,
                                                  const TypeDescriptor& key, const TypeDescriptor& value) {
    return StoredTableDefinition{kind,      root,           length,         key.fixed_width, value.fixed_width,
                                 key.alignment, value.alignment, key.type_name, value.type_name};
}

std::vector<uint8_t> StoredTableDefinition::to_bytes() const {
    const std::string key_name = key_type.to_bytes();
    const std::string value_name = value_type.to_bytes();
    // Zero-filled, so an absent root or width leaves both its flag and its field zero. The size is
    // 64 plus the two encoded names; names encoding to 11 bytes in all give 75.
    std::vector<uint8_t> out(FIXED_PART + key_name.size() + value_name.size(), 0);
    uint8_t* p = out.data();
    // Normal is written as 3 and multimap as 4, not as the enum's 0 and 1.
    p[0] = kind == TableKind::Normal ? NORMAL_TABLE_BYTE : MULTIMAP_TABLE_BYTE;
    store_le64(p + 1, length);
    if (root) {
        p[9] = 1;
        root->write_to(p + 10);
    }
    if (fixed_key_width) {
        p[42] = 1;
        store_le32(p + 43, *fixed_key_width);
    }
    if (fixed_value_width) {
        p[47] = 1;
        store_le32(p + 48, *fixed_value_width);
    }
    store_le32(p + 52, key_alignment);
    store_le32(p + 56, value_alignment);
    // Only the key name's length is stored; the value name needs none because it runs to the end.
    store_le32(p + 60, to_u32(key_name.size()));
    std::memcpy(p + FIXED_PART, key_name.data(), key_name.size());
    std::memcpy(p + FIXED_PART + key_name.size(), value_name.data(), value_name.size());
    return out;
}

Result<StoredTableDefinition> StoredTableDefinition::from_bytes(Bytes bytes) {
    // Every fixed-offset read below depends on this check.
    if (bytes.size() < FIXED_PART) {
        return std::unexpected(bad_definition(fmt::format("of {} bytes is too short", bytes.size())));
    }
    const uint8_t* p = bytes.data();
    TableKind kind;
    if (p[0] == NORMAL_TABLE_BYTE) {
        kind = TableKind::Normal;
    } else if (p[0] == MULTIMAP_TABLE_BYTE) {
        kind = TableKind::Multimap;
    } else {
        return std::unexpected(bad_definition(fmt::format("has table kind {}", p[0])));
    }
    std::optional<TreeRoot> root;
    // Any nonzero flag counts as present, and only then are the root bytes read.
    if (p[9] != 0) root = TreeRoot::from_bytes(p + 10);
    std::optional<uint32_t> key_width, value_width;
    if (p[42] != 0) key_width = load_le32(p + 43);
    if (p[47] != 0) value_width = load_le32(p + 48);
    const uint32_t key_name_len = load_le32(p + 60);
    // The subtraction cannot underflow because the size is at least 64 here. In a 75-byte
    // definition the key name may take at most 11 bytes, so a stored length of 200 fails.
    if (key_name_len > bytes.size() - FIXED_PART) {
        return std::unexpected(bad_definition(fmt::format("has a key type name of {} bytes in {} bytes",
                                                          key_name_len, bytes.size())));
    }
    auto key_type = TypeName::from_bytes(bytes.subspan(FIXED_PART, key_name_len));
    // The value name takes every byte after the key name, so an empty or damaged remainder fails
    // in TypeName::from_bytes.
    auto value_type = TypeName::from_bytes(bytes.subspan(FIXED_PART + key_name_len));
    if (!key_type || !value_type) {
        return std::unexpected(bad_definition("has a type name that does not decode"));
    }
    return StoredTableDefinition{kind,
                                 root,
                                 load_le64(p + 1),
                                 key_width,
                                 value_width,
                                 load_le32(p + 52),
                                 load_le32(p + 56),
                                 std::move(*key_type),
                                 std::move(*value_type)};
}

std::expected<void, TableError> StoredTableDefinition::check_match(TableKind requested,
                                                                   std::string_view table) const {
    // The error names the stored kind: a stored multimap opened as normal gives table_is_multimap,
    // and the reverse gives table_is_not_multimap.
    if (kind != requested) {
        if (kind == TableKind::Multimap) return std::unexpected(TableError::table_is_multimap(std::string(table)));
        return std::unexpected(TableError::table_is_not_multimap(std::string(table)));
    }
    // Any stored alignment other than 1 is refused, whatever the opening types; the error carries
    // the stored alignment and width, such as alignment 4 on the value type.
    if (key_alignment != 1) {
        return std::unexpected(TableError::type_definition_changed(key_type.name(), key_alignment, fixed_key_width));
    }
    if (value_alignment != 1) {
        return std::unexpected(
            TableError::type_definition_changed(value_type.name(), value_alignment, fixed_value_width));
    }
    return {};
}

std::expected<void, TableError> StoredTableDefinition::check_types(TableKind requested, std::string_view table,
                                                                   const TypeDescriptor& key,
                                                                   const TypeDescriptor& value) const {
    if (auto m = check_match(requested, table); !m) return m;
    // The whole TypeName is compared, so the same display text with a different classification
    // (user-defined against internal) still mismatches; the error reports the stored names.
    if (key_type != key.type_name || value_type != value.type_name) {
        return std::unexpected(TableError::table_type_mismatch(std::string(table), key_type.name(), value_type.name()));
    }
    // Widths must match exactly, absence included: a stored Some(33) against a requested variable
    // width fails. The error uses the requested type's name with the stored alignment and width.
    if (fixed_key_width != key.fixed_width) {
        return std::unexpected(
            TableError::type_definition_changed(key.type_name.name(), key_alignment, fixed_key_width));
    }
    if (fixed_value_width != value.fixed_width) {
        return std::unexpected(
            TableError::type_definition_changed(value.type_name.name(), value_alignment, fixed_value_width));
    }
    return {};
}

Result<void> StoredTableDefinition::visit_all_pages(const PageManager& mem, const PageVisitor& visitor) const {
    // The multimap flag makes the walk go into value subtrees as well.
    return tulm::visit_all_pages(mem, root, walk_format(), kind == TableKind::Multimap, visitor);
}

Result<bool> StoredTableDefinition::verify_checksums(const PageManager& mem) const {
    if (kind == TableKind::Multimap) {
        return verify_tree_and_subtree_checksums(mem, root, fixed_key_width, fixed_value_width);
    }
    return verify_page_checksums(mem, root, walk_format());
}

}  // namespace tulm
