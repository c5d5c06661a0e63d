/*
 * Downloads the file behind a P2P ticket into the configured download folder. download_transfer
 * parses the ticket, derives the target name from the blob hash and holds a per-path lock for the
 * rest of the transfer. An existing file of that name is hashed and reused instead of fetched.
 * Otherwise the root blob is fetched under a tag unique to the transfer: follow_fetch reports
 * progress and checks disk room, then place exports the blob to a staging file, checks its BLAKE3
 * hash and publishes it under the final name. After placing runs or is skipped, the tag is
 * deleted.
 */
#include "app/p2p/download.hpp"

#include <random>

#include <fmt/format.h>

#include "app/library/media_files.hpp"
#include "app/p2p/download_files.hpp"
#include "app/p2p/node.hpp"
#include "app/p2p/os_errors.hpp"
#include "pellix-blobs/service/ticket.hpp"
#include "platform/runtime/runtime.hpp"

namespace selvras::p2p {

namespace {

namespace blobs = pellix::blobs;
namespace fp = blobs::fetch_progress;
namespace stdfs = std::filesystem;

// Compares the BLAKE3 digest with the blob hash byte for byte. A length mismatch also compares
// unequal.
bool same_hash(const blake3::Digest& digest, const blobs::Hash& hash) {
    return std::ranges::equal(digest, hash.as_bytes());
}

// folder is the download root, name the checked file name, path is folder/name, and hash_text is
// the base32 hash reported back with the file.
struct Target {
    stdfs::path folder;
    std::string name;
    stdfs::path path;
    std::string hash_text;
};

// The path is turned into text lossily, so a name that is not valid text still gives an answer.
DownloadedFile answer(const Target& target, const FileDigests& digests) {
    return DownloadedFile{library::lossy_text(target.path.native()), digests.bytes, digests.sha256, target.hash_text};
}

// An identical file already at the target: hashed first, reported after.
rt::awaitable<DownloadResult> reuse(AppHandle& app, P2pState& state, const TransferRequest& request,
                                    const Target& target, const blobs::Hash& hash) {
    // Hashing runs on the blocking pool. A file already at the name that is not this blob is
    // reported, not overwritten.
    auto reading = run_blocking<FileDigests>([path = target.path]() -> std::expected<FileDigests, std::string> {
        auto digests = digest_file(path);
        if (!digests) return std::unexpected(os_error_text(digests.error()));
        return std::move(*digests);
    });
    auto digests = co_await std::move(reading);
    if (!digests) co_return std::unexpected(digests.error());
    if (!same_hash(digests->blake3, hash)) {
        co_return std::unexpected(std::string("the existing download is damaged; move it aside and retry"));
    }
    // Reports completion with the file's size as both received and total, as a finished fetch
    // does.
    emit_transfer_progress(app, state, request.transfer_id, "completed", digests->bytes, digests->bytes);
    co_return answer(target, *digests);
}

// Room for the blob in the store and for its exported copy.
std::expected<void, std::string> check_room(const stdfs::path& download_folder, const stdfs::path& store_folder,
                                            std::uint64_t size) {
    // On one file system the blob needs room twice, once in the store and once for its export. For
    // 3 GiB that is 6 GiB, and sizes above UINT64_MAX/2 saturate instead of wrapping.
    if (same_file_system(download_folder, store_folder)) {
        const std::uint64_t both = size > UINT64_MAX / 2 ? UINT64_MAX : size * 2;
        return check_free_space(download_folder, both);
    }
    // On separate file systems each side must hold the size once.
    if (auto room = check_free_space(store_folder, size); !room) return room;
    return check_free_space(download_folder, size);
}

// total stays empty until the root blob is found, and the progress events carry that empty total.
struct FetchCounts {
    std::uint64_t received = 0;
    std::optional<std::uint64_t> total;
};

// Follows the fetch until it ends, failing on a cancel, an abort, a
// transport error, a file that does not fit, or a stream that ends early.
rt::awaitable<std::expected<FetchCounts, std::string>> follow_fetch(AppHandle& app, P2pState& state,
                                                             const TransferRequest& request, TransferSignal& signal,
                                                             blobs::client::DownloadProgress& stream,
                                                             const Target& target, const stdfs::path& store_folder) {
    FetchCounts counts;
    // Each outcome is named before it is returned: g++ 12 loses temporaries
    // built inside a co_return here.
    std::optional<std::string> failure;
    for (;;) {
        auto next = stream.next();
        // Each wait for the next event races the cancel token, so a cancel ends the loop even
        // while the stream is quiet.
        auto racing = signal.token().run_until_cancelled(std::move(next));
        auto waited = co_await std::move(racing);
        if (!waited || signal.is_cancelled()) {
            failure = "transfer cancelled";
            break;
        }
        auto& item = *waited;
        // The stream ran out without a Completed event.
        if (!item) {
            failure = "Response stream ended prematurely";
            break;
        }
        if (!*item) {
            failure = item->error().chain();
            break;
        }
        const auto& event = **item;
        if (std::holds_alternative<fp::Completed>(event)) break;
        if (const auto* aborted = std::get_if<fp::Aborted>(&event)) {
            failure = aborted->error.chain();
            break;
        }
        // The room check runs only on the first FoundBlob for the root (child 0). Later ones only
        // refresh total.
        if (const auto* found = std::get_if<fp::FoundBlob>(&event); found && found->child == 0) {
            if (!counts.total) {
                auto checking = run_blocking<bool>([folder = target.folder, store_folder, size = found->size]()
                                                   -> std::expected<bool, std::string> {
                    auto room = check_room(folder, store_folder, size);
                    if (!room) return std::unexpected(room.error());
                    return true;
                });
                auto room = co_await std::move(checking);
                if (!room) {
                    failure = room.error();
                    break;
                }
            }
            counts.total = found->size;
        } else if (const auto* progress = std::get_if<fp::Progress>(&event)) {
            // Taking the maximum keeps reported progress from moving backwards if offsets arrive
            // out of order.
            counts.received = std::max(counts.received, progress->offset);
        }
        // Reached for every event that does not end the loop, so the front end sees each step.
        emit_transfer_progress(app, state, request.transfer_id, "downloading", counts.received, counts.total);
    }
    std::expected<FetchCounts, std::string> outcome = counts;
    if (failure) outcome = std::unexpected(std::move(*failure));
    co_return outcome;
}

std::string download_tag_name(const blobs::Hash& hash) {
    std::random_device random;
    // The hex hash plus eight random hex digits, for example "000000ff" for 255, so two transfers
    // of one blob get distinct tags.
    return fmt::format("{}{}-{:08x}", download_tag_prefix, hash.to_hex(), random());
}

// Exports the fetched blob to a staging file, checks it and gives it the
// final name.
rt::awaitable<std::expected<FileDigests, std::string>> place(blobs::Client& client, const Target& target,
                                                             const blobs::Hash& hash) {
    const auto staged = staging_path(target.folder, target.name);
    auto exporting = client.export_blob(blobs::ExportRequest{hash, staged, blobs::ExportFormat::Blob,
                                                             blobs::ExportMode::Copy});
    auto progress = co_await std::move(exporting);
    // Failing to start the export leaves no staging file to remove.
    if (!progress) co_return std::unexpected(progress.error().chain());
    auto finishing = std::move(*progress).finish();
    auto exported = co_await std::move(finishing);
    // A failed export may leave a partial staging file, which is removed.
    if (!exported) {
        std::error_code ignored;
        stdfs::remove(staged, ignored);
        co_return std::unexpected(exported.error().chain());
    }
    // The blob is published only if the staged copy hashes to the blob, and the staging file is
    // removed on any failure. Errors are reported in this order: read failure, then hash mismatch,
    // then publish failure.
    auto checking = run_blocking<FileDigests>([staged, target, expected = hash]() -> std::expected<FileDigests, std::string> {
        auto digests = digest_file(staged);
        const bool intact = digests && same_hash(digests->blake3, expected);
        std::error_code error =
            intact ? publish_staged(*fs::os_file_system(), staged, target.path) : std::error_code{};
        if (!intact || error) {
            std::error_code ignored;
            stdfs::remove(staged, ignored);
        }
        if (!digests) return std::unexpected(os_error_text(digests.error()));
        if (!intact) return std::unexpected(std::string("the exported file does not match its hash"));
        if (error) return std::unexpected(os_error_text(error));
        return std::move(*digests);
    });
    co_return co_await std::move(checking);
}

}  // namespace

rt::awaitable<DownloadResult> download_transfer(AppHandle& app, P2pState& state, const TransferRequest& request,
                                                TransferSignal& signal) {
    auto parsed = blobs::BlobTicket::deserialize(request.ticket);
    if (!parsed) co_return std::unexpected(std::string("invalid P2P ticket"));
    std::optional<stdfs::path> root;
    {
        // The root is copied out and the read guard released when the block ends, before any
        // further awaiting.
        auto guard = co_await state.download_root.read();
        root = *guard;
    }
    if (!root) co_return std::unexpected(std::string("download folder has not been configured"));
    const blobs::Hash hash = parsed->hash();
    Target target{*root, {}, {}, blobs::to_base32(hash)};
    auto name = library::download_file_name(target.hash_text, request.file_name);
    if (!name) co_return std::unexpected(name.error());
    target.name = std::move(*name);
    target.path = *root / target.name;

    // held lives until the coroutine returns, so two transfers to the same path never stage, check
    // or publish at once.
    auto lock = state.download_targets.get(target.path.native());
    auto held = co_await lock->lock();
    // Stale staging files are cleared under the lock, before the name is looked up.
    auto looking = run_blocking<bool>([target]() -> std::expected<bool, std::string> {
        remove_stale_staging(target.folder, target.name);
        return name_is_taken(target.path);
    });
    auto taken = co_await std::move(looking);
    if (!taken) co_return std::unexpected(taken.error());
    if (*taken) {
        auto reusing = reuse(app, state, request, target, hash);
        co_return co_await std::move(reusing);
    }

    auto finding = running_node(state);
    auto node = co_await std::move(finding);
    if (!node) co_return std::unexpected(node.error());
    auto client = node->blobs.client();
    // Only the root blob, as plain bytes, from the ticket's node; kept under
    // a tag of this transfer's until it is exported.
    const std::string tag_name = download_tag_name(hash);
    const blobs::Tag tag = blobs::Tag::from(tag_name);
    // Raw format, the ticket's node as the only source, the transfer's named tag, and queued mode.
    blobs::DownloadBlobRequest fetch{hash, blobs::BlobFormat::Raw, {parsed->node_addr()},
                                     blobs::SetTagOption::named_(tag), blobs::DownloadMode::Queued};
    std::expected<FetchCounts, std::string> fetched;
    {
        auto starting = client.download(std::move(fetch));
        auto stream = co_await std::move(starting);
        if (!stream) co_return std::unexpected(stream.error().chain());
        // Named: the coroutine keeps only a reference to it.
        const stdfs::path store_folder = node->folder / store_folder_name;
        auto following = follow_fetch(app, state, request, signal, *stream, target, store_folder);
        fetched = co_await std::move(following);
        // Dropping the stream ends the download where it stands.
    }
    // A failed fetch returns here, before the tag deletion below.
    if (!fetched) co_return std::unexpected(fetched.error());
    emit_transfer_progress(app, state, request.transfer_id, "verifying", fetched->received, fetched->total);

    // Stays "transfer cancelled" when the signal refuses the final phase, and then nothing is
    // exported.
    std::expected<FileDigests, std::string> placed = std::unexpected(std::string("transfer cancelled"));
    if (signal.enter_final_phase()) {
        auto placing = place(client, target, hash);
        placed = co_await std::move(placing);
    }
    // Deletes the half-open range [tag, tag + '\0'). That range holds only this tag's own name,
    // since no other name sorts between the two. The result is ignored.
    auto releasing = client.tags_delete(blobs::TagDeleteRequest{tag, blobs::Tag::from(tag_name + '\0')});
    (void)co_await std::move(releasing);
    if (!placed) co_return std::unexpected(placed.error());
    emit_transfer_progress(app, state, request.transfer_id, "completed", placed->bytes, placed->bytes);
    co_return answer(target, *placed);
}

}  // namespace selvras::p2p
