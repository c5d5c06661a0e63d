/*
 * Exports a blob's data to an absolute path outside the store and manages the tags table. Every
 * file the export creates is first written under a staging name beside the target and then renamed
 * without replacing anything, so the target never names half-written data and an existing file is
 * never overwritten. Inline data is written and synced on the actor thread. Owned data is either
 * copied on a blocking job or hard-linked (or copied) to the target, with the entry repointed
 * there. External data is copied unless the target is already its path. The temp tag is dropped
 * before each reply is sent.
 */
#include "pellix-blobs/store/actor_state.hpp"

#include <fmt/format.h>

namespace pellix::blobs {

namespace fs = selvras::fs;

namespace {

// A file next to `target` that holds the bytes until they are all there;
// then it takes the target's name, unless something else already has.
std::filesystem::path staging_name(const std::filesystem::path& target) {
    // The name is the target plus a dot, up to 16 characters of a temp file name's stem, and
    // .part; for example a.bin becomes a.bin.<chars>.part.
    auto tmp = target;
    tmp += fmt::format(".{}.part", PathOptions{{}, {}}.temp_file_name().stem().string().substr(0, 16));
    return tmp;
}

ActorResult<void> publish(fs::FileSystem& files, const std::filesystem::path& staged,
                          const std::filesystem::path& target) {
    // On failure, including when a file already exists at the target, the staged file is removed
    // and the error names the target; a failed directory sync is ignored.
    if (auto ec = files.rename_noreplace(staged, target)) {
        (void)files.remove_file(staged);
        return std::unexpected(actor_io_error(ec, "create", target));
    }
    (void)files.sync_dir(target.parent_path());
    return {};
}

// Copies `source` to `target` through a staging name, so that `target`
// never names half a copy; never replaces a file at `target`.
ActorResult<fs::CopyKind> copy_out(fs::FileSystem& files, const std::filesystem::path& source,
                                   const std::filesystem::path& target, fs::CopySync sync) {
    const auto staged = staging_name(target);
    // The kind of copy made is passed back to the caller.
    auto kind = files.copy_file(source, staged, sync);
    if (!kind) return std::unexpected(actor_io_error(kind.error(), "copy to", target));
    if (auto r = publish(files, staged, target); !r) return std::unexpected(r.error());
    return *kind;
}

ActorResult<void> export_by_copy(fs::FileSystem& files, ExportCommand& cmd, const std::filesystem::path& source,
                                 uint64_t size) {
    // Progress is reported as 0 before the copy and the full size after it; an error from either
    // report ends the export.
    if (auto r = cmd.progress(0); !r) return std::unexpected(ActorError::io(r.error()));
    // The store keeps its own copy, so the export is a copy as `cp` makes
    // it: written, not synced. Whoever lets the store's copy go syncs the
    // export first.
    if (auto r = copy_out(files, source, cmd.target, fs::CopySync::Unsynced); !r) return std::unexpected(r.error());
    if (auto r = cmd.progress(size); !r) return std::unexpected(ActorError::io(r.error()));
    return {};
}

}  // namespace

void StoreActor::State::start_export_copy(msg::Export m, std::filesystem::path source, uint64_t size) {
    // The job takes the command, reply channel and source by value, so it can run after the actor
    // has moved on; the temp tag is dropped before the reply is sent.
    auto job = [files = options.fs, cmd = std::move(m.cmd), tx = std::move(m.tx), source = std::move(source),
                size]() mutable {
        auto r = export_by_copy(*files, cmd, source, size);
        { TempTag release = std::move(cmd.temp_tag); }
        (void)tx.send(r ? ActorResult<std::monostate>(std::monostate{}) : std::unexpected(r.error()));
    };
    // Without a runtime the copy runs at once on the calling thread.
    if (runtime) {
        (void)runtime->spawn_blocking(std::move(job));
    } else {
        job();
    }
}

auto StoreActor::State::export_blob(Tables& t, msg::Export m) -> Handled {
    // Every failure path drops the temp tag before answering with the error.
    auto fail = [&](ActorError e) -> Handled {
        { TempTag release = std::move(m.cmd.temp_tag); }
        return answer(m.tx, ActorResult<std::monostate>(std::unexpected(std::move(e))));
    };
    const Hash hash = m.cmd.temp_tag.hash();
    const auto& target = m.cmd.target;
    // A relative target is rejected before any table is read.
    if (!target.is_absolute()) {
        return fail(ActorError::io(IoError{IoKind::InvalidInput, "target path must be absolute"}));
    }
    auto stored = entry_state(t, hash);
    if (!stored) return fail(stored.error());
    if (!*stored) return fail(ActorError::inconsistent("entry not found"));
    // Only complete entries can be exported; a partial entry gives Unsupported.
    if (!(*stored)->is_complete()) return fail(ActorError::io(IoError{IoKind::Unsupported, "partial entry"}));
    const auto c = (*stored)->as_complete();
    fs::FileSystem& files = *options.fs;
    switch (c.data_location.kind) {
        case DataLocation::Kind::Inline: {
            auto row = from_storage(t.inline_data.get(hash));
            if (!row) return fail(row.error());
            if (!*row) return fail(ActorError::inconsistent("inline data not found"));
            auto bytes = from_storage((*row)->value());
            if (!bytes) return fail(bytes.error());
            // Inline bytes are already in hand, so they are staged, synced and published right
            // here instead of on a blocking job.
            const auto staged = staging_name(target);
            auto f = files.open(staged, fs::OpenMode::CreateNew);
            if (!f) return fail(actor_io_error(f.error(), "create", staged));
            auto w = write_all_at(**f, 0, *bytes);
            // sync runs only if the write succeeded, and the file is closed before it is removed
            // or renamed.
            std::error_code ec = w ? (*f)->sync() : std::error_code{};
            f->reset();
            if (!w || ec) {
                (void)files.remove_file(staged);
                return fail(w ? actor_io_error(ec, "sync", staged) : ActorError::io(w.error()));
            }
            if (auto r = publish(files, staged, target); !r) return fail(r.error());
            { TempTag release = std::move(m.cmd.temp_tag); }
            return answer(m.tx, ActorResult<std::monostate>(std::monostate{}));
        }
        case DataLocation::Kind::Owned: {
            const auto owned = options.path.owned_data_path(hash);
            // Copy mode leaves the entry unchanged and copies on a blocking job.
            if (m.cmd.mode == ExportMode::Copy) {
                start_export_copy(std::move(m), owned, c.data_location.size);
                return Done{};
            }
            if (!is_utf8_path(target)) {
                return fail(ActorError::io(IoError{IoKind::InvalidInput, "path is not valid UTF-8"}));
            }
            // The owned file gets a second name; the store's name goes
            // only after the commit that points the entry at the target.
            std::error_code ec = files.hard_link(owned, target);
            // These link errors mean a link cannot be made here, so a synced copy is used instead;
            // any other link error fails the export.
            if (ec == std::errc::cross_device_link || ec == std::errc::operation_not_permitted ||
                ec == std::errc::operation_not_supported) {
                // The store's data from now on: synced before it is pointed at.
                auto copied = copy_out(files, owned, target, fs::CopySync::Synced);
                if (!copied) return fail(copied.error());
            } else if (ec) {
                return fail(actor_io_error(ec, "link", target));
            }
            // The target's directory is synced at commit, the store's owned file is queued for
            // deletion, and the entry becomes external at the target with the same size and
            // outboard.
            t.dirs_to_sync.insert(target.parent_path());
            t.delete_after_commit.insert(hash, OwnedFileKind::Data);
            auto state = EntryState::complete(DataLocation::external({target}, c.data_location.size),
                                              c.outboard_location);
            if (auto r = t.blobs.insert(hash, state); !r) return fail(ActorError::storage(r.error()));
            // A live handle reads the same bytes through its open file.
            { TempTag release = std::move(m.cmd.temp_tag); }
            return answer(m.tx, ActorResult<std::monostate>(std::monostate{}));
        }
        case DataLocation::Kind::External: {
            if (c.data_location.paths.empty()) return fail(ActorError::inconsistent("external path missing"));
            const auto& first = c.data_location.paths.front();
            // Paths are compared lexically, so /a/./b and /a/b match; a match means the data is
            // already at the target and nothing is copied.
            if (first.lexically_normal() == target.lexically_normal()) {
                { TempTag release = std::move(m.cmd.temp_tag); }
                return answer(m.tx, ActorResult<std::monostate>(std::monostate{}));
            }
            // Only the first external path is copied from.
            start_export_copy(std::move(m), first, c.data_location.size);
            return Done{};
        }
    }
    // Reached only for a location kind outside the three cases above.
    return fail(ActorError::inconsistent("unknown data location"));
}

ActorResult<std::monostate> StoreActor::State::set_tag(Tables& t, const Tag& tag, const HashAndFormat& value) {
    if (auto r = t.tags.insert(tag, value); !r) return std::unexpected(ActorError::storage(r.error()));
    return std::monostate{};
}

ActorResult<std::monostate> StoreActor::State::delete_tags(Tables& t, const std::optional<Tag>& from,
                                                           const std::optional<Tag>& to) {
    // The range is empty when from is at or after to; otherwise from is included, to is excluded,
    // and a missing bound is unbounded.
    if (from && to && *from >= *to) return std::monostate{};
    auto drain = t.tags.drain(from ? tulm::Bound<Tag>::included(*from) : tulm::Bound<Tag>::unbounded(),
                              to ? tulm::Bound<Tag>::excluded(*to) : tulm::Bound<Tag>::unbounded());
    if (!drain) return std::unexpected(ActorError::storage(drain.error()));
    // The drain is pulled to its end before returning; a row error stops it there.
    for (;;) {
        auto next = drain->next();
        if (!next) return std::unexpected(ActorError::storage(next.error()));
        if (!*next) break;
    }
    return std::monostate{};
}

ActorResult<Tag> StoreActor::State::create_tag(Tables& t, const HashAndFormat& value) {
    // auto_tag builds a name from the current time, and the callback reports whether a candidate
    // is already in the table.
    auto tag = auto_tag(std::chrono::system_clock::now(), [&](const Tag& candidate) -> std::expected<bool, ActorError> {
        auto row = t.tags.get(candidate);
        if (!row) return std::unexpected(ActorError::storage(row.error()));
        return row->has_value();
    });
    if (!tag) return std::unexpected(tag.error());
    if (auto r = t.tags.insert(*tag, value); !r) return std::unexpected(ActorError::storage(r.error()));
    return std::move(*tag);
}

ActorResult<std::monostate> StoreActor::State::rename_tag(Tables& t, const Tag& from, const Tag& to) {
    // A missing source tag gives NotFound; its value is then inserted under the new name.
    auto removed = t.tags.remove(from);
    if (!removed) return std::unexpected(ActorError::storage(removed.error()));
    if (!*removed) return std::unexpected(ActorError::io(IoError{IoKind::NotFound, "tag not found"}));
    auto value = (*removed)->value();
    if (!value) return std::unexpected(ActorError::storage(value.error()));
    if (auto r = t.tags.insert(to, *value); !r) return std::unexpected(ActorError::storage(r.error()));
    return std::monostate{};
}

}  // namespace pellix::blobs
