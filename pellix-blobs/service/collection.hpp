// Collections: named blobs stored as one transferable unit.
//
// A collection is two blobs: the meta blob (`Raw`), holding the entries'
// names, and the root (`HashSeq`), the hash sequence of the meta blob's hash
// followed by the entries' hashes in entry order. The root's (hash, HashSeq)
// names the collection. Meta blob, in the compact form:
//   13       header, written "CollectionV0." (not checked when read)
//   varint   name count, then per name: varint byte length, UTF-8 bytes
// Entry i has name i and hash i + 1 of the root.
//
// Entry names are "/"-separated relative paths. Every piece must be a plain
// file or folder name (`check_entry_name`): a collection is written to the
// file system under its names, and it may come from anyone.
//
// Plain values; `store` and `load` are tasks for any runtime thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellix-blobs/store/codec.hpp"
#include "pellix-blobs/store/store.hpp"
#include "platform/runtime/awaitable.hpp"

namespace pellix::blobs {

inline constexpr std::string_view kCollectionHeader = "CollectionV0.";
// What `Collection::load` reads at most: a root of 2^20 entries, and their
// names at 64 bytes on average.
inline constexpr uint64_t kMaxCollectionRootBytes = 32ull * ((1ull << 20) + 1);
inline constexpr uint64_t kMaxCollectionMetaBytes = 64ull << 20;

struct CollectionMeta {
    std::array<uint8_t, 13> header{};
    std::vector<std::string> names;

    std::vector<uint8_t> encode() const;
    // Any 13 header bytes; names must be UTF-8. A count larger than the
    // bytes left could hold is refused before anything is reserved.
    static Decoded<CollectionMeta> decode(std::span<const uint8_t> bytes);
};

struct CollectionEntry {
    std::string name;
    Hash hash;
    friend bool operator==(const CollectionEntry&, const CollectionEntry&) = default;
};

struct Collection {
    std::vector<CollectionEntry> entries;

    // The meta (header "CollectionV0." and the names) and the hashes, both in
    // entry order.
    std::pair<CollectionMeta, std::vector<Hash>> into_parts() const;

    // Imports the meta blob and the root; the root's temporary tag, which
    // keeps both, is the result. Refuses a name that `check_entry_name`
    // refuses before anything is stored.
    selvras::rt::awaitable<IoResult<TempTag>> store(Store store) const;
    // Reads the collection named by the root `hash` from the store.
    static selvras::rt::awaitable<IoResult<Collection>> load(Store store, Hash hash);

    friend bool operator==(const Collection&, const Collection&) = default;
};

// The bytes of the hash sequence of `hashes`, in order.
std::vector<uint8_t> hash_seq_bytes(std::span<const Hash> hashes);

// Whether `name` may name a file below a target folder: its "/"-separated
// pieces are non-empty and none is "." or "..", or holds "\" or a NUL byte
// (so a leading "/" is refused as well). Fails with "invalid entry name
// {name}" (InvalidInput).
IoResult<void> check_entry_name(std::string_view name);

// The entry name of a relative path: its plain components joined by "/".
// A component that is not UTF-8 fails with "invalid character in path", one
// that is ".", "..", a root or holds "/" or "\" with "invalid path component
// {}"; a root is accepted (written as a leading "/") only when
// `must_be_relative` is false.
IoResult<std::string> canonicalized_path_to_string(const std::filesystem::path& path, bool must_be_relative);

// The relative path of an entry name, one component per piece. Checks
// nothing: callers check the name first.
std::filesystem::path path_from_name(std::string_view name);

}  // namespace pellix::blobs
