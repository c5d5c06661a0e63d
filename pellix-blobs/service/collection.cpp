/*
 * Turns a named list of blobs into two stored blobs and back. `store` first checks every name,
 * then imports the encoded meta as `Raw`, puts the meta hash in front of the entry hashes, and
 * imports that sequence as the `HashSeq` root. `load` reverses this, reading the root and then the
 * meta with size caps before decoding, and pairs name i with root hash i + 1. The remaining
 * functions check entry names and convert between names and file system paths.
 */
#include "pellix-blobs/service/collection.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "pellix-blobs/store/entry_io.hpp"
#include "pellix-blobs/store/import.hpp"
#include "pellix-blobs/store/scan.hpp"
#include "pellix/base/compact.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

namespace {

IoError invalid_data(std::string text) { return IoError{IoKind::InvalidData, std::move(text)}; }

// The whole data of a complete entry, refused past `max_bytes`.
rt::awaitable<IoResult<SharedBytes>> read_capped(LattinFileHandle entry, uint64_t max_bytes, std::string_view what) {
    // The size is asked for first, so an oversized entry fails before any data is read.
    // `kMaxCollectionRootBytes` allows the meta hash plus 2^20 entry hashes, so a root holding one
    // more hash is refused.
    auto sizing = current_size(entry);
    auto size = co_await std::move(sizing);
    if (!size) co_return std::unexpected(size.error());
    if (*size > max_bytes) {
        co_return std::unexpected(invalid_data(fmt::format("{} too large: {} bytes, at most {}", what, *size, max_bytes)));
    }
    auto reading = read_data(std::move(entry), 0, *size);
    co_return co_await std::move(reading);
}

}  // namespace

// Plain concatenation with 32 bytes reserved per hash; three hashes give 96 bytes.
std::vector<uint8_t> hash_seq_bytes(std::span<const Hash> hashes) {
    std::vector<uint8_t> bytes;
    bytes.reserve(hashes.size() * 32);
    for (const auto& h : hashes) bytes.insert(bytes.end(), h.bytes.begin(), h.bytes.end());
    return bytes;
}

// The header goes out as 13 raw bytes, then the count, then each name. An empty collection encodes
// to 14 bytes: the header and a zero count.
std::vector<uint8_t> CollectionMeta::encode() const {
    pellix::CompactWriter w;
    w.fixed(header);
    w.varint(names.size());
    for (const auto& name : names) w.text(name);
    return w.take();
}

Decoded<CollectionMeta> CollectionMeta::decode(std::span<const uint8_t> bytes) {
    CompactReader r(bytes);
    CollectionMeta meta;
    // The header bytes are taken as they are and never compared with `kCollectionHeader`.
    auto header = r.array<13>();
    if (!header) return std::unexpected(header.error());
    meta.header = *header;
    // Every name takes at least its length byte.
    auto count = r.list_len(1);
    if (!count) return std::unexpected(count.error());
    meta.names.reserve(static_cast<size_t>(*count));
    // Each name is read as length-prefixed bytes. Bytes left after the last name are ignored.
    for (uint64_t i = 0; i < *count; ++i) {
        auto raw = r.bytes();
        if (!raw) return std::unexpected(raw.error());
        std::string name(reinterpret_cast<const char*>(raw->data()), raw->size());
        if (!pellix::is_utf8(name)) return std::unexpected(CodecError{"name is not UTF-8"});
        meta.names.push_back(std::move(name));
    }
    return meta;
}

// The header is always `kCollectionHeader`. `names[i]` and `hashes[i]` come from the same entry.
std::pair<CollectionMeta, std::vector<Hash>> Collection::into_parts() const {
    CollectionMeta meta;
    std::copy(kCollectionHeader.begin(), kCollectionHeader.end(), meta.header.begin());
    std::vector<Hash> hashes;
    meta.names.reserve(entries.size());
    hashes.reserve(entries.size());
    for (const auto& e : entries) {
        meta.names.push_back(e.name);
        hashes.push_back(e.hash);
    }
    return {std::move(meta), std::move(hashes)};
}

// Every name is checked before the first import, so a bad name leaves nothing stored.
rt::awaitable<IoResult<TempTag>> Collection::store(Store store) const {
    for (const auto& e : entries) {
        if (auto ok = check_entry_name(e.name); !ok) co_return std::unexpected(ok.error());
    }
    auto [meta, hashes] = into_parts();
    auto importing_meta = import_bytes(store, meta.encode(), BlobFormat::Raw);
    auto meta_tag = co_await std::move(importing_meta);
    if (!meta_tag) co_return std::unexpected(meta_tag.error());
    // The meta hash goes first: two entries give a root of three hashes, 96 bytes.
    hashes.insert(hashes.begin(), meta_tag->hash());
    auto importing_root = import_bytes(store, hash_seq_bytes(hashes), BlobFormat::HashSeq);
    auto root_tag = co_await std::move(importing_root);
    if (!root_tag) co_return std::unexpected(root_tag.error());
    // The meta blob's own tag ends here: the root, which names it, keeps it.
    co_return std::move(*root_tag);
}

rt::awaitable<IoResult<Collection>> Collection::load(Store store, Hash hash) {
    auto getting_root = store.get(hash);
    auto root = co_await std::move(getting_root);
    if (!root) co_return std::unexpected(root.error());
    // An empty optional means the store has no entry for `hash`, which is reported as NotFound.
    if (!*root) co_return std::unexpected(IoError{IoKind::NotFound, "links not found"});
    if (!(*root)->is_complete()) co_return std::unexpected(IoError::other("links not complete"));
    auto reading_root = read_capped(std::move(**root), kMaxCollectionRootBytes, "collection root");
    auto root_bytes = co_await std::move(reading_root);
    if (!root_bytes) co_return std::unexpected(root_bytes.error());
    // A hash sequence: the meta hash, then the entries' hashes.
    if (root_bytes->size() % 32 != 0) co_return std::unexpected(invalid_data("invalid hash sequence"));
    // An empty root passes the multiple-of-32 check, so it is refused separately.
    if (root_bytes->empty()) co_return std::unexpected(invalid_data("meta hash not found"));
    const auto root_span = root_bytes->span();
    // Returns the i-th 32-byte hash of the root; callers keep i below `root_span.size() / 32`.
    auto hash_at = [&](size_t i) { return Hash::from_bytes(root_span.subspan(32 * i).first<32>()); };
    // The meta hash is not an entry: a 96-byte root has 2 links.
    const size_t links = root_span.size() / 32 - 1;
    const Hash meta_hash = hash_at(0);

    auto getting_meta = store.get(meta_hash);
    auto meta_entry = co_await std::move(getting_meta);
    if (!meta_entry) co_return std::unexpected(meta_entry.error());
    if (!*meta_entry) co_return std::unexpected(IoError{IoKind::NotFound, "meta not found"});
    if (!(*meta_entry)->is_complete()) co_return std::unexpected(IoError::other("meta not complete"));
    auto reading_meta = read_capped(std::move(**meta_entry), kMaxCollectionMetaBytes, "collection meta");
    auto meta_bytes = co_await std::move(reading_meta);
    if (!meta_bytes) co_return std::unexpected(meta_bytes.error());
    auto meta = CollectionMeta::decode(meta_bytes->span());
    if (!meta) co_return std::unexpected(invalid_data(fmt::format("invalid collection meta: {}", meta.error().message)));
    // The names and the entry hashes must pair one to one, or the collection is refused.
    if (meta->names.size() != links) co_return std::unexpected(invalid_data("names and links length mismatch"));

    Collection out;
    out.entries.reserve(links);
    for (size_t i = 0; i < links; ++i) out.entries.push_back({std::move(meta->names[i]), hash_at(i + 1)});
    co_return out;
}

// Splitting keeps empty pieces, so "", "a/", "/x" and "a//b" all contain an empty piece and are
// refused. Only a whole piece of "." or ".." is refused; "..a" passes.
IoResult<void> check_entry_name(std::string_view name) {
    auto refuse = [&] { return std::unexpected(IoError{IoKind::InvalidInput, fmt::format("invalid entry name {}", name)}); };
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(name.find('/', start), name.size());
        const std::string_view piece = name.substr(start, end - start);
        if (piece.empty() || piece == "." || piece == ".." || piece.find('\\') != std::string_view::npos ||
            piece.find('\0') != std::string_view::npos) {
            return refuse();
        }
        if (end == name.size()) return {};
        start = end + 1;
    }
}

// A root directory is handled first: it is refused when `must_be_relative` is set, and otherwise
// becomes a leading "/" before the relative rest. Errors from `path_to_parts` pass on. For
// example, "/a/b" with `must_be_relative` false gives "/" + "a/b".
IoResult<std::string> canonicalized_path_to_string(const std::filesystem::path& path, bool must_be_relative) {
    std::string out;
    std::filesystem::path rest = path;
    if (path.has_root_directory()) {
        if (must_be_relative) return std::unexpected(IoError::other("invalid path component RootDir"));
        out = "/";
        rest = path.relative_path();
    }
    auto parts = path_to_parts(rest);
    if (!parts) return std::unexpected(parts.error());
    for (size_t i = 0; i < parts->size(); ++i) {
        if (i > 0) out += '/';
        out += (*parts)[i];
    }
    return out;
}

// Each "/"-separated piece, even an empty one, is appended as one component.
std::filesystem::path path_from_name(std::string_view name) {
    std::filesystem::path out;
    size_t start = 0;
    for (;;) {
        const size_t end = std::min(name.find('/', start), name.size());
        out /= std::string(name.substr(start, end - start));
        if (end == name.size()) return out;
        start = end + 1;
    }
}

}  // namespace pellix::blobs
