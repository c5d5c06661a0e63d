/*
 * Gives text forms for downloader values, and the table that turns a fetch error's kind into the
 * action the actor takes next.
 */
#include "pellix-blobs/downloader/types.hpp"

#include <fmt/format.h>

namespace pellix::blobs::downloader {

std::string to_string(const DownloadKind& kind) {
    const auto& bytes = kind.hash().as_bytes();
    // Only the first five hash bytes are printed, two hex digits each, so different hashes can
    // share a label.
    return fmt::format("{:02x}{:02x}{:02x}{:02x}{:02x}:{}", bytes[0], bytes[1], bytes[2], bytes[3],
                       bytes[4], kind.format() == BlobFormat::Raw ? "Raw" : "HashSeq");
}

std::string_view to_string(DownloaderError e) {
    switch (e) {
        case DownloaderError::DownloadFailed:
            return "Failed to complete download";
        case DownloaderError::Cancelled:
            return "Download cancelled by us";
        case DownloaderError::NoProviders:
            return "No provider nodes found";
        case DownloaderError::ActorClosed:
            return "Failed to receive response from download service";
    }
    // Reached only for a value outside the four enumerators, such as an integer cast to the enum.
    return "unknown downloader error";
}

TransferFailureAction TransferFailureAction::from(FetchError error) {
    // AbortRequest is preset and stays for any kind the switch does not list.
    Kind kind = Kind::AbortRequest;
    switch (error.kind()) {
        case FetchError::Kind::NotFound:
        case FetchError::Kind::BadRequest:
        case FetchError::Kind::LocalFailure:
            kind = Kind::AbortRequest;
            break;
        case FetchError::Kind::RemoteReset:
        case FetchError::Kind::Io:
            kind = Kind::RetryLater;
            break;
        case FetchError::Kind::NoncompliantNode:
            kind = Kind::DropPeer;
            break;
    }
    return {kind, std::move(error)};
}

std::string TransferFailureAction::debug_string() const {
    // The table follows the declaration order of `Kind` (AllIntentsDropped 0 to RetryLater 3), so
    // the cast indexes it directly. Reordering `Kind` means reordering this table.
    static constexpr const char* kNames[] = {"AllIntentsDropped", "AbortRequest", "DropPeer",
                                             "RetryLater"};
    const char* name = kNames[static_cast<int>(kind)];
    // Without an error, as from `all_intents_dropped()`, only the name is printed.
    if (!error)
        return name;
    return fmt::format("{}({})", name, error->to_string());
}

}  // namespace pellix::blobs::downloader
