/*
 * Snapshots the authorised roots, runs the share checks on the blocking pool and refuses an empty
 * or non-UTF-8 name, all before asking for the running node. The store then imports the file by
 * its path. A second blocking step compares the file's identity again and records hash, path and
 * identity in SharedFiles, which is what lets the node serve it. The ticket names the node's
 * address, the hash and the format.
 */
#include "app/p2p/share.hpp"

#include "app/library/authorized_roots.hpp"
#include "app/p2p/node.hpp"
#include "app/p2p/os_errors.hpp"
#include "app/p2p/share_checks.hpp"
#include "app/records/utf8.hpp"
#include "pellix-blobs/service/ticket.hpp"
#include "platform/runtime/runtime.hpp"

namespace selvras::p2p {

namespace {

namespace blobs = pellix::blobs;

}  // namespace

rt::awaitable<std::expected<SharedFileTicket, std::string>> p2p_share_file(P2pState& state, std::string path) {
    auto roots = co_await library::snapshot(state.authorized_roots);
    auto checking = run_blocking<ShareCandidate>(
        [path = std::move(path), roots = std::move(roots)] { return check_share_candidate(path, roots); });
    auto candidate = co_await std::move(checking);
    if (!candidate) co_return std::unexpected(candidate.error());
    std::string file_name = candidate->path.filename().native();
    // Checked before running_node, so a bad name is refused whether or not the node runs.
    if (file_name.empty() || !json::is_valid_utf8(file_name)) co_return std::unexpected(std::string("invalid file name"));

    auto finding = running_node(state);
    auto node = co_await std::move(finding);
    if (!node) co_return std::unexpected(node.error());

    auto client = node->blobs.client();
    auto adding = client.add_path(
        blobs::AddPathRequest{candidate->path, true, blobs::SetTagOption::auto_(), blobs::WrapOption::no_wrap()});
    auto progress = co_await std::move(adding);
    if (!progress) co_return std::unexpected(progress.error().chain());
    // Finishing waits for the import to complete and yields the hash and format used below.
    auto finishing = std::move(*progress).finish();
    auto added = co_await std::move(finishing);
    if (!added) co_return std::unexpected(added.error().chain());

    // The import read the file by its path: it must still be the file that
    // was checked, unchanged, or the hash may describe other content.
    auto recording = run_blocking<bool>([candidate = *candidate, shared = node->shared,
                                             hash = added->hash]() -> std::expected<bool, std::string> {
        auto now = identify_without_links(candidate.path);
        // A file that can no longer be identified counts as changed, so nothing is recorded and no
        // ticket is made.
        if (!now || *now != candidate.identity) {
            return std::unexpected(std::string("the file changed while it was being shared; share it again"));
        }
        ContentHash key{};
        std::copy(hash.as_bytes().begin(), hash.as_bytes().end(), key.begin());
        // Adding a hash that is already listed replaces its entry, so sharing a file twice answers
        // the same ticket.
        if (auto error = shared->add(key, candidate.path, candidate.identity)) {
            return std::unexpected(os_error_text(error));
        }
        return true;
    });
    auto recorded = co_await std::move(recording);
    if (!recorded) co_return std::unexpected(recorded.error());

    blobs::BlobTicket ticket(pellix::NodeAddr(node->node_id), added->hash, added->format);
    // The byte count comes from the identity taken at the check.
    co_return SharedFileTicket{ticket.serialize(), std::move(file_name), candidate->identity.size,
                               blobs::to_base32(added->hash)};
}

}  // namespace selvras::p2p
