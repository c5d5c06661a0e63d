// The transfer queue behind `p2p_download_file` and `p2p_cancel_download`:
// at most 3 transfers run at once and at most 20 more wait, in the order
// they asked; each registered transfer carries its own cancel signal, and
// the two commands report "queued" and "cancelled" through
// "slv-transfer-progress".
//
// The queue keeps no list of its own: the permit semaphore's waiters are the
// queue, the counters exist for the limit of 20 and for the events. The map
// of cancel signals is held only for one look-up, insertion or removal.
//
// Run on the runtime's workers, any number at a time; `P2pState` and the
// application handle must outlive the calls.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/p2p/p2p_state.hpp"
#include "app/p2p/transfer_signal.hpp"
#include "app/records/command_results.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/shell/app_handle.hpp"

namespace selvras::p2p {

// One admitted transfer as the download body sees it.
struct TransferRequest {
    std::string transfer_id;
    std::string ticket;
    std::string file_name;
};

using DownloadResult = std::expected<DownloadedFile, std::string>;

// What runs while a transfer holds its permit (download.hpp in the program,
// stand-ins in tests). It listens to `signal` and, before it starts putting
// the file in place, calls `signal.enter_final_phase()`.
using DownloadBody =
    std::function<rt::awaitable<DownloadResult>(const TransferRequest& request, TransferSignal& signal)>;

// Sends one "slv-transfer-progress" event with the counters as they are now;
// a failed send is ignored.
void emit_transfer_progress(AppHandle& app, const P2pState& state, const std::string& transfer_id,
                            std::string_view phase, std::uint64_t received_bytes,
                            std::optional<std::uint64_t> total_bytes);

// `p2p_download_file`: admits the request, waits for a permit (or a
// cancel), runs `body` and answers its result.
rt::awaitable<DownloadResult> p2p_download_file(AppHandle& app, P2pState& state, TransferRequest request,
                                                DownloadBody body);

// `p2p_cancel_download`: true when the transfer will stop; false when no
// transfer has the identifier or it is already putting its file in place.
rt::awaitable<std::expected<bool, std::string>> p2p_cancel_download(AppHandle& app, P2pState& state,
                                                                   std::string transfer_id);

}  // namespace selvras::p2p
