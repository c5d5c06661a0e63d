// Read transactions of the latest commit, kept for the callers that answer
// `get` themselves: beginning a read and opening the tables costs more than
// the lookup. A snapshot is handed out only while no commit has come after
// it; the actor counts its commits here and empties the pool at each one,
// so no kept snapshot holds old pages for long.
//
// Threads: any.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "pellix-blobs/store/tables.hpp"
#include "tulm/db.hpp"

namespace pellix::blobs {

class ReadSnapshots {
public:
    struct Snapshot {
        std::optional<tulm::ReadTransaction> txn;
        std::optional<ReadOnlyTables> tables;
        uint64_t commit = 0;
    };

    // The commits counted so far.
    uint64_t commits() const { return commits_.load(std::memory_order_acquire); }
    // A snapshot taken after commit number `commit` (a kept one, or a new one
    // from `db` when `commit` is still the latest); none when none can be had.
    std::unique_ptr<Snapshot> take(const tulm::Database& db, uint64_t commit);
    // Kept for the next caller while no commit has come since.
    void give_back(std::unique_ptr<Snapshot> snapshot);
    // The actor, after each commit (before it answers anyone).
    void committed();

private:
    // Callers on different threads mostly meet different slots.
    struct Slot {
        std::mutex mutex;
        std::vector<std::unique_ptr<Snapshot>> pool;
    };
    static constexpr size_t kSlots = 16;
    static Slot& slot_of_thread(std::array<Slot, kSlots>& slots);

    std::atomic<uint64_t> commits_{0};
    std::array<Slot, kSlots> slots_;
};

}  // namespace pellix::blobs
