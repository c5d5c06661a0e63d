/*
 * Runs the store messages that run alone between batches: `UpdateInlineOptions`, `Sync` and
 * `Fsck`. `handle_toplevel` dispatches them. `reapply_inline_options` moves complete entries
 * between inline rows and owned files to match the current limits, all in one write transaction.
 * It syncs the folders that gained files, commits, and only then deletes the files that are no
 * longer needed. `consistency_check` dumps the tables, validates each blob row with `check_entry`,
 * and looks for orphaned inline rows and data-folder files, optionally repairing them. Its
 * progress reports are collected into a deque that `handle_toplevel` delivers off the actor thread
 * before sending the answer.
 */
#include "pellix-blobs/store/actor_state.hpp"

#include <fmt/format.h>

#include <thread>

#include "lattin-tree/tree.hpp"

namespace pellix::blobs {

namespace fs = selvras::fs;

namespace {

// Renders each key byte as two lowercase hex digits, so bytes {0x0a, 0xff} give "0aff". The dump
// uses it for inline row keys, so a key of the wrong length still prints.
std::string tulm_hex(tulm::Bytes key) {
    std::string out;
    for (uint8_t b : key) out += fmt::format("{:02x}", b);
    return out;
}

// Accepts exactly 64 hex characters, in either case, and yields 32 bytes. A wrong length or any
// non-hex character yields nullopt, which the folder scan reports as an unexpected file.
std::optional<Hash> parse_hex_hash(std::string_view stem) {
    if (stem.size() != 64) return std::nullopt;
    Hash h;
    for (size_t i = 0; i < 32; ++i) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        // The even index gives the high nibble and the odd index the low one, so "3F" becomes 3 <<
        // 4 | 15 = 0x3f.
        const int hi = nibble(stem[2 * i]), lo = nibble(stem[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        h.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
    }
    return h;
}

// Reports every problem it finds for one blob row through `entry_error`. The first inline or
// outboard problem returns at once, while a partial entry's two files and all external paths are
// each reported.
template <class EntryError>
void check_entry(const PathOptions& paths, Tables& t, fs::FileSystem& files, const Hash& hash,
                 const EntryState& state, EntryError& entry_error) {
    // A failed status counts as a missing file; callers only see nullopt, never the error.
    auto file_size = [&](const std::filesystem::path& p) -> std::optional<uint64_t> {
        auto st = files.status(p, true);
        if (!st) return std::nullopt;
        return st->size;
    };
    // For a partial entry only the existence of its owned data and outboard files is checked, not
    // their sizes. Both are checked, so both errors can appear.
    if (!state.is_complete()) {
        if (!file_size(paths.owned_data_path(hash))) entry_error(hash, "persistent partial entry has no data");
        if (!file_size(paths.owned_outboard_path(hash))) {
            entry_error(hash, "persistent partial entry has no outboard");
        }
        return;
    }
    const auto& c = state.as_complete();
    uint64_t size = 0;
    // `size` becomes the data length used for the expected outboard size below. Inline uses the
    // stored row's length, Owned uses the file size (which must equal the recorded size), and
    // External uses the recorded size.
    switch (c.data_location.kind) {
        case DataLocation::Kind::Inline: {
            auto row = t.inline_data.get(hash);
            // `get` yields a result holding an optional: a failed result means the row could not
            // be read, and an empty optional means no row exists.
            if (!row) return entry_error(hash, "inline data can not be accessed");
            if (!*row) return entry_error(hash, "inline data missing");
            size = (*row)->bytes().size();
            break;
        }
        case DataLocation::Kind::Owned: {
            const auto path = paths.owned_data_path(hash);
            auto n = file_size(path);
            if (!n) return entry_error(hash, "owned data file does not exist");
            if (*n != c.data_location.size) {
                return entry_error(hash, fmt::format("owned data file size mismatch: {}", path.string()));
            }
            size = *n;
            break;
        }
        // Every external path is checked and each failing one is reported, without returning. The
        // outboard is therefore still checked, against the recorded size.
        case DataLocation::Kind::External: {
            for (const auto& p : c.data_location.paths) {
                auto n = file_size(p);
                if (!n) {
                    entry_error(hash, fmt::format("external data file does not exist: {}", p.string()));
                } else if (*n != c.data_location.size) {
                    entry_error(hash, fmt::format("external data file size mismatch: {}", p.string()));
                }
            }
            size = c.data_location.size;
            break;
        }
    }
    // The expected outboard length is derived from the data size and `kStoreBlockSize`. Any stored
    // outboard of another length makes the entry invalid.
    const uint64_t expected = lattin::LattinTree(size, kStoreBlockSize).outboard_size();
    switch (c.outboard_location) {
        case OutboardLocation::Inline: {
            auto row = t.inline_outboard.get(hash);
            if (!row) return entry_error(hash, "inline outboard can not be accessed");
            if (!*row) return entry_error(hash, "inline outboard missing");
            if ((*row)->bytes().size() != expected) return entry_error(hash, "inline outboard size mismatch");
            break;
        }
        case OutboardLocation::Owned: {
            auto n = file_size(paths.owned_outboard_path(hash));
            if (!n) return entry_error(hash, "owned outboard file does not exist");
            if (*n != expected) return entry_error(hash, "owned outboard size mismatch");
            break;
        }
        // `NotNeeded` is only valid when the tree for this data size has an outboard size of zero.
        case OutboardLocation::NotNeeded:
            if (expected != 0) entry_error(hash, "outboard not needed but data size is not zero");
            break;
    }
}

}  // namespace

// Only the three alone-running message kinds are handled here; any other kind returns an
// inconsistent error carrying its debug text.
ActorResult<void> StoreActor::State::handle_toplevel(ActorMessage message) {
    return std::visit(
        [&](auto&& m) -> ActorResult<void> {
            using M = std::decay_t<decltype(m)>;
            // The new limits are stored before any reapply. If the reapply then fails, they stay
            // in place, and the early return skips both `publish_commit` and the ack.
            if constexpr (std::is_same_v<M, msg::UpdateInlineOptions>) {
                options.inline_options = m.inline_options;
                if (m.reapply) {
                    // `begin_change_all` comes before any row moves, and `publish_commit` only
                    // after the reapply returned success.
                    shared->handles.begin_change_all();
                    if (auto r = reapply_inline_options(); !r) return r;
                    publish_commit();
                }
                ack(m.tx);
                return {};
            } else if constexpr (std::is_same_v<M, msg::Sync>) {
                ack(m.tx);
                return {};
            } else if constexpr (std::is_same_v<M, msg::Fsck>) {
                std::deque<ConsistencyProgress> reports;  // grows without moving what it holds
                if (m.repair) shared->handles.begin_change_all();
                auto r = consistency_check(m.repair, reports);
                publish_commit();  // committed, or nothing changed
                // The `void` result is converted to a monostate result because that is the type
                // the answer channel carries.
                ActorResult<std::monostate> result = r ? ActorResult<std::monostate>(std::monostate{})
                                                       : ActorResult<std::monostate>(std::unexpected(r.error()));
                // Delivered off the actor thread, then answered; a
                // listener that went away ends the delivery.
                auto job = [reports = std::move(reports), progress = std::move(m.progress), tx = std::move(m.tx),
                            result = std::move(result)]() mutable {
                    // Reports go out in the order they were collected. A failed `blocking_send`
                    // stops the reports, but the final answer is still sent.
                    for (auto& report : reports) {
                        if (!progress.blocking_send(std::move(report))) break;
                    }
                    (void)tx.send(std::move(result));
                };
                // The job goes to the runtime's blocking pool when a runtime was given, otherwise
                // to a detached thread. Either way the actor returns at once, and the answer
                // always follows the reports.
                if (runtime) {
                    (void)runtime->spawn_blocking(std::move(job));
                } else {
                    std::thread(std::move(job)).detach();
                }
                return {};
            } else {
                return std::unexpected(ActorError::inconsistent(
                    fmt::format("unexpected message for handle_toplevel: {}", debug_string(ActorMessage(std::move(m))))));
            }
        },
        std::move(message));
}

// Moves every complete entry's data and outboard to match the current limits. For example, with
// `max_data_inlined` at 16384, a 10000-byte owned file is read into an inline row and its file is
// queued for deletion. A 20000-byte inline row is written out to an owned file and synced.
ActorResult<void> StoreActor::State::reapply_inline_options() {
    auto txn = db->begin_write();
    if (!txn) return std::unexpected(ActorError::transaction(txn.error()));
    DeleteSet deletes;
    std::set<std::filesystem::path> dirs;
    {
        auto opened = Tables::new_(*txn, deletes, dirs);
        if (!opened) return std::unexpected(ActorError::table(opened.error()));
        Tables& t = *opened;
        // The hash list is gathered up front; the loop below inserts into `t.blobs` while working
        // through it.
        auto hashes = collect_blob_hashes(t);
        if (!hashes) return std::unexpected(ActorError::storage(hashes.error()));
        fs::FileSystem& files = *options.fs;
        const auto& limits = options.inline_options;
        for (const Hash& hash : *hashes) {
            auto state = entry_state(t, hash);
            if (!state) return std::unexpected(state.error());
            // A listed hash with no row ends the whole pass with an inconsistent error, and
            // nothing is committed.
            if (!*state) return std::unexpected(ActorError::inconsistent("hash not found"));
            // Partial entries are skipped, and external data never moves, since only the Owned and
            // Inline branches below act.
            if (!(*state)->is_complete()) continue;
            auto c = (*state)->as_complete();
            const auto before = c;
            uint64_t size = c.data_location.size;
            // Only owned data at or below the limit moves inline, and the whole file is read into
            // memory to do so.
            if (c.data_location.kind == DataLocation::Kind::Owned && size <= limits.max_data_inlined) {
                auto bytes = read_whole_file(files, options.path.owned_data_path(hash));
                if (!bytes) return std::unexpected(ActorError::io(bytes.error()));
                if (auto r = t.inline_data.insert(hash, *bytes); !r) {
                    return std::unexpected(ActorError::storage(r.error()));
                }
                // The owned file is only queued here; `apply_and_clear` after the commit deletes
                // it. A failure before the commit leaves the file in place.
                deletes.insert(hash, OwnedFileKind::Data);
                c.data_location = DataLocation::inline_();
            } else if (c.data_location.kind == DataLocation::Kind::Inline) {
                auto row = from_storage(t.inline_data.get(hash));
                if (!row) return std::unexpected(row.error());
                if (!*row) return std::unexpected(ActorError::inconsistent("inline data missing"));
                auto bytes = from_storage((*row)->value());
                if (!bytes) return std::unexpected(bytes.error());
                // The size is recomputed from the actual inline bytes, and that value drives the
                // outboard size below.
                size = bytes->size();
                if (size > limits.max_data_inlined) {
                    // The file is written and synced before its row is removed, and the data
                    // folder is recorded in `dirs` so it is synced before the commit.
                    auto f = overwrite_and_sync(files, options.path.owned_data_path(hash), *bytes);
                    if (!f) return std::unexpected(ActorError::io(f.error()));
                    dirs.insert(options.path.data_path);
                    if (auto r = t.inline_data.remove(hash); !r) {
                        return std::unexpected(ActorError::storage(r.error()));
                    }
                    // Drops any queued deletion of this path, so the file just written cannot be
                    // deleted after the commit.
                    deletes.remove(hash, OwnedFileKind::Data);
                    c.data_location = DataLocation::owned(size);
                }
            }
            const uint64_t ob_size = lattin::LattinTree(size, kStoreBlockSize).outboard_size();
            // The outboard follows the same rule against `max_outboard_inlined`; an outboard that
            // is `NotNeeded` is left alone.
            if (c.outboard_location == OutboardLocation::Owned && ob_size <= limits.max_outboard_inlined) {
                auto bytes = read_whole_file(files, options.path.owned_outboard_path(hash));
                if (!bytes) return std::unexpected(ActorError::io(bytes.error()));
                if (auto r = t.inline_outboard.insert(hash, *bytes); !r) {
                    return std::unexpected(ActorError::storage(r.error()));
                }
                deletes.insert(hash, OwnedFileKind::Outboard);
                c.outboard_location = OutboardLocation::Inline;
            } else if (c.outboard_location == OutboardLocation::Inline && ob_size > limits.max_outboard_inlined) {
                auto row = from_storage(t.inline_outboard.get(hash));
                if (!row) return std::unexpected(row.error());
                if (!*row) return std::unexpected(ActorError::inconsistent("inline outboard missing"));
                auto bytes = from_storage((*row)->value());
                if (!bytes) return std::unexpected(bytes.error());
                auto f = overwrite_and_sync(files, options.path.owned_outboard_path(hash), *bytes);
                if (!f) return std::unexpected(ActorError::io(f.error()));
                dirs.insert(options.path.data_path);
                if (auto r = t.inline_outboard.remove(hash); !r) {
                    return std::unexpected(ActorError::storage(r.error()));
                }
                deletes.remove(hash, OwnedFileKind::Outboard);
                c.outboard_location = OutboardLocation::Owned;
            }
            // The blob row is rewritten only when at least one location changed compared with the
            // copy taken before the moves.
            if (!(c == before)) {
                if (auto r = t.blobs.insert(hash, EntryState{c}); !r) {
                    return std::unexpected(ActorError::storage(r.error()));
                }
            }
        }
    }
    // The folders are synced before the commit, so rows naming new files become durable only after
    // those names are.
    for (const auto& dir : dirs) {
        if (auto ec = options.fs->sync_dir(dir)) {
            return std::unexpected(ActorError::io(IoError::from_code(ec, fmt::format("sync {}", dir.string()))));
        }
    }
    // A failed commit returns before the queued deletions run, so the old files are kept.
    if (auto r = txn->commit(); !r) return std::unexpected(ActorError::commit(r.error()));
    deletes.apply_and_clear(options.path, *options.fs);
    return {};
}

// Runs in one write transaction. Without `repair` nothing is changed, so committing is harmless.
// Failures while iterating or decoding rows are reported and skipped. Only a transaction, table,
// data-folder listing, row removal or commit failure returns an error.
ActorResult<void> StoreActor::State::consistency_check(bool repair, std::deque<ConsistencyProgress>& held) {
    // The reports are collected here and delivered by the caller off the
    // actor thread: a listener that needs the store to take them (a full
    // channel read by a task that calls the store) must not hold the
    // store up.
    auto report = [&](CheckLevel level, std::string message, std::optional<Hash> entry = std::nullopt) {
        held.push_back(ConsistencyProgress{std::move(message), entry, level});
    };
    // `known` holds every blob row key that parsed as a hash. `invalid` holds hashes with any
    // reported error. The orphan sets hold inline rows whose hash has no blob row.
    std::set<Hash> known, invalid, orphan_inline_data, orphan_inline_outboard;
    auto entry_error = [&](const Hash& h, std::string message) {
        invalid.insert(h);
        report(CheckLevel::Error, std::move(message), h);
    };
    auto txn = db->begin_write();
    if (!txn) return std::unexpected(ActorError::transaction(txn.error()));
    DeleteSet deletes;
    std::set<std::filesystem::path> dirs;
    {
        {
            auto opened = Tables::new_(*txn, deletes, dirs);
            if (!opened) return std::unexpected(ActorError::table(opened.error()));
            Tables& t = *opened;
            fs::FileSystem& files = *options.fs;
            // Only 32-byte keys become hashes; any other length counts as a damaged row.
            auto key_hash = [](tulm::Bytes key) -> std::optional<Hash> {
                if (key.size() != 32) return std::nullopt;
                return Hash::from_bytes(std::span<const uint8_t, 32>(key.data(), 32));
            };
            // 1. Dump.
            report(CheckLevel::Trace, "dumping blobs");
            // The dump only reports: each readable row goes out at Trace level, and each
            // unreadable one as an error that is skipped.
            if (auto range = t.blobs.iter(); !range) {
                report(CheckLevel::Error, fmt::format("failed to iterate blobs: {}", range.error().to_string()));
            } else {
                for (auto& item : *range) {
                    // The row and its decoded state are checked together. The text "damaged row"
                    // means the row was read but its key or value did not decode.
                    auto state = item ? EntryState::deserialize(item->value_bytes())
                                      : Decoded<EntryState>(std::unexpected(CodecError{"unreadable row"}));
                    if (!item || !state || !key_hash(item->key_bytes())) {
                        report(CheckLevel::Error,
                               fmt::format("failed to access blob item: {}",
                                           item ? std::string("damaged row") : item.error().to_string()));
                        continue;
                    }
                    report(CheckLevel::Trace, fmt::format("blob {} -> {}", key_hash(item->key_bytes())->to_hex(),
                                                          state->debug_string()));
                }
            }
            // The dump of the two inline tables prints only each key in hex and the length of its
            // value.
            for (auto [name, table] : {std::pair{"inline_data", &t.inline_data},
                                       std::pair{"inline_outboard", &t.inline_outboard}}) {
                report(CheckLevel::Trace, fmt::format("dumping {}", name));
                auto range = table->iter();
                if (!range) {
                    report(CheckLevel::Error, fmt::format("failed to iterate {}: {}", name, range.error().to_string()));
                    continue;
                }
                for (auto& item : *range) {
                    if (!item) {
                        report(CheckLevel::Error,
                               fmt::format("failed to access {} item: {}",
                                           std::string_view(name) == "inline_data" ? "inline data" : "inline outboard",
                                           item.error().to_string()));
                        continue;
                    }
                    report(CheckLevel::Trace, fmt::format("{} {} -> {}", name, tulm_hex(item->key_bytes()),
                                                          item->value_bytes().size()));
                }
            }
            report(CheckLevel::Trace, "dumping tags");
            if (auto range = t.tags.iter(); !range) {
                report(CheckLevel::Error, fmt::format("failed to iterate tags: {}", range.error().to_string()));
            } else {
                for (auto& item : *range) {
                    auto value = item ? HashAndFormat::from_bytes(item->value_bytes()) : std::nullopt;
                    if (!item || !value) {
                        report(CheckLevel::Error, fmt::format("failed to access tag item: {}",
                                                              item ? std::string("damaged row") : item.error().to_string()));
                        continue;
                    }
                    Tag tag{{item->key_bytes().begin(), item->key_bytes().end()}};
                    report(CheckLevel::Trace, fmt::format("tags {} -> {}", tag.to_string(), value->debug_string()));
                }
            }
            // 2. Validation.
            report(CheckLevel::Info, "validating blobs");
            // `known` is filled in this second pass, and it also gets hashes whose state cannot be
            // decoded. Their inline rows and files are therefore not called orphans later.
            if (auto range = t.blobs.iter(); !range) {
                report(CheckLevel::Error, fmt::format("failed to iterate blobs: {}", range.error().to_string()));
            } else {
                for (auto& item : *range) {
                    auto hash = item ? key_hash(item->key_bytes()) : std::nullopt;
                    if (!hash) {
                        report(CheckLevel::Error, "failed to access blob item");
                        continue;
                    }
                    known.insert(*hash);
                    report(CheckLevel::Info, "validating blob", *hash);
                    auto state = EntryState::deserialize(item->value_bytes());
                    if (!state) {
                        entry_error(*hash, "entry state can not be decoded");
                        continue;
                    }
                    check_entry(options.path, t, files, *hash, *state, entry_error);
                }
            }
            // 3. Broken entries leave the table.
            if (repair) {
                report(CheckLevel::Info, "repairing - removing invalid entries found so far");
                // Only errors found so far are removed: validation failures, not the orphan errors
                // added below. `known` still holds these hashes, so their inline rows and files
                // are not treated as orphans in the later steps.
                for (const Hash& h : invalid) {
                    if (auto r = t.blobs.remove(h); !r) return std::unexpected(ActorError::storage(r.error()));
                }
            }
            // 4, 5. Orphaned inline rows.
            for (auto [what, table, orphans] :
                 {std::tuple{"inline data", &t.inline_data, &orphan_inline_data},
                  std::tuple{"inline outboard", &t.inline_outboard, &orphan_inline_outboard}}) {
                // Any inline row whose hash has no blob row is recorded in that table's orphan set
                // and reported as an entry error.
                report(CheckLevel::Info, std::string_view(what) == "inline data"
                                             ? "checking for orphaned inline data"
                                             : "checking for orphaned inline outboard data");
                auto range = table->iter();
                if (!range) {
                    report(CheckLevel::Error, fmt::format("failed to iterate {}: {}",
                                                          std::string_view(what) == "inline data" ? "inline_data"
                                                                                                  : "inline_outboard",
                                                          range.error().to_string()));
                    continue;
                }
                for (auto& item : *range) {
                    auto hash = item ? key_hash(item->key_bytes()) : std::nullopt;
                    if (!hash) {
                        report(CheckLevel::Error, fmt::format("failed to access {} item", what));
                        continue;
                    }
                    if (!known.contains(*hash)) {
                        orphans->insert(*hash);
                        entry_error(*hash, fmt::format("orphaned {}", what));
                    }
                }
            }
            // 6. Files of the data folder.
            report(CheckLevel::Info, "checking for unexpected or orphaned files");
            // Unlike a table failure, a failure to list the data folder ends the whole check with
            // an I/O error.
            auto listing = files.list_dir(options.path.data_path);
            if (!listing) {
                return std::unexpected(ActorError::io(IoError::from_code(listing.error(), "list data folder")));
            }
            for (const auto& e : *listing) {
                const auto path = options.path.data_path / e.name;
                if (e.type != fs::FileType::Regular) {
                    report(CheckLevel::Warn, fmt::format("unexpected entry in data directory: {}", path.string()));
                    continue;
                }
                // The name is split at its last dot. A name ending in ".olattin4" is an outboard
                // file, and a name without a dot gets an empty extension, which is reported as
                // unexpected.
                const auto dot = e.name.rfind('.');
                const std::string ext = dot == std::string::npos ? "" : e.name.substr(dot + 1);
                const std::string stem = dot == std::string::npos ? e.name : e.name.substr(0, dot);
                std::optional<OwnedFileKind> kind;
                if (ext == "data") kind = OwnedFileKind::Data;
                if (ext == "olattin4") kind = OwnedFileKind::Outboard;
                if (ext == "sizes4") kind = OwnedFileKind::Sizes;
                if (!kind) {
                    report(CheckLevel::Warn, fmt::format("unexpected file in data directory: {}", path.string()));
                    continue;
                }
                auto hash = parse_hex_hash(stem);
                const char* noun = *kind == OwnedFileKind::Data       ? "data"
                                   : *kind == OwnedFileKind::Outboard ? "outboard"
                                                                      : "sizes";
                if (!hash) {
                    report(CheckLevel::Warn, fmt::format("unexpected {} file in data directory: {}", noun, path.string()));
                    continue;
                }
                // Files of known hashes are skipped without checking that they match the entry's
                // recorded location.
                if (known.contains(*hash)) continue;
                // A received blob moves to its files on the writer's
                // thread before its row arrives here, and a deleted one
                // may still be written: files of a handle that may have
                // written them are that handle's, not orphans.
                if (handle_may_have_files(*hash)) {
                    report(CheckLevel::Info, fmt::format("{} file of an entry being written", noun), *hash);
                    continue;
                }
                // The file is only queued here. It is removed in step 9, and only when repairing.
                deletes.insert(*hash, *kind);
                report(CheckLevel::Warn, fmt::format("orphaned {} file", noun), *hash);
            }
            // 7. Orphans go.
            if (repair) {
                // Orphaned inline rows are removed inside the same transaction, before the commit.
                report(CheckLevel::Info, "repairing - removing orphaned files and inline data");
                for (const Hash& h : orphan_inline_data) {
                    report(CheckLevel::Info, "deleting orphaned inline data", h);
                    if (auto r = t.inline_data.remove(h); !r) return std::unexpected(ActorError::storage(r.error()));
                }
                for (const Hash& h : orphan_inline_outboard) {
                    report(CheckLevel::Info, "deleting orphaned inline outboard", h);
                    if (auto r = t.inline_outboard.remove(h); !r) {
                        return std::unexpected(ActorError::storage(r.error()));
                    }
                }
            }
        }
        // 8. Commit (nothing changed without repair).
        if (auto r = txn->commit(); !r) return std::unexpected(ActorError::commit(r.error()));
        // 9. Orphaned files.
        if (repair) {
            // The queue is read after the commit, so a failed commit never deletes anything.
            report(CheckLevel::Info, "repairing - deleting orphaned files");
            for (const auto& [hash, kind] : deletes.items()) {
                const auto path = owned_path(options.path, hash, kind);
                report(CheckLevel::Info, fmt::format("deleting orphaned file: {}", path.string()), hash);
                // A file that is already gone is ignored. Any other failure is reported against
                // that hash, and the loop and the overall result carry on.
                if (auto ec = options.fs->remove_file(path); ec && !fs::is_not_found(ec)) {
                    entry_error(hash, fmt::format("failed to delete orphaned file: {}", ec.message()));
                }
            }
        }
    }
    // Success is returned even when errors were reported; the caller learns of problems only from
    // the reports.
    return {};
}

}  // namespace pellix::blobs
