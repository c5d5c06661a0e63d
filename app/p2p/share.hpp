// `p2p_share_file`: makes one media file from the DJ's authorised folders
// fetchable by other DJs and answers its ticket.
//
// Everything is checked before anything is imported (share_checks.hpp),
// the name included; the file is then imported in place (the store refers
// to it where it lies), checked again to be the same unchanged file, and
// recorded as shared so that the node serves it (shared_files.hpp).
#pragma once

#include <expected>
#include <string>

#include "app/p2p/p2p_state.hpp"
#include "app/records/command_results.hpp"
#include "platform/runtime/awaitable.hpp"

namespace selvras::p2p {

rt::awaitable<std::expected<SharedFileTicket, std::string>> p2p_share_file(P2pState& state, std::string path);

}  // namespace selvras::p2p
