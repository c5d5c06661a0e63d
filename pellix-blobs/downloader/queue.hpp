// The download actor's two plain data structures. No input, output or
// waiting; used only from the actor's thread, so nothing is locked.
//
// `DownloadQueue`: the downloads waiting for a transfer, in order (`main`,
// whose head is the only one the actor looks at), and the downloads parked
// while every provider of theirs waits for a retry. A kind is in `main`, in
// `parked`, or in neither. Every operation takes constant time.
//
// `ProviderIndex`: which nodes are said to have which hashes, in both
// directions; a pair is in one map exactly when it is in the other. Keyed by
// the hash alone, so a raw and a hash-sequence download of one hash share
// their providers. Removals drop emptied entries, except that a hash added
// with no node keeps an empty entry, which `contains_hash` treats as absent.
// Set orders are unspecified: nothing may rely on them.
#pragma once

#include <list>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pellix-blobs/downloader/types.hpp"

namespace pellix::blobs::downloader {

class DownloadQueue {
public:
    std::optional<DownloadKind> front() const;
    std::optional<DownloadKind> pop_front();
    // Appends unless `main` holds the kind already (which keeps its place).
    void push_back(const DownloadKind& kind);
    // Inserts if missing, then moves the kind to the front of `main`.
    void push_front(const DownloadKind& kind);
    // Moves the head of `main` into `parked`; nothing on an empty queue.
    void park_front();
    // A parked kind goes to the front of `main`; any other: nothing.
    void unpark(const DownloadKind& kind);
    // The raw kind, then the hash-sequence kind (which so ends up first).
    void unpark_hash(const Hash& hash);
    // Out of `main`, or else out of `parked`; whether it was in either.
    bool remove(const DownloadKind& kind);
    bool contains(const DownloadKind& kind) const;
    bool contains_hash(const Hash& hash) const;
    bool is_parked(const DownloadKind& kind) const { return parked_.contains(kind); }
    std::size_t main_size() const { return order_.size(); }

private:
    void erase_main(const DownloadKind& kind);

    std::list<DownloadKind> order_;
    std::unordered_map<DownloadKind, std::list<DownloadKind>::iterator> main_;
    std::unordered_set<DownloadKind> parked_;
};

class ProviderIndex {
public:
    // Creates the hash's entry (also for no nodes); true when a node was new
    // to the hash.
    bool add(const Hash& hash, std::span<const NodeId> nodes);
    // As `add` when the hash has an entry; otherwise nothing, false.
    bool add_if_known(const Hash& hash, std::span<const NodeId> nodes);
    std::vector<NodeId> nodes_of(const Hash& hash) const;
    std::vector<Hash> hashes_of(const NodeId& node) const;
    // An entry with at least one node.
    bool contains_hash(const Hash& hash) const;
    bool contains_node(const NodeId& node) const { return node_hash_.contains(node); }
    void remove_pair(const Hash& hash, const NodeId& node);
    void remove_hash(const Hash& hash);
    void remove_node(const NodeId& node);

private:
    std::unordered_map<Hash, std::unordered_set<NodeId>> hash_node_;
    std::unordered_map<NodeId, std::unordered_set<Hash>> node_hash_;
};

}  // namespace pellix::blobs::downloader
