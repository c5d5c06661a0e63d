/*
 * Keeps the download queue as a list in order plus a map from each kind to its list node, so
 * lookups, moves to the front and erasures by kind need no scan. Parked kinds sit in a separate
 * set, outside that order. ProviderIndex mirrors each hash–node pair in two maps, and its removals
 * drop a set left empty on either side.
 */
#include "pellix-blobs/downloader/queue.hpp"

namespace pellix::blobs::downloader {

std::optional<DownloadKind> DownloadQueue::front() const {
    if (order_.empty())
        return std::nullopt;
    return order_.front();
}

std::optional<DownloadKind> DownloadQueue::pop_front() {
    if (order_.empty())
        return std::nullopt;
    DownloadKind kind = order_.front();
    // pop_front can call erase_main here because a non-empty order_ means the head has a map
    // entry.
    erase_main(kind);
    return kind;
}

void DownloadQueue::push_back(const DownloadKind& kind) {
    if (main_.contains(kind))
        return;
    // The map keeps the iterator that insert returns. std::list iterators stay valid while other
    // nodes are inserted, spliced or erased, and that is what lets the map hold them.
    main_.emplace(kind, order_.insert(order_.end(), kind));
}

void DownloadQueue::push_front(const DownloadKind& kind) {
    if (auto it = main_.find(kind); it != main_.end()) {
        // splice relinks the existing node, so the iterator stored in main_ still points at it and
        // the map needs no update.
        order_.splice(order_.begin(), order_, it->second);
        return;
    }
    main_.emplace(kind, order_.insert(order_.begin(), kind));
}

void DownloadQueue::park_front() {
    if (auto head = pop_front())
        parked_.insert(*head);
}

void DownloadQueue::unpark(const DownloadKind& kind) {
    if (parked_.erase(kind) > 0)
        push_front(kind);
}

void DownloadQueue::unpark_hash(const Hash& hash) {
    unpark(DownloadKind::raw(hash));
    unpark(DownloadKind::hash_seq(hash));
}

bool DownloadQueue::remove(const DownloadKind& kind) {
    if (main_.contains(kind)) {
        erase_main(kind);
        return true;
    }
    return parked_.erase(kind) > 0;
}

bool DownloadQueue::contains(const DownloadKind& kind) const {
    return main_.contains(kind) || parked_.contains(kind);
}

bool DownloadQueue::contains_hash(const Hash& hash) const {
    return contains(DownloadKind::raw(hash)) || contains(DownloadKind::hash_seq(hash));
}

void DownloadQueue::erase_main(const DownloadKind& kind) {
    // erase_main does not test the result of find. Every caller first establishes that the kind is
    // in main_.
    auto it = main_.find(kind);
    order_.erase(it->second);
    main_.erase(it);
}

bool ProviderIndex::add(const Hash& hash, std::span<const NodeId> nodes) {
    // operator[] creates an empty set for an unknown hash, so even an empty span leaves an entry
    // that add_if_known will accept.
    auto& holders = hash_node_[hash];
    bool updated = false;
    for (const NodeId& node : nodes) {
        // The second member is true only for a node new to the hash. For example, nodes {n1, n1}
        // on an empty entry give true, then false.
        updated |= holders.insert(node).second;
        node_hash_[node].insert(hash);
    }
    return updated;
}

bool ProviderIndex::add_if_known(const Hash& hash, std::span<const NodeId> nodes) {
    if (!hash_node_.contains(hash))
        return false;
    return add(hash, nodes);
}

std::vector<NodeId> ProviderIndex::nodes_of(const Hash& hash) const {
    auto it = hash_node_.find(hash);
    if (it == hash_node_.end())
        return {};
    return {it->second.begin(), it->second.end()};
}

std::vector<Hash> ProviderIndex::hashes_of(const NodeId& node) const {
    auto it = node_hash_.find(node);
    if (it == node_hash_.end())
        return {};
    return {it->second.begin(), it->second.end()};
}

bool ProviderIndex::contains_hash(const Hash& hash) const {
    auto it = hash_node_.find(hash);
    return it != hash_node_.end() && !it->second.empty();
}

void ProviderIndex::remove_pair(const Hash& hash, const NodeId& node) {
    if (auto it = hash_node_.find(hash); it != hash_node_.end()) {
        it->second.erase(node);
        // The node is already out of this set, so remove_hash's walk skips it; the block below
        // handles the node's side.
        if (it->second.empty())
            remove_hash(hash);
    }
    if (auto it = node_hash_.find(node); it != node_hash_.end()) {
        it->second.erase(hash);
        if (it->second.empty())
            remove_node(node);
    }
}

void ProviderIndex::remove_hash(const Hash& hash) {
    // extract takes the entry out first, so the loop iterates a set no longer in the map.
    auto entry = hash_node_.extract(hash);
    if (entry.empty())
        return;
    for (const NodeId& node : entry.mapped()) {
        auto it = node_hash_.find(node);
        if (it == node_hash_.end())
            continue;
        it->second.erase(hash);
        // The node's set is now empty, so the node is dropped; remove_node does the same for
        // hashes.
        if (it->second.empty())
            node_hash_.erase(it);
    }
}

void ProviderIndex::remove_node(const NodeId& node) {
    auto entry = node_hash_.extract(node);
    if (entry.empty())
        return;
    for (const Hash& hash : entry.mapped()) {
        auto it = hash_node_.find(hash);
        if (it == hash_node_.end())
            continue;
        it->second.erase(node);
        if (it->second.empty())
            hash_node_.erase(it);
    }
}

}  // namespace pellix::blobs::downloader
