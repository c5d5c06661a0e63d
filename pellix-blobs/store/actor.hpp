// The store actor: the one thread ("tulm-actor") that owns the store's
// database and runs every store message.
//
// Messages arrive through a bounded channel of 1024. The actor sorts them:
// read-only ones share one read transaction, read-write ones one write
// transaction that is committed once at the end of its batch, and
// `UpdateInlineOptions`, `Sync` and `Fsck` run alone between batches. A
// batch ends at `read_batch_messages` / `write_batch_messages`, at its time
// limit, when the channel holds no further message, or at a message of
// another class (which opens the next step).
//
// Durability: answers of a write batch are held until the batch has
// committed (and the folders that gained names were synced); a failed commit
// answers them with its error. Files a batch no longer needs are deleted
// only after the commit.
//
// Failures: an error that a message's own request caused (a missing entry,
// a file that vanished, a path that cannot be stored) is that message's
// answer, and the batch goes on. Only a database failure (a transaction that
// cannot begin, a table or commit error) ends the actor: the batch is
// aborted, its answers carry the error, the reason is kept in `ActorShared`
// for every later call, and "tulm actor failed: {}" goes to the log.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "pellix-blobs/store/entry.hpp"
#include "pellix-blobs/store/live_handles.hpp"
#include "pellix-blobs/store/snapshots.hpp"
#include "pellix-blobs/store/messages.hpp"
#include "pellix-blobs/store/options.hpp"
#include "pellix-blobs/store/temp_tag.hpp"
#include "platform/file_system.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"
#include "tulm/db.hpp"

namespace pellix::blobs {

struct StoreOptions {
    PathOptions path;
    InlineOptions inline_options;
    BatchOptions batch;
    // The files the store works on (the operating system's by default).
    std::shared_ptr<selvras::fs::FileSystem> fs = selvras::fs::os_file_system();

    static StoreOptions new_(const std::filesystem::path& root) {
        StoreOptions o;
        o.path = PathOptions::new_(root);
        return o;
    }
};

// What the actor and the store handles share.
struct ActorShared {
    // Set (once) when the actor ended by a failure: its display text.
    std::optional<std::string> failure() const {
        std::lock_guard lock(mutex);
        return failure_text;
    }
    void set_failure(std::string text) {
        std::lock_guard lock(mutex);
        if (!failure_text) failure_text = std::move(text);
    }
    // The last store handle went away while the channel was full.
    std::atomic<bool> shutdown_requested{false};

    // Callers answer `get` of complete entries themselves: from the live
    // handles, or from a read transaction of their own while `db` is set
    // (from the actor's start until it ends; they hold `db_mutex` shared
    // while they read).
    LiveHandles handles;
    ReadSnapshots snapshots;
    std::shared_mutex db_mutex;
    const tulm::Database* db = nullptr;

    mutable std::mutex mutex;
    std::optional<std::string> failure_text;
};

class StoreActor {
public:
    StoreActor(tulm::Database db, StoreOptions options, std::shared_ptr<TempCounters> temp,
               std::shared_ptr<const LattinFileConfig> entry_config, selvras::rt::Receiver<ActorMessage> rx,
               std::shared_ptr<ActorShared> shared, std::optional<selvras::rt::Handle> runtime);
    StoreActor(StoreActor&&) noexcept;
    ~StoreActor();

    // The loop, until `Shutdown`, a closed channel or a database failure.
    void run();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace pellix::blobs
