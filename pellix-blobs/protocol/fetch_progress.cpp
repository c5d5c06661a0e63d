/*
 * Rebuilds one download's picture by dispatching each event, by its type, to a handler that
 * updates the root or a child entry keyed by blob offset. `FoundBlob` links a progress id to an
 * offset. `Progress` and `Done` find their blob through that link, and `Done` removes it, so they
 * count only between `FoundBlob` and `Done`. Any event naming an unknown id, or a hash other than
 * the root's, logs a warning and changes nothing.
 */
#include "pellix-blobs/protocol/fetch_progress.hpp"

#include <fmt/format.h>

#include "pellix/base/log.hpp"

namespace pellix::blobs {

namespace {

constexpr std::string_view kTarget = "pellix_blobs::get::progress";

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::string debug_text(const BlobSize& size) {
    return fmt::format("{}({})", size.verified ? "Verified" : "Unverified", size.value);
}

// `try_emplace` never replaces an existing entry. For example, `LocalRanges` for offset 3,
// followed by `FoundBlob` for offset 3 with another hash, keeps the first hash.
BlobTransferState& TransferProgressState::blob_mut(uint64_t offset, const lattin::Hash& hash) {
    if (offset == 0) return root;
    return children.try_emplace(offset, BlobTransferState{hash, {}, {}, {}, {}}).first->second;
}

BlobTransferState* TransferProgressState::blob_by_id(uint64_t id) {
    const auto it = blob_by_progress_id.find(id);
    if (it == blob_by_progress_id.end()) return nullptr;
    // Offset 0 is the root and is never stored in `children`. A mapped offset with no child entry
    // yields null.
    if (it->second == 0) return &root;
    const auto child = children.find(it->second);
    return child == children.end() ? nullptr : &child->second;
}

void TransferProgressState::on_progress(FetchProgress event) {
    namespace fp = fetch_progress;
    std::visit(
        Overloaded{
            [&](fp::Snapshot& e) {
                // Replaces the whole state, root hash included; a snapshot without a state is
                // ignored.
                if (e.state) *this = *e.state;
            },
            [&](fp::LocalRanges& e) {
                auto& blob = blob_mut(e.child, e.hash);
                blob.size = e.size;
                blob.present_ranges = std::move(e.valid_ranges);
            },
            [&](fp::ProviderConnected&) { connected = true; },
            [&](fp::FoundBlob& e) {
                auto& blob = blob_mut(e.child, e.hash);
                // A proven size is not replaced by an announced one.
                if (!(blob.size && blob.size->verified)) blob.size = BlobSize{e.size, false};
                // Restarts the stage at offset 0 even if earlier events had reached further;
                // `current_blob` is simply the last announced offset.
                blob.stage = BlobStage::receiving(0);
                blob_by_progress_id[e.id] = e.child;
                current_blob = e.child;
            },
            [&](fp::FoundHashSeq& e) {
                if (e.hash != root.hash) {
                    log::event(log::Level::warn, kTarget,
                               "Received `FoundHashSeq` event for a hash which is not the download's root hash.");
                    return;
                }
                root.child_count = e.children;
            },
            [&](fp::Progress& e) {
                auto* blob = blob_by_id(e.id);
                if (blob == nullptr) {
                    log::event(log::Level::warn, kTarget, "Received `Progress` event for unknown progress id. id={}",
                               e.id);
                    return;
                }
                blob->stage = BlobStage::receiving(e.offset);
            },
            [&](fp::Done& e) {
                auto* blob = blob_by_id(e.id);
                if (blob == nullptr) {
                    log::event(log::Level::warn, kTarget, "Received `Done` event for unknown progress id. id={}", e.id);
                    return;
                }
                // `Received` keeps no offset. Erasing the id makes any later `Progress` or `Done`
                // for it warn instead of changing the blob.
                blob->stage = BlobStage{BlobStage::Kind::Received, 0};
                blob_by_progress_id.erase(e.id);
            },
            [](fp::Completed&) {},
            [](fp::Aborted&) {},
        },
        event);
}

}  // namespace pellix::blobs
