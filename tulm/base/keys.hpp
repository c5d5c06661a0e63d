// Key orders and the database's own key types.
//
// `compare_keys` is the one comparison every search uses, over raw byte
// forms. The key types here are those of the engine's own trees: the unit
// key of "next_savepoint_id", the savepoint ids of "persistent_savepoints",
// the keys of "allocator_state" and of the freed-pages tree. Stateless; any
// thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>

#include "tulm/base/endian.hpp"
#include "tulm/types.hpp"

namespace tulm {

// Compares two byte forms in the given order. Total on any input: byte forms
// that a damaged page makes the wrong length still compare consistently, so
// a search over such a page ends with a wrong answer rather than a crash.
//
// Text keys use the byte order without checking UTF-8 on every comparison:
// on well-formed UTF-8 it is the order of code points, and text is checked
// where it enters a table (`TypeTraits<std::string_view>::check`), so a
// damaged page cannot make a comparison fail.
std::strong_ordering compare_keys(KeyOrder order, Bytes a, Bytes b);

// Unsigned bytes, a prefix first. Eight bytes at a time: keys are compared
// on every step of every search, and most of them are short.
inline std::strong_ordering compare_bytes(Bytes a, Bytes b) {
    const size_t common = a.size() < b.size() ? a.size() : b.size();
    const uint8_t* pa = a.data();
    const uint8_t* pb = b.data();
    size_t i = 0;
    for (; i + 8 <= common; i += 8) {
        const uint64_t x = load_le64(pa + i), y = load_le64(pb + i);
        if (x != y) return __builtin_bswap64(x) <=> __builtin_bswap64(y);
    }
    for (; i < common; ++i) {
        if (pa[i] != pb[i]) return pa[i] <=> pb[i];
    }
    return a.size() <=> b.size();
}

// The key type of the "next_savepoint_id" table: no bytes, one value.
struct Unit {
    friend bool operator==(Unit, Unit) = default;
};

// Key of the "allocator_state" system table. Byte form, 5 bytes: the tag
// (0 Region, 1 RegionTracker, 2 TransactionId), then the region number as
// u32 little-endian for Region and zero otherwise.
struct AllocatorStateKey {
    enum class Tag : uint8_t { Region = 0, RegionTracker = 1, TransactionId = 2 };

    Tag tag = Tag::Region;
    uint32_t region = 0;

    static AllocatorStateKey for_region(uint32_t r) { return {Tag::Region, r}; }
    static AllocatorStateKey region_tracker() { return {Tag::RegionTracker, 0}; }
    static AllocatorStateKey transaction_id() { return {Tag::TransactionId, 0}; }

    std::array<uint8_t, 5> to_bytes() const;
    // Absent for a byte form this system never writes (a tag above 2, a
    // region key that is not 5 bytes).
    static std::optional<AllocatorStateKey> from_bytes(Bytes bytes);
    static std::strong_ordering compare(Bytes a, Bytes b) { return compare_keys(KeyOrder::AllocatorStateKey, a, b); }

    friend bool operator==(const AllocatorStateKey&, const AllocatorStateKey&) = default;
};

// Key of the freed-pages tree: the committing transaction's id, then a
// counter that pages its lists. 16 bytes, both u64 little-endian.
struct FreedTableKey {
    uint64_t transaction_id = 0;
    uint64_t pagination_id = 0;

    std::array<uint8_t, 16> to_bytes() const;
    static std::optional<FreedTableKey> from_bytes(Bytes bytes);
    static std::strong_ordering compare(Bytes a, Bytes b) { return compare_keys(KeyOrder::FreedTableKey, a, b); }
    friend auto operator<=>(const FreedTableKey&, const FreedTableKey&) = default;
};

template <>
struct TypeTraits<Unit> {
    static constexpr std::optional<uint32_t> fixed_width = 0;
    static constexpr uint32_t alignment = 1;
    static constexpr KeyOrder order = KeyOrder::Unit;
    static TypeName type_name() { return TypeName::internal("()"); }
    static Bytes to_bytes(Unit) { return {}; }
    static std::optional<Unit> from_bytes(Bytes) { return Unit{}; }
};

// Key of "persistent_savepoints", value of "next_savepoint_id".
template <>
struct TypeTraits<SavepointId> {
    static constexpr std::optional<uint32_t> fixed_width = 8;
    static constexpr uint32_t alignment = 1;
    static constexpr KeyOrder order = KeyOrder::U64;
    static TypeName type_name() { return TypeName::internal("tulm::SavepointId"); }
    static std::array<uint8_t, 8> to_bytes(SavepointId v) {
        std::array<uint8_t, 8> out;
        store_le64(out.data(), v.value);
        return out;
    }
    static std::optional<SavepointId> from_bytes(Bytes b) {
        if (b.size() != 8) return std::nullopt;
        return SavepointId(load_le64(b.data()));
    }
};

template <>
struct TypeTraits<AllocatorStateKey> {
    static constexpr std::optional<uint32_t> fixed_width = 5;
    static constexpr uint32_t alignment = 1;
    static constexpr KeyOrder order = KeyOrder::AllocatorStateKey;
    static TypeName type_name() { return TypeName::internal("tulm::AllocatorStateKey"); }
    static std::array<uint8_t, 5> to_bytes(const AllocatorStateKey& k) { return k.to_bytes(); }
    static std::optional<AllocatorStateKey> from_bytes(Bytes b) { return AllocatorStateKey::from_bytes(b); }
};

// The freed-pages tree is internal: no table definition, so no type name.
template <>
struct TypeTraits<FreedTableKey> {
    static constexpr std::optional<uint32_t> fixed_width = 16;
    static constexpr uint32_t alignment = 1;
    static constexpr KeyOrder order = KeyOrder::FreedTableKey;
    static std::array<uint8_t, 16> to_bytes(const FreedTableKey& k) { return k.to_bytes(); }
    static std::optional<FreedTableKey> from_bytes(Bytes b) { return FreedTableKey::from_bytes(b); }
};

}  // namespace tulm
