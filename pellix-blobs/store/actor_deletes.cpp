/*
 * Removes blob entries from the tables, either on request or at the end of a garbage-collection
 * pass. gc_start opens a pass: it clears protected_hashes, so only hashes protected after that
 * point are spared, sweeps the shared handles and drops expired detached entries. gc_delete then
 * runs delete_blobs without force and closes the pass. Inline rows are removed in the same
 * transaction, while owned files are only queued in delete_after_commit for removal after the
 * commit.
 */
#include "pellix-blobs/store/actor_state.hpp"

#include "pellix-blobs/util/log.hpp"

namespace pellix::blobs {

void StoreActor::State::gc_start() {
    protected_hashes.clear();
    gc_pass_open = true;
    shared->handles.sweep();
    std::erase_if(detached, [](const auto& kv) { return kv.second.expired(); });
}

ActorResult<std::monostate> StoreActor::State::delete_blobs(Tables& t, const std::vector<Hash>& hashes, bool force) {
    for (const Hash& hash : hashes) {
        // Hashes held by a temp tag are skipped even when force is set; force only overrides
        // protected_hashes.
        if (temp->contains(hash)) continue;
        if (!force && protected_hashes.contains(hash)) {
            log::debug(TARGET, "protected hash, continuing {}", hash.to_hex().substr(0, 8));
            continue;
        }
        log::debug(TARGET, "deleting {}", hash.to_hex().substr(0, 8));
        // The live handle is detached for every hash that gets this far, even one that turns out
        // to have no row.
        detach_live(hash, false);
        auto removed = t.blobs.remove(hash);
        if (!removed) return std::unexpected(ActorError::storage(removed.error()));
        // No row for this hash: there is nothing else to drop.
        if (!*removed) continue;
        auto state = (*removed)->value();
        if (!state) return std::unexpected(ActorError::storage(state.error()));
        // A partial entry may have any of its data, outboard and sizes files, so all three are
        // queued.
        if (!state->is_complete()) {
            for (auto kind : {OwnedFileKind::Data, OwnedFileKind::Outboard, OwnedFileKind::Sizes}) {
                t.delete_after_commit.insert(hash, kind);
            }
            continue;
        }
        const auto& c = state->as_complete();
        if (c.data_location.kind == DataLocation::Kind::Inline) {
            if (auto r = t.inline_data.remove(hash); !r) return std::unexpected(ActorError::storage(r.error()));
        } else if (c.data_location.kind == DataLocation::Kind::Owned) {
            t.delete_after_commit.insert(hash, OwnedFileKind::Data);
        }
        if (c.outboard_location == OutboardLocation::Inline) {
            if (auto r = t.inline_outboard.remove(hash); !r) {
                return std::unexpected(ActorError::storage(r.error()));
            }
        } else if (c.outboard_location == OutboardLocation::Owned) {
            t.delete_after_commit.insert(hash, OwnedFileKind::Outboard);
        }
    }
    return std::monostate{};
}

ActorResult<std::monostate> StoreActor::State::gc_delete(Tables& t, const std::vector<Hash>& hashes) {
    auto r = delete_blobs(t, hashes, false);
    protected_hashes.clear();
    gc_pass_open = false;
    return r;
}

}  // namespace pellix::blobs
