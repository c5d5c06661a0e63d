// Keys and values as a database table sees them.
//
// A table stores every key and value as bytes and never looks inside one.
// What it needs of a type is gathered in `TypeTraits<T>`: whether it has a
// fixed width, its byte form, the type name stored in the table's definition
// and, for key types, the order of byte forms. Users specialise `TypeTraits`
// for their own types; text (`std::string_view`) and byte strings (`Bytes`)
// come with the database.
//
// Everything here is stateless and may be used from any thread.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace tulm {

using Bytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

inline Bytes as_bytes(std::string_view s) { return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }
inline std::string_view as_text(Bytes b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); }

// Whether the bytes are well-formed UTF-8 as the Unicode standard defines it
// (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_well_formed_utf8(Bytes bytes);
// The offset of the first byte that breaks UTF-8; none for well-formed text.
std::optional<size_t> first_invalid_utf8(Bytes bytes);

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

// Id of a persistent savepoint.
struct SavepointId {
    uint64_t value = 0;

    constexpr SavepointId() = default;
    constexpr explicit SavepointId(uint64_t v) : value(v) {}

    std::string debug_string() const { return "SavepointId(" + std::to_string(value) + ")"; }

    friend constexpr auto operator<=>(const SavepointId&, const SavepointId&) = default;
};

// ---------------------------------------------------------------------------
// Type names

enum class TypeClassification : uint8_t { Internal = 1, UserDefined = 2 };

// The name stored for a key or value type in a table definition. Byte form:
// one classification byte (1 Internal, 2 UserDefined), then the name's UTF-8
// bytes running to the end of the record.
class TypeName {
public:
    static TypeName user_defined(std::string name) { return TypeName(TypeClassification::UserDefined, std::move(name)); }
    static TypeName internal(std::string name) { return TypeName(TypeClassification::Internal, std::move(name)); }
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

// The orders in which tables keep their keys. Every search compares raw byte
// forms in the order of its table.
enum class KeyOrder : uint8_t {
    Bytes,              // byte strings and text: unsigned bytes, a prefix first
    Unit,               // the unit type: every two keys are equal
    U64,                // 8-byte little-endian unsigned numbers (savepoint ids)
    FreedTableKey,      // the database's own: transaction id, then pagination id
    AllocatorStateKey,  // the database's own: tag, then region number
};

// ---------------------------------------------------------------------------
// Type traits
//
// A specialisation provides:
//   static constexpr std::optional<uint32_t> fixed_width;  // absent: variable
//   static constexpr uint32_t alignment = 1;
//   static TypeName type_name();            // for types stored in tables
//   static <bytes-like> to_bytes(const T&); // an array, string_view or span
//   static std::optional<T> from_bytes(Bytes);  // absent: not a byte form of T
// and for key types
//   static constexpr KeyOrder order;
// Types whose values are not all storable may also provide
//   static bool check(const T&);            // may this value enter a table?
template <class T>
struct TypeTraits;

// Text. Its byte form is its UTF-8 bytes; a `std::string_view` that is not
// UTF-8 is refused where it enters a table.
template <>
struct TypeTraits<std::string_view> {
    static constexpr std::optional<uint32_t> fixed_width = std::nullopt;
    static constexpr uint32_t alignment = 1;
    static constexpr KeyOrder order = KeyOrder::Bytes;
    static TypeName type_name() { return TypeName::internal("&str"); }
    static Bytes to_bytes(std::string_view v) { return as_bytes(v); }
    // Borrows from the bytes. Absent when they are not UTF-8 (a damaged page).
    static std::optional<std::string_view> from_bytes(Bytes b) {
        if (!is_well_formed_utf8(b)) return std::nullopt;
        return as_text(b);
    }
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

// What a table definition records of a type, gathered from its traits.
struct TypeDescriptor {
    std::optional<uint32_t> fixed_width;
    uint32_t alignment = 1;
    TypeName type_name;

    template <class T>
    static TypeDescriptor of() {
        return TypeDescriptor{TypeTraits<T>::fixed_width, TypeTraits<T>::alignment, TypeTraits<T>::type_name()};
    }
};

// The key and value types of one table, with the order of its keys.
struct TableTypes {
    TypeDescriptor key;
    TypeDescriptor value;
    KeyOrder key_order = KeyOrder::Bytes;

    template <class K, class V>
    static TableTypes of() {
        return TableTypes{TypeDescriptor::of<K>(), TypeDescriptor::of<V>(), TypeTraits<K>::order};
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

// The byte form of a typed key or value, owned or borrowed as the type's
// traits give it; `bytes()` views it.
template <class T>
class ByteForm {
public:
    explicit ByteForm(const T& v) : form_(TypeTraits<T>::to_bytes(v)) {}
    Bytes bytes() const {
        if constexpr (std::is_same_v<Form, Bytes>) {
            return form_;
        } else {
            return Bytes(reinterpret_cast<const uint8_t*>(form_.data()), form_.size());
        }
    }

private:
    using Form = decltype(TypeTraits<T>::to_bytes(std::declval<const T&>()));
    Form form_;
};

// One end of a range of keys, over the key's byte form (borrowed).
enum class BoundKind : uint8_t { Unbounded, Included, Excluded };

struct RawBound {
    BoundKind kind = BoundKind::Unbounded;
    Bytes key;

    static RawBound unbounded() { return {}; }
    static RawBound included(Bytes key) { return {BoundKind::Included, key}; }
    static RawBound excluded(Bytes key) { return {BoundKind::Excluded, key}; }
};

}  // namespace tulm
