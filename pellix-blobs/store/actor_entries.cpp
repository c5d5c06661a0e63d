/*
 * Writes entry states into the blobs table and keeps inline rows and owned files in line with
 * them. merge_state is the common path: it unions the stored and incoming state, inserts the
 * result and, when files could exist, drops the inline rows and queues the owned files that the
 * merged state does not point at. import, on_complete and on_mem_size_exceeded each build a new
 * state and pass it through merge_state. set_full_entry_state instead replaces an entry outright
 * from given bytes. Files are written and synced before the row is inserted, and each file the
 * entry now uses is taken off delete_after_commit so the commit does not remove it.
 */
#include "pellix-blobs/store/actor_state.hpp"

#include "pellix-blobs/util/log.hpp"

namespace pellix::blobs {

namespace fs = selvras::fs;

namespace {

// True when the state may have files on disk: every partial entry, or a complete one with owned
// data or an owned outboard. External data with an inline or absent outboard gives false.
bool owns_files(const EntryState& state) {
    if (!state.is_complete()) return true;
    const auto& c = state.as_complete();
    return c.data_location.kind == DataLocation::Kind::Owned || c.outboard_location == OutboardLocation::Owned;
}

// What the merged state does not point at goes: inline rows it does not
// use now, owned files after the commit (a partial entry's files, or
// parts the losing side had written).
ActorResult<void> drop_unused_parts(Tables& t, const Hash& hash, const EntryState::Complete& c) {
    // Example: data Owned and outboard Inline removes the inline data row, queues no Data file,
    // keeps the inline outboard row, queues the Outboard file and queues Sizes.
    if (c.data_location.kind != DataLocation::Kind::Inline) {
        if (auto r = t.inline_data.remove(hash); !r) return std::unexpected(ActorError::storage(r.error()));
    }
    if (c.data_location.kind != DataLocation::Kind::Owned) t.delete_after_commit.insert(hash, OwnedFileKind::Data);
    if (c.outboard_location != OutboardLocation::Inline) {
        if (auto r = t.inline_outboard.remove(hash); !r) return std::unexpected(ActorError::storage(r.error()));
    }
    if (c.outboard_location != OutboardLocation::Owned) {
        t.delete_after_commit.insert(hash, OwnedFileKind::Outboard);
    }
    // Sizes is queued in every case, since a complete state has no location that could point at a
    // sizes file.
    t.delete_after_commit.insert(hash, OwnedFileKind::Sizes);
    return {};
}

}  // namespace

ActorResult<void> StoreActor::State::merge_state(Tables& t, const Hash& hash, EntryState incoming) {
    auto stored = entry_state(t, hash);
    if (!stored) return std::unexpected(stored.error());
    // Files can exist only if the hash already has a row, the incoming state owns files, or a
    // handle may have written some.
    const bool files_possible = stored->has_value() || owns_files(incoming) || handle_may_have_files(hash);
    // Without a stored row the incoming state is unioned with an empty partial one; if union_
    // fails, nothing is written.
    auto merged = EntryState::union_(stored->value_or(EntryState::partial()), std::move(incoming));
    if (!merged) return std::unexpected(merged.error());
    if (auto r = t.blobs.insert(hash, *merged); !r) return std::unexpected(ActorError::storage(r.error()));
    // A hash without a row whose new state is all inline has nothing
    // to drop (and deleting files that cannot exist is a third of a
    // small import's system calls).
    if (merged->is_complete() && files_possible) return drop_unused_parts(t, hash, merged->as_complete());
    return {};
}

bool StoreActor::State::handle_may_have_files(const Hash& hash) {
    // A detached handle that is still alive is taken to have files; otherwise only a live handle
    // that is not in memory counts.
    if (auto it = detached.find(hash); it != detached.end() && !it->second.expired()) return true;
    auto live = live_handle(hash);
    return live && !live->is_in_memory();
}

ActorResult<std::monostate> StoreActor::State::set_full_entry_state(Tables& t, const Hash& hash,
                                                                    std::optional<EntryData> entry) {
    // Existing owned files and both inline rows go first, so the given entry replaces the stored
    // one rather than merging with it; errors removing files are ignored.
    fs::FileSystem& files = *options.fs;
    for (auto kind : {OwnedFileKind::Outboard, OwnedFileKind::Data, OwnedFileKind::Sizes}) {
        (void)files.remove_file(owned_path(options.path, hash, kind));
    }
    if (auto r = t.inline_data.remove(hash); !r) return std::unexpected(ActorError::storage(r.error()));
    if (auto r = t.inline_outboard.remove(hash); !r) return std::unexpected(ActorError::storage(r.error()));
    // No entry means the row is removed as well and the hash is left with nothing.
    if (!entry) {
        if (auto r = t.blobs.remove(hash); !r) return std::unexpected(ActorError::storage(r.error()));
        return std::monostate{};
    }
    // Each written file marks the data directory for sync at commit.
    auto write = [&](const std::filesystem::path& p, const std::vector<uint8_t>& bytes) -> ActorResult<void> {
        auto f = overwrite_and_sync(files, p, bytes);
        if (!f) return std::unexpected(ActorError::io(f.error()));
        t.dirs_to_sync.insert(options.path.data_path);
        return {};
    };
    EntryState state = EntryState::partial();
    if (entry->complete) {
        DataLocation data;
        // Example: with max_data_inlined at 16384, 16384 bytes go into the inline table and 16385
        // bytes into an owned file.
        if (entry->data.size() <= options.inline_options.max_data_inlined) {
            if (auto r = t.inline_data.insert(hash, entry->data); !r) {
                return std::unexpected(ActorError::storage(r.error()));
            }
        } else {
            if (auto r = write(options.path.owned_data_path(hash), entry->data); !r) {
                return std::unexpected(r.error());
            }
            data = DataLocation::owned(entry->data.size());
        }
        OutboardLocation outboard = OutboardLocation::NotNeeded;
        // An empty outboard stays NotNeeded and nothing is stored for it.
        if (entry->outboard.empty()) {
        } else if (entry->outboard.size() <= options.inline_options.max_outboard_inlined) {
            if (auto r = t.inline_outboard.insert(hash, entry->outboard); !r) {
                return std::unexpected(ActorError::storage(r.error()));
            }
            outboard = OutboardLocation::Inline;
        } else {
            if (auto r = write(options.path.owned_outboard_path(hash), entry->outboard); !r) {
                return std::unexpected(r.error());
            }
            outboard = OutboardLocation::Owned;
        }
        state = EntryState::complete(std::move(data), outboard);
    } else {
        // A partial entry always gets all three files, written whole, even when a buffer is empty.
        for (auto [kind, bytes] : {std::pair{OwnedFileKind::Data, &entry->data},
                                   std::pair{OwnedFileKind::Outboard, &entry->outboard},
                                   std::pair{OwnedFileKind::Sizes, &entry->sizes}}) {
            if (auto r = write(owned_path(options.path, hash, kind), *bytes); !r) {
                return std::unexpected(r.error());
            }
        }
    }
    // The files written above are the entry's now.
    for (auto kind : {OwnedFileKind::Outboard, OwnedFileKind::Data, OwnedFileKind::Sizes}) {
        t.delete_after_commit.remove(hash, kind);
    }
    // The row is inserted only after every write above has succeeded.
    if (auto r = t.blobs.insert(hash, state); !r) return std::unexpected(ActorError::storage(r.error()));
    return std::monostate{};
}

ActorResult<void> StoreActor::State::on_mem_size_exceeded(Tables& t, const Hash& hash) {
    // A deleted entry's handle that moved to files after the deletion
    // must not bring its row back.
    if (!live_handle(hash)) {
        auto it = detached.find(hash);
        if (it != detached.end() && !it->second.expired()) return {};
    }
    // Merging with a partial state makes sure a row exists for a handle that now keeps its bytes
    // in files.
    if (auto r = merge_state(t, hash, EntryState::partial()); !r) return r;
    // The handle now uses these files, so any deletion queued for them earlier in the transaction
    // is cancelled.
    for (auto kind : {OwnedFileKind::Data, OwnedFileKind::Outboard, OwnedFileKind::Sizes}) {
        t.delete_after_commit.remove(hash, kind);
    }
    t.dirs_to_sync.insert(options.path.data_path);
    return {};
}

ActorResult<void> StoreActor::State::on_complete(Tables& t, LattinFileHandle& handle) {
    const Hash hash = handle.hash();
    if (handle.is_detached()) {
        // Deleted while it was received: its files belong to no row.
        auto stored = entry_state(t, hash);
        if (!stored) return std::unexpected(stored.error());
        // The files are queued only when the hash has no row and no new live handle has taken it
        // over; otherwise they may belong to a current entry.
        if (!*stored && !live_handle(hash)) {
            for (auto kind : {OwnedFileKind::Outboard, OwnedFileKind::Data, OwnedFileKind::Sizes}) {
                t.delete_after_commit.insert(hash, kind);
            }
        }
        return {};
    }
    // An empty record from complete() means there is nothing to write into the tables.
    auto record = handle.complete(options.path, options.inline_options, t.delete_after_commit);
    if (!record) return std::unexpected(ActorError::io(record.error()));
    if (!*record) return {};
    const CompletionRecord& r = **record;
    // Bytes in the record mean inline data, otherwise an owned file of data_size bytes. For the
    // outboard, size 0 gives NotNeeded, bytes present give Inline, and anything else gives Owned.
    DataLocation data = r.data ? DataLocation::inline_() : DataLocation::owned(r.data_size);
    OutboardLocation outboard = r.outboard_size == 0 ? OutboardLocation::NotNeeded
                                : r.outboard         ? OutboardLocation::Inline
                                                     : OutboardLocation::Owned;
    // The data directory is synced whenever data or outboard ended up in an owned file.
    if (!r.data || outboard == OutboardLocation::Owned) t.dirs_to_sync.insert(options.path.data_path);
    log::debug(TARGET, "inserting complete entry for {}, {} bytes", hash.to_hex(), r.data_size);
    if (r.data) {
        if (auto ins = t.inline_data.insert(hash, r.data->span()); !ins) {
            return std::unexpected(ActorError::storage(ins.error()));
        }
    }
    if (r.outboard) {
        if (auto ins = t.inline_outboard.insert(hash, r.outboard->span()); !ins) {
            return std::unexpected(ActorError::storage(ins.error()));
        }
    }
    return merge_state(t, hash, EntryState::complete(std::move(data), outboard));
}

ActorResult<std::pair<TempTag, uint64_t>> StoreActor::State::import(Tables& t, ImportCommand cmd) {
    fs::FileSystem& files = *options.fs;
    const Hash hash = cmd.content_id.hash;
    // The temp tag and protection are taken before any file work, so delete_blobs skips this hash
    // while the import runs.
    TempTag tag = temp->temp_tag(cmd.content_id);
    protect(hash);
    // Example: with max_data_inlined at 16384, a data_size of 16384 is inlined and 16385 is not.
    const bool inline_data = cmd.data_size <= options.inline_options.max_data_inlined;
    DataLocation data;
    std::optional<std::vector<uint8_t>> inline_bytes;
    switch (cmd.source.kind) {
        case ImportSource::Kind::External: {
            const auto& path = cmd.source.path;
            // Large external data is only referenced by path and never copied; small data is read
            // into the inline row instead.
            if (!is_utf8_path(path)) {
                return std::unexpected(ActorError::io(IoError{IoKind::InvalidInput, "path is not valid UTF-8"}));
            }
            log::debug(TARGET, "stored external reference {}", path.string());
            if (inline_data) {
                auto bytes = read_whole_file(files, path);
                if (!bytes) return std::unexpected(ActorError::io(bytes.error()));
                inline_bytes = std::move(*bytes);
            } else {
                data = DataLocation::external({path}, cmd.data_size);
            }
            break;
        }
        case ImportSource::Kind::TempFile: {
            const auto& path = cmd.source.path;
            if (inline_data) {
                auto bytes = read_whole_file(files, path);
                if (!bytes) return std::unexpected(ActorError::io(bytes.error()));
                // Small temp-file data is read first and only then is the temp file removed.
                if (auto ec = files.remove_file(path)) return std::unexpected(actor_io_error(ec, "remove", path));
                inline_bytes = std::move(*bytes);
            } else {
                const auto owned = options.path.owned_data_path(hash);
                // Large temp files are renamed into the owned path rather than copied.
                if (auto ec = files.rename(path, owned)) return std::unexpected(actor_io_error(ec, "rename", path));
                t.dirs_to_sync.insert(options.path.data_path);
                data = DataLocation::owned(cmd.data_size);
            }
            break;
        }
        case ImportSource::Kind::Memory: {
            if (inline_data) {
                inline_bytes = std::move(cmd.source.bytes);
            } else {
                auto f = overwrite_and_sync(files, options.path.owned_data_path(hash), cmd.source.bytes);
                if (!f) return std::unexpected(ActorError::io(f.error()));
                t.dirs_to_sync.insert(options.path.data_path);
                data = DataLocation::owned(cmd.data_size);
            }
            break;
        }
    }
    OutboardLocation outboard = OutboardLocation::NotNeeded;
    if (cmd.outboard) {
        if (cmd.outboard->size() <= options.inline_options.max_outboard_inlined) {
            outboard = OutboardLocation::Inline;
        } else {
            auto f = overwrite_and_sync(files, options.path.owned_outboard_path(hash), *cmd.outboard);
            if (!f) return std::unexpected(ActorError::io(f.error()));
            t.dirs_to_sync.insert(options.path.data_path);
            outboard = OutboardLocation::Owned;
        }
    }
    // Inline rows are inserted only after all file writes have succeeded.
    if (inline_bytes) {
        if (auto r = t.inline_data.insert(hash, *inline_bytes); !r) {
            return std::unexpected(ActorError::storage(r.error()));
        }
    }
    if (outboard == OutboardLocation::Inline) {
        if (auto r = t.inline_outboard.insert(hash, *cmd.outboard); !r) {
            return std::unexpected(ActorError::storage(r.error()));
        }
    }
    // Cancel any queued deletion of the files just written; otherwise the commit would remove the
    // new data.
    if (data.kind == DataLocation::Kind::Owned) t.delete_after_commit.remove(hash, OwnedFileKind::Data);
    if (outboard == OutboardLocation::Owned) t.delete_after_commit.remove(hash, OwnedFileKind::Outboard);
    if (auto r = merge_state(t, hash, EntryState::complete(std::move(data), outboard)); !r) {
        return std::unexpected(r.error());
    }
    retire_partial_handle(hash);
    return std::pair{std::move(tag), cmd.data_size};
}

}  // namespace pellix::blobs
