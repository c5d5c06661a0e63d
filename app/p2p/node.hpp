// The process's one peer-to-peer node and `p2p_start`, which starts it.
//
// The first successful start loads or makes the identity key, binds the
// endpoint with it, opens the blob store at "blobs" in the node folder
// ("p2p" in the application data folder), builds the blob service and
// serves it on a router under "/pellix-bytes/4". Later calls only report the
// running node. Binding needs no network: relays, publishing and address
// reports keep trying in the background, so presence, playback and the
// download folder's choice, which all start the node first, work offline.
//
// The node serves only what this DJ shared through `p2p_share_file` and
// still has unchanged (shared_files.hpp): the router's handler puts every
// requested blob to that check.
//
// Nothing stops the node; it lives as long as `P2pState`.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/p2p/p2p_state.hpp"
#include "app/p2p/shared_files.hpp"
#include "app/records/command_results.hpp"
#include "pellix-blobs/service/blobs.hpp"
#include "pellix/endpoint/router.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/shell/app_handle.hpp"

namespace selvras::p2p {

inline constexpr std::string_view node_folder_name = "p2p";
inline constexpr std::string_view store_folder_name = "blobs";
// Names of the tags that keep a finished download in the store until it is
// exported; what a crash left behind is dropped at the next start.
inline constexpr std::string_view download_tag_prefix = "transfer-";

struct P2pNode {
    pellix::Router router;
    pellix::blobs::Blobs blobs;
    std::shared_ptr<SharedFiles> shared;
    std::filesystem::path folder;
};

// What a command copies out of the running node under its lock.
struct NodeHandles {
    pellix::NodeId node_id;
    pellix::blobs::Blobs blobs;
    std::shared_ptr<SharedFiles> shared;
    std::filesystem::path folder;
};

// The running node's handles, or "P2P service is not running".
rt::awaitable<std::expected<NodeHandles, std::string>> running_node(P2pState& state);

// `p2p_start`.
rt::awaitable<std::expected<P2pStartStatus, std::string>> start_p2p_node(AppHandle& app, P2pState& state);

}  // namespace selvras::p2p
