// The blob store's values and the table types that hold them.
//
//   `Hash`: a blob's 32-byte BLAKE3 hash (lattin's).
//   `HashAndFormat`: a hash and how to read it (raw blob or hash sequence);
//     33 bytes in "tags-0": the hash, then the format byte.
//   `Tag`: the name of a persistent tag, any bytes.
//   `EntryState`: the value of "blobs-0": `Complete` with a data location
//     (`Inline` in "inline-data-0", `Owned` file of a size, `External` user
//     files of a size) and an outboard location (`Inline`, `Owned`,
//     `NotNeeded`), or `Partial` with the blob size when known.
//
// Entry-state bytes (compact form, codec.hpp): variant 0 Complete, then the
// data location (0 Inline; 1 Owned, size; 2 External, path count, each path
// as length and UTF-8 bytes, size) and the outboard location (0 Inline,
// 1 Owned, 2 NotNeeded); variant 1 Partial, then an option byte and the
// size. Examples: 00 00 00 complete inline/inline; 01 00 partial without a
// size; 00 01 A0 8D 06 01 owned data of 100000 bytes and an owned outboard.
//
// The tulm type traits at the end give the four tables their stored type
// names and widths.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "lattin-tree/hash.hpp"
#include "pellix-blobs/store/codec.hpp"
#include "pellix-blobs/store/errors.hpp"
#include "tulm/types.hpp"

namespace pellix::blobs {

using Hash = lattin::Hash;

enum class BlobFormat : uint8_t { Raw = 0, HashSeq = 1 };

struct HashAndFormat {
    Hash hash;
    BlobFormat format = BlobFormat::Raw;

    static HashAndFormat raw(const Hash& h) { return {h, BlobFormat::Raw}; }
    std::array<uint8_t, 33> to_bytes() const;
    // Exactly 33 bytes whose last byte, read as a varint, is 0 or 1.
    static std::optional<HashAndFormat> from_bytes(std::span<const uint8_t> bytes);
    // The hash, then the format varint (0 Raw, 1 HashSeq, anything else
    // Invalid); what follows is not read.
    static Decoded<HashAndFormat> decode(CompactReader& reader);
    // HashAndFormat { hash: Hash("…"), format: Raw }
    std::string debug_string() const;
    friend auto operator<=>(const HashAndFormat&, const HashAndFormat&) = default;
};

struct Tag {
    std::vector<uint8_t> bytes;

    static Tag from(std::string_view text) { return Tag{{text.begin(), text.end()}}; }
    // "name" when the bytes are UTF-8, else their lower-case hex.
    std::string to_string() const;
    friend auto operator<=>(const Tag&, const Tag&) = default;
};

// The hash's debug form: Hash(<64 hex digits>), 70 characters.
std::string hash_debug(const Hash& hash);
// The display form: the 32 bytes as 52 characters of lower-case base32 (RFC
// 4648 alphabet, no padding), always ending in "a" or "q". How a blob is
// shown everywhere but in file names; `fmt::format("{}", base32(hash))`
// writes it without allocating.
std::string to_base32(const Hash& hash);
// The first 5 bytes as 10 hex digits, for diagnostics.
std::string short_hex(const Hash& hash);
// "Raw" or "HashSeq".
std::string_view to_string(BlobFormat format);

struct HashBase32 {
    const Hash& hash;
};
inline HashBase32 base32(const Hash& hash) { return HashBase32{hash}; }

struct DataLocation {
    enum class Kind : uint8_t { Inline = 0, Owned = 1, External = 2 };
    Kind kind = Kind::Inline;
    uint64_t size = 0;                           // Owned, External
    std::vector<std::filesystem::path> paths;    // External, UTF-8

    static DataLocation inline_() { return {}; }
    static DataLocation owned(uint64_t size) { return {Kind::Owned, size, {}}; }
    static DataLocation external(std::vector<std::filesystem::path> paths, uint64_t size) {
        return {Kind::External, size, std::move(paths)};
    }
    friend bool operator==(const DataLocation&, const DataLocation&) = default;
};

enum class OutboardLocation : uint8_t { Inline = 0, Owned = 1, NotNeeded = 2 };

struct EntryState {
    struct Complete {
        DataLocation data_location;
        OutboardLocation outboard_location = OutboardLocation::NotNeeded;
        friend bool operator==(const Complete&, const Complete&) = default;
    };
    struct Partial {
        std::optional<uint64_t> size;
        friend bool operator==(const Partial&, const Partial&) = default;
    };
    std::variant<Complete, Partial> value;

    static EntryState complete(DataLocation data, OutboardLocation outboard) {
        return EntryState{Complete{std::move(data), outboard}};
    }
    static EntryState partial(std::optional<uint64_t> size = std::nullopt) { return EntryState{Partial{size}}; }

    bool is_complete() const { return std::holds_alternative<Complete>(value); }
    const Complete& as_complete() const { return std::get<Complete>(value); }
    const Partial& as_partial() const { return std::get<Partial>(value); }

    // The compact form. Every path of an `External` location must be UTF-8:
    // the store refuses other paths where they enter.
    InlineBytes<128> as_bytes() const;
    static Decoded<EntryState> deserialize(std::span<const uint8_t> bytes);
    // Complete { data_location: Owned(100000), outboard_location: Owned }
    std::string debug_string() const;

    // The state to store when `incoming` meets what is `stored` (an absent
    // row counts as Partial without a size): complete never falls back to
    // partial, a known size is kept, external copies add up.
    static std::expected<EntryState, ActorError> union_(EntryState stored, EntryState incoming);

    friend bool operator==(const EntryState&, const EntryState&) = default;
};

std::expected<DataLocation, ActorError> union_data_locations(DataLocation stored, DataLocation incoming);

// Whether `path` may be stored in an entry state (its bytes are UTF-8).
bool is_utf8_path(const std::filesystem::path& path);

}  // namespace pellix::blobs

template <>
struct fmt::formatter<pellix::blobs::HashBase32> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const pellix::blobs::HashBase32& h, fmt::format_context& ctx) const;
};

namespace tulm {

template <>
struct TypeTraits<pellix::blobs::Hash> {
    static constexpr std::optional<uint32_t> fixed_width = 32;
    static constexpr uint32_t alignment = 1;
    static constexpr KeyOrder order = KeyOrder::Bytes;
    static TypeName type_name() { return TypeName::user_defined("pellix_blobs::Hash"); }
    static Bytes to_bytes(const pellix::blobs::Hash& h) { return Bytes(h.bytes.data(), 32); }
    static std::optional<pellix::blobs::Hash> from_bytes(Bytes b) {
        if (b.size() != 32) return std::nullopt;
        return pellix::blobs::Hash::from_bytes(std::span<const uint8_t, 32>(b.data(), 32));
    }
};

template <>
struct TypeTraits<pellix::blobs::Tag> {
    static constexpr std::optional<uint32_t> fixed_width = std::nullopt;
    static constexpr uint32_t alignment = 1;
    static constexpr KeyOrder order = KeyOrder::Bytes;
    static TypeName type_name() { return TypeName::user_defined("Tag"); }
    static Bytes to_bytes(const pellix::blobs::Tag& t) { return Bytes(t.bytes.data(), t.bytes.size()); }
    static std::optional<pellix::blobs::Tag> from_bytes(Bytes b) {
        return pellix::blobs::Tag{{b.begin(), b.end()}};
    }
};

template <>
struct TypeTraits<pellix::blobs::HashAndFormat> {
    static constexpr std::optional<uint32_t> fixed_width = 33;
    static constexpr uint32_t alignment = 1;
    static TypeName type_name() { return TypeName::user_defined("pellix_blobs::HashAndFormat"); }
    static std::array<uint8_t, 33> to_bytes(const pellix::blobs::HashAndFormat& v) { return v.to_bytes(); }
    static std::optional<pellix::blobs::HashAndFormat> from_bytes(Bytes b) {
        return pellix::blobs::HashAndFormat::from_bytes(b);
    }
};

// A value that does not decode reads as `Corrupted` from the table: only a
// damaged file holds one.
template <>
struct TypeTraits<pellix::blobs::EntryState> {
    static constexpr std::optional<uint32_t> fixed_width = std::nullopt;
    static constexpr uint32_t alignment = 1;
    static TypeName type_name() { return TypeName::user_defined("EntryState"); }
    static std::vector<uint8_t> to_bytes(const pellix::blobs::EntryState& s) { return s.as_bytes().to_vec(); }
    static std::optional<pellix::blobs::EntryState> from_bytes(Bytes b) {
        auto s = pellix::blobs::EntryState::deserialize(b);
        if (!s) return std::nullopt;
        return std::move(*s);
    }
};

}  // namespace tulm
