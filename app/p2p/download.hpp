// The body of one admitted transfer (`download_transfer`): from the
// sender's ticket to a verified file in the download folder.
//
// The file is named by the first 12 characters of the content hash's
// base32 text, "-" and the requested name. An identical file already there
// is reused after one read that yields both hashes. Otherwise the blob is
// fetched through the node's blob service (its queued downloader), once its
// size is known only if it fits on the disk, exported to a hidden staging
// file in the download folder, read once for its BLAKE3 (which must be the
// ticket's) and SHA-256, and only then given its final name, never over
// anything that is there (download_files.hpp). Transfers to one final name
// run one at a time.
//
// A cancel stops the transfer up to the export; from the export on the
// transfer completes and cancels are refused (transfer_signal.hpp). The
// fetched blob is kept in the store under a tag of its own only until the
// export is done.
#pragma once

#include "app/p2p/transfer_queue.hpp"

namespace selvras::p2p {

rt::awaitable<DownloadResult> download_transfer(AppHandle& app, P2pState& state, const TransferRequest& request,
                                                TransferSignal& signal);

}  // namespace selvras::p2p
