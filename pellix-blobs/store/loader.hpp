// Entry handles built from what the store's tables say. The store actor
// uses it with its own transactions; `Store::get` with a read transaction
// of its own on the caller's thread.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string_view>

#include "lattin-tree/tree.hpp"
#include "pellix-blobs/store/entry.hpp"
#include "pellix-blobs/store/messages.hpp"
#include "pellix-blobs/store/options.hpp"
#include "pellix-blobs/store/types.hpp"
#include "pellix-blobs/util/log.hpp"
#include "platform/file_system.hpp"
#include "tulm/db.hpp"

namespace pellix::blobs {

// Converts a database result into the actor's result type. Any storage error is wrapped as
// ActorError::storage, and on success the value is moved out.
template <class T>
std::expected<T, ActorError> from_storage(tulm::Result<T> r) {
    if (!r) return std::unexpected(ActorError::storage(r.error()));
    return std::move(*r);
}

// A store-wide view that both table sets give the readers.
template <class T>
concept TableSet = requires(const T& t, const Hash& h) {
    t.blobs.get(h);
    t.inline_data.get(h);
};

// Holds references only, so it must not outlive the path options, file system and config pointer
// it was built from. It keeps no state between calls, so one loader serves any transaction it is
// handed.
struct EntryLoader {
    const PathOptions& paths;
    selvras::fs::FileSystem& files;
    const std::shared_ptr<const LattinFileConfig>& config;

    // The bytes of an inline row the entry's state says must exist.
    template <typename InlineTable>
    static ActorResult<MemOrFile> inline_bytes(const InlineTable& table, const Hash& hash, std::string_view what) {
        // The lookup fails in two layers: first a storage error, then an absent row. An absent row
        // is reported as an inconsistency rather than as not found, because this is only asked
        // after the entry state named an inline location.
        auto row = from_storage(table.get(hash));
        if (!row) return std::unexpected(row.error());
        if (!*row) {
            return std::unexpected(ActorError::inconsistent(fmt::format(
                "inconsistent database state: {} should have inline {} but does not", hash.to_hex(), what)));
        }
        // Reading the row's value can fail on its own. On success the bytes are copied into a
        // fresh vector owned by SharedBytes, so the result does not point into the table.
        auto bytes = from_storage((*row)->value());
        if (!bytes) return std::unexpected(bytes.error());
        return SharedBytes(std::vector<uint8_t>(bytes->begin(), bytes->end()));
    }

    template <TableSet T>
    ActorResult<MemOrFile> data(const T& tables, const DataLocation& location, const Hash& hash) const {
        // Turns a stored location into readable content. Inline rows are read into memory, while
        // owned and external files are only opened for reading. Their size comes from the
        // location, not from the file.
        switch (location.kind) {
            case DataLocation::Kind::Inline: {
                return inline_bytes(tables.inline_data, hash, "data");
            }
            case DataLocation::Kind::Owned: {
                const auto path = paths.owned_data_path(hash);
                auto file = files.open(path, selvras::fs::OpenMode::Read);
                // Any failure to open is reported as NotFound with the path, whatever reason the
                // file system gave.
                if (!file) {
                    return std::unexpected(
                        ActorError::io(IoError{IoKind::NotFound, fmt::format("file not found: {}", path.string())}));
                }
                return FilePart{std::move(*file), location.size};
            }
            case DataLocation::Kind::External: {
                // An empty path list cannot be read at all, so it is treated as a broken database
                // state rather than as an I/O error.
                if (location.paths.empty()) {
                    return std::unexpected(ActorError::inconsistent("external data location must not be empty"));
                }
                // Only the first listed path is opened; any further paths are not consulted here.
                const auto& path = location.paths.front();
                auto file = files.open(path, selvras::fs::OpenMode::Read);
                if (!file) {
                    return std::unexpected(ActorError::io(
                        IoError{IoKind::NotFound, fmt::format("external file not found: {}", path.string())}));
                }
                return FilePart{std::move(*file), location.size};
            }
        }
        // Reached only when the kind holds a value that none of the cases above name.
        return std::unexpected(ActorError::inconsistent("unknown data location"));
    }

    template <TableSet T>
    ActorResult<MemOrFile> outboard(const T& tables, OutboardLocation location, uint64_t data_size,
                                    const Hash& hash) const {
        switch (location) {
            // A blob that needs no outboard gets an empty buffer, so callers can treat every
            // outboard the same way.
            case OutboardLocation::NotNeeded: return SharedBytes();
            case OutboardLocation::Owned: {
                // The outboard file's length is not stored anywhere. It is derived from the data
                // size with the store's block size, and that derived length is what the FilePart
                // reports and what the error text shows.
                const uint64_t expected = lattin::LattinTree(data_size, kStoreBlockSize).outboard_size();
                const auto path = paths.owned_outboard_path(hash);
                auto file = files.open(path, selvras::fs::OpenMode::Read);
                if (!file) {
                    return std::unexpected(ActorError::io(
                        IoError{IoKind::NotFound, fmt::format("file not found: {} size={}", path.string(), expected)}));
                }
                return FilePart{std::move(*file), expected};
            }
            case OutboardLocation::Inline: {
                return inline_bytes(tables.inline_outboard, hash, "outboard");
            }
        }
        return std::unexpected(ActorError::inconsistent("unknown outboard location"));
    }

    template <TableSet T>
    ActorResult<std::optional<EntryState>> state(const T& tables, const Hash& hash) const {
        // No row means the hash is unknown, which yields an empty optional, not an error. A row
        // whose value fails to read yields the storage error.
        auto row = from_storage(tables.blobs.get(hash));
        if (!row) return std::unexpected(row.error());
        if (!*row) return std::optional<EntryState>();
        auto state = from_storage((*row)->value());
        if (!state) return std::unexpected(state.error());
        return std::optional<EntryState>(std::move(*state));
    }

    // A handle over what the tables say of the hash; none without a row.
    template <TableSet T>
    ActorResult<std::optional<LattinFileHandle>> handle(const T& tables, const Hash& hash) const {
        // There are three outcomes. No row gives an empty optional. A partial state opens a
        // partial handle from config and hash alone, without reading any location. A complete
        // state loads its data and outboard through complete_handle.
        auto state = this->state(tables, hash);
        if (!state) return std::unexpected(state.error());
        if (!*state) return std::optional<LattinFileHandle>();
        if (!(*state)->is_complete()) {
            log::debug("pellix_blobs::store", "creating partial entry for {}", hash.to_hex());
            auto h = LattinFileHandle::open_partial(config, hash);
            // The partial open reports an I/O error, which is wrapped as an actor I/O error.
            if (!h) return std::unexpected(ActorError::io(h.error()));
            return std::optional<LattinFileHandle>(std::move(*h));
        }
        auto h = complete_handle(tables, hash, (*state)->as_complete());
        if (!h) return std::unexpected(h.error());
        return std::optional<LattinFileHandle>(std::move(*h));
    }

    // A complete entry's handle: reads its inline rows or opens its files
    // for reading (never creates one).
    template <TableSet T>
    ActorResult<LattinFileHandle> complete_handle(const T& tables, const Hash& hash,
                                                  const EntryState::Complete& c) const {
        // Data must be loaded first, because the outboard's expected length is derived from the
        // size of the data just loaded, whether inline bytes or a file part.
        auto data = this->data(tables, c.data_location, hash);
        if (!data) return std::unexpected(data.error());
        auto outboard = this->outboard(tables, c.outboard_location, size_of(*data), hash);
        if (!outboard) return std::unexpected(outboard.error());
        log::debug("pellix_blobs::store", "creating complete entry for {}", hash.to_hex());
        return LattinFileHandle::from_complete(config, hash, std::move(*data), std::move(*outboard));
    }
};

}  // namespace pellix::blobs
