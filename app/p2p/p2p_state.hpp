// The peer-to-peer service's managed state, built once at start-up and shared
// by every command task that declares it.
//
// The folder settings write `authorized_roots` and `download_root` (each
// replaced as a whole under its write lock); the scan, share, playback-check
// and download commands read them. `p2p_start` fills `node` once, under its
// lock, and nothing empties it; the download and share commands lock it only
// to copy what they need. The transfer queue owns the permits, the two
// counters and the map of cancel signals.
//
// Any thread; every member guards itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/library/keyed_locks.hpp"
#include "app/p2p/transfer_signal.hpp"
#include "platform/runtime/sync.hpp"

namespace selvras {

inline constexpr std::size_t max_active_transfers = 3;
inline constexpr std::uint64_t max_waiting_transfers = 20;

namespace p2p {
// The running node (node.hpp); kept behind a pointer so that the users of
// the folders need not see the peer-to-peer stack.
struct P2pNode;
}  // namespace p2p

// How the node meets the network. The defaults are the product's: the
// default relay servers and the default discovery (publishing through the
// default record server, resolving through DNS). Tests and the front end's
// test hosts point discovery at a record server of their own on loopback.
struct NodeNetworkSettings {
    bool use_relays = true;
    // The record server's publishing URL, the DNS origin of its records and
    // the name server ("IP:port") that answers for them; any one given
    // replaces the default discovery.
    std::optional<std::string> record_server_url;
    std::optional<std::string> dns_origin;
    std::optional<std::string> dns_server;
    // The local address ("IP:port") of the node's IPv4 socket.
    std::optional<std::string> bind_v4;
    // Relay servers ("https://host[:port]/"), each answering STUN on UDP
    // port 3478 of its host; when any is given they replace the default
    // relay map.
    std::vector<std::string> relay_urls;
};

struct P2pState {
    // Downloads that may run at once.
    std::shared_ptr<rt::Semaphore> transfer_permits = std::make_shared<rt::Semaphore>(max_active_transfers);
    // Canonical folder paths, in the order the front end gave them, no two equal.
    rt::RwLock<std::vector<std::filesystem::path>> authorized_roots{std::vector<std::filesystem::path>{}};
    // The canonical download folder, when one is configured.
    rt::RwLock<std::optional<std::filesystem::path>> download_root{std::optional<std::filesystem::path>{}};
    std::atomic<std::uint64_t> waiting{0};
    std::atomic<std::uint64_t> active{0};
    // The cancel signal of each registered transfer, by transfer identifier.
    rt::Mutex<std::map<std::string, std::shared_ptr<p2p::TransferSignal>>> transfers{
        std::map<std::string, std::shared_ptr<p2p::TransferSignal>>{}};
    // The running node; empty until `p2p_start` has succeeded.
    rt::Mutex<std::shared_ptr<p2p::P2pNode>> node{std::shared_ptr<p2p::P2pNode>{}};
    // Set before the first `p2p_start`; read by it only.
    NodeNetworkSettings network;
    // One download at a time per final file name in the download folder.
    library::KeyedLocks download_targets;

    // A fresh state: 3 permits, no folders, nothing transferring.
    static std::shared_ptr<P2pState> create() { return std::make_shared<P2pState>(); }
};

}  // namespace selvras
