/*
 * Pools read snapshots in per-thread slots, each tagged with the commit count it was taken for.
 * take reuses a pooled snapshot only when its count matches the one asked for, and give_back keeps
 * one only if no commit has come since. committed bumps the count and empties every slot.
 */
#include "pellix-blobs/store/snapshots.hpp"

namespace pellix::blobs {

ReadSnapshots::Slot& ReadSnapshots::slot_of_thread(std::array<Slot, kSlots>& slots) {
    static std::atomic<size_t> next{0};
    // Each thread gets its index once, on its first call, handed out round robin. The 17th thread
    // shares slot 0 with the first.
    thread_local const size_t index = next.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slots[index];
}

std::unique_ptr<ReadSnapshots::Snapshot> ReadSnapshots::take(const tulm::Database& db, uint64_t commit) {
    {
        Slot& slot = slot_of_thread(slots_);
        std::lock_guard lock(slot.mutex);
        // Only the newest pooled snapshot is checked. committed clears the pools, so older entries
        // can only carry the same count.
        if (!slot.pool.empty() && slot.pool.back()->commit == commit) {
            auto s = std::move(slot.pool.back());
            slot.pool.pop_back();
            return s;
        }
    }
    auto s = std::make_unique<Snapshot>();
    auto txn = db.begin_read();
    // A null result means beginning the read or opening the tables failed.
    if (!txn) return nullptr;
    s->txn.emplace(std::move(*txn));
    auto tables = ReadOnlyTables::new_(*s->txn);
    if (!tables) return nullptr;
    s->tables.emplace(std::move(*tables));
    // Begun after `commit` was counted: it holds that commit or a later
    // one, and a later one is counted before anyone is answered.
    s->commit = commit;
    return s;
}

void ReadSnapshots::give_back(std::unique_ptr<Snapshot> snapshot) {
    // Declared before the lock, so a stale snapshot is destroyed after the mutex is released and
    // its transaction is not closed while the slot is held.
    std::unique_ptr<Snapshot> stale;  // dropped after the lock
    Slot& slot = slot_of_thread(slots_);
    std::lock_guard lock(slot.mutex);
    if (snapshot->commit == commits()) {
        slot.pool.push_back(std::move(snapshot));
    } else {
        stale = std::move(snapshot);
    }
}

void ReadSnapshots::committed() {
    // The count rises before the pools are emptied, so a give_back racing with this sees the new
    // count and drops its snapshot instead of pooling it.
    commits_.fetch_add(1, std::memory_order_acq_rel);
    for (Slot& slot : slots_) {
        std::vector<std::unique_ptr<Snapshot>> stale;
        std::lock_guard lock(slot.mutex);
        stale.swap(slot.pool);
    }
}

}  // namespace pellix::blobs
