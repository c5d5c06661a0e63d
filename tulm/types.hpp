// Key and value types as the B-tree sees them.
//
// The tree stores every key and value as bytes and never looks inside one.
// What it needs of a type is gathered here: whether it has a fixed width, its
// byte form, the type name stored in table definitions and, for key types, the
// order of byte forms. The tree code itself runs on a runtime description
// (`KeyOrder` plus the two fixed widths, see `TreeFormat` in
// tree_store/btree_base.hpp), so it is compiled once; the typed layer on top
// reaches it through `TypeTraits<T>`.
//
// Everything here is stateless and may be used from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tulm/endian.hpp"
#include "tulm/transaction_id.hpp"

namespace tulm {

using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

inline Bytes as_bytes(std::string_view s) {
    return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline std::string_view as_text(Bytes b) {
    return std::string_view(reinterpret_cast<const char*>(b.data()), b.size());
}

// Whether the bytes are well-formed UTF-8 as the Unicode standard defines it
// (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_well_formed_utf8(Bytes bytes);

// ---------------------------------------------------------------------------
// Type names

enum class TypeClassification : uint8_t { Internal = 1, UserDefined = 2 };

// The name stored for a key or value type in a table definition. Byte form:
// one classification byte (1 Internal, 2 UserDefined), then the name's UTF-8
// bytes running to the end of the record.
class TypeName {
public:
    // A user-defined name.
    static TypeName user_defined(std::string name) {
        return TypeName(TypeClassification::UserDefined, std::move(name));
    }
    static TypeName internal(std::string name) {
        return TypeName(TypeClassification::Internal, std::move(name));
    }
    TypeName(TypeClassification classification, std::string name)
        : classification_(classification), name_(std::move(name)) {}

    TypeClassification classification() const { return classification_; }
    const std::string& name() const { return name_; }

    std::string to_bytes() const;
    // Absent when the bytes are not a type name this system writes: empty, an
    // unknown classification code, or a name that is not UTF-8. They come
    // from a stored table definition, so the caller reports a damaged file.
    static std::optional<TypeName> from_bytes(Bytes bytes);

    // TypeName { classification: Internal, name: "&str" }
    std::string debug_string() const;

    friend bool operator==(const TypeName&, const TypeName&) = default;

private:
    TypeClassification classification_;
    std::string name_;
};

// ---------------------------------------------------------------------------
// Key orders

// The orders in which trees keep their keys. A tree knows its order before it
// reads a page; every search compares raw byte forms in that order.
enum class KeyOrder : uint8_t {
    Bytes,              // byte strings and text: unsigned bytes, a prefix first
    Unit,               // the unit type: every two keys are equal
    U64,                // 8-byte little-endian unsigned numbers (savepoint ids)
    FreedTableKey,      // transaction id, then pagination id
    AllocatorStateKey,  // tag, then region number for region keys
};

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
        if (x != y) {
            return __builtin_bswap64(x) <=> __builtin_bswap64(y);
        }
    }
    for (; i < common; ++i) {
        if (pa[i] != pb[i]) {
            return pa[i] <=> pb[i];
        }
    }
    return a.size() <=> b.size();
}

// ---------------------------------------------------------------------------
// The engine's own key and value types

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
    static std::strong_ordering compare(Bytes a, Bytes b) {
        return compare_keys(KeyOrder::AllocatorStateKey, a, b);
    }

    friend bool operator==(const AllocatorStateKey&, const AllocatorStateKey&) = default;
};

// Key of the freed-pages tree: the committing transaction's id, then a
// counter that pages its lists. 16 bytes, both u64 little-endian.
struct FreedTableKey {
    uint64_t transaction_id = 0;
    uint64_t pagination_id = 0;

    std::array<uint8_t, 16> to_bytes() const;
    static std::optional<FreedTableKey> from_bytes(Bytes bytes);
    static std::strong_ordering compare(Bytes a, Bytes b) {
        return compare_keys(KeyOrder::FreedTableKey, a, b);
    }
    friend auto operator<=>(const FreedTableKey&, const FreedTableKey&) = default;
};

// ---------------------------------------------------------------------------
// Type traits: what the typed layer knows of each type.
//
// A specialisation provides:
//   static constexpr std::optional<uint32_t> fixed_width;  // absent: variable
//   static constexpr uint32_t alignment = 1;
//   static TypeName type_name();            // for types stored in tables
//   static <bytes-like> to_bytes(const T&); // an array, string_view or span
//   static std::optional<T> from_bytes(Bytes);  // absent: not a byte form of T
// and for key types
//   static constexpr KeyOrder order;
// Types that come from outside the engine may also provide
//   static bool check(const T&);            // may this value enter a table?
// The blob store specialises it for its own types (its hash, tag, entry state
// and hash-and-format).
template <class T>
struct TypeTraits;

template <>
struct TypeTraits<std::string_view> {
    static constexpr std::optional<uint32_t> fixed_width = std::nullopt;
    static constexpr uint32_t alignment = 1;
    static constexpr KeyOrder order = KeyOrder::Bytes;
    static TypeName type_name() { return TypeName::internal("&str"); }
    static Bytes to_bytes(std::string_view v) { return as_bytes(v); }
    // Borrows from the bytes. Absent when they are not UTF-8 (a damaged page).
    static std::optional<std::string_view> from_bytes(Bytes b) {
        if (!is_well_formed_utf8(b)) {
            return std::nullopt;
        }
        return as_text(b);
    }
    // A string_view may hold anything; only well-formed UTF-8 is text.
    static bool check(std::string_view v) { return is_well_formed_utf8(as_bytes(v)); }
};

template <>
struct TypeTraits<Bytes> {
    static constexpr std::optional<uint32_t> fixed_width = std::nullopt;
    static constexpr uint32_t alignment = 1;
    static constexpr KeyOrder order = KeyOrder::Bytes;
    static TypeName type_name() { return TypeName::internal("&[u8]"); }
    static Bytes to_bytes(Bytes v) { return v; }
    static std::optional<Bytes> from_bytes(Bytes b) { return b; }  // borrows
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
        if (b.size() != 8) {
            return std::nullopt;
        }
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
    static std::optional<AllocatorStateKey> from_bytes(Bytes b) {
        return AllocatorStateKey::from_bytes(b);
    }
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

// What a table definition records of a type, gathered from its traits.
struct TypeDescriptor {
    std::optional<uint32_t> fixed_width;
    uint32_t alignment = 1;
    TypeName type_name;

    template <class T>
    static TypeDescriptor of() {
        return TypeDescriptor{TypeTraits<T>::fixed_width, TypeTraits<T>::alignment,
                              TypeTraits<T>::type_name()};
    }
};

// Whether a value may enter a table: true unless the type's traits say no.
template <class T>
bool type_accepts(const T& v) {
    if constexpr (requires { TypeTraits<T>::check(v); }) {
        return TypeTraits<T>::check(v);
    } else {
        return true;
    }
}

}  // namespace tulm
