// What the store actor owns while it runs, and the handlers it runs its
// messages with. Private to the actor's sources, one family of messages each:
//   actor.cpp          the loop, batching, held answers, the live handles
//   actor_read.cpp     read-only messages (lookups, listings, the dump)
//   actor_entries.cpp  entry states, imports, partial entries and completion
//   actor_exports.cpp  exports and tags
//   actor_deletes.cpp  deletes and garbage-collection passes
//   actor_check.cpp    the messages that run alone: inline options, sync and
//                      the consistency check
//
// Threads: the actor thread only; what other threads see goes through
// `shared`.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string_view>
#include <variant>
#include <vector>

#include "pellix-blobs/store/actor.hpp"
#include "pellix-blobs/store/loader.hpp"
#include "pellix-blobs/store/tables.hpp"

namespace pellix::blobs {

// A failed file operation of the actor: what it did and to which path.
ActorError actor_io_error(std::error_code ec, std::string_view what, const std::filesystem::path& path);

struct StoreActor::State {
    static constexpr std::string_view TARGET = "pellix_blobs::store";

    struct Done {};
    struct Fatal {
        ActorError error;
    };
    // What a handler did with a message: handled it, gave it back untouched
    // (another class of message), or met a failure of the database itself.
    using Handled = std::variant<Done, ActorMessage, Fatal>;

    std::optional<tulm::Database> db;
    StoreOptions options;
    std::shared_ptr<TempCounters> temp;
    std::shared_ptr<const LattinFileConfig> entry_config;
    selvras::rt::Receiver<ActorMessage> rx;
    std::shared_ptr<ActorShared> shared;
    std::optional<selvras::rt::Handle> runtime;

    // Every entry handed out that may still be alive is in
    // `shared->handles`. Handles of deleted or retired entries that may
    // still be written to are here; dead ones are swept whenever the map has
    // doubled since the last sweep.
    std::map<Hash, std::weak_ptr<LattinFileHandle::Inner>> detached;
    size_t detached_sweep_at = 64;
    // Hashes that garbage-collecting deletion must skip: those created or
    // written since the current collection pass began (`GcStart`). Nothing
    // is recorded outside a pass, and `GcDelete` closes it, so the set never
    // outgrows one pass.
    std::set<Hash> protected_hashes;
    bool gc_pass_open = false;

    std::optional<ActorMessage> put_back_slot;
    // The snapshot read batches share until the next write.
    std::optional<tulm::ReadTransaction> read_txn;
    std::optional<ReadOnlyTables> read_tables;

    // Answers of the running write batch, sent after its commit (argument
    // absent) or with the failure that ended it.
    std::vector<std::move_only_function<void(const ActorError*)>> pending;
    bool in_write_batch = false;

    // ------------------------------------------------ the loop (actor.cpp)

    void run();
    void serve();
    // False when the actor must end.
    bool read_batch(ActorMessage first);
    bool write_batch(ActorMessage first);
    void drop_read_snapshot();
    // Ends the actor: every answer still held gets the error, later calls
    // learn it from `shared`.
    void fail(const ActorError& error);
    Handled handle_readwrite(Tables& t, ActorMessage message);

    void put_back(ActorMessage m);
    std::optional<ActorMessage> take_now();
    std::optional<ActorMessage> take_blocking();

    // An answer goes out at once outside a write batch, after its commit
    // inside one.
    template <class T>
    void reply(Reply<T>& tx, ActorResult<T> value) {
        if (!in_write_batch) {
            (void)tx.send(std::move(value));
            return;
        }
        pending.push_back([tx = std::move(tx), value = std::move(value)](const ActorError* failed) mutable {
            if (failed) {
                (void)tx.send(std::unexpected(*failed));
            } else {
                (void)tx.send(std::move(value));
            }
        });
    }
    void ack(Ack& tx);
    void flush_pending(const ActorError* failed);

    static bool is_fatal(const ActorError& e) {
        return e.kind() == ActorError::Kind::Storage || e.kind() == ActorError::Kind::Table ||
               e.kind() == ActorError::Kind::Transaction || e.kind() == ActorError::Kind::Commit;
    }
    // Answers `tx` with `r`; a database failure also ends the batch.
    template <class T>
    Handled answer(Reply<T>& tx, ActorResult<T> r) {
        std::optional<ActorError> fatal;
        if (!r && is_fatal(r.error())) fatal = r.error();
        reply(tx, std::move(r));
        if (fatal) return Fatal{*fatal};
        return Done{};
    }

    std::optional<LattinFileHandle> live_handle(const Hash& hash) { return shared->handles.get(hash); }
    // The live handle of the blob: `handle`, or one a caller made first.
    LattinFileHandle register_handle(LattinFileHandle handle) { return shared->handles.insert(std::move(handle)); }
    // The live handle (if any) stops being handed out; when `partial_only`,
    // a complete one stays.
    void detach_live(const Hash& hash, bool partial_only);
    // Callers that answer `get` themselves leave the blobs a write message
    // names to the actor until the batch has committed.
    void mark_changing(const ActorMessage& message);
    // The actor no longer serves reads: no caller reads the database after
    // this returns.
    void close_reads();
    // After every commit, before anyone is answered.
    void publish_commit();
    void protect(const Hash& hash) {
        if (gc_pass_open) protected_hashes.insert(hash);
    }

    EntryLoader loader() const { return EntryLoader{options.path, *options.fs, entry_config}; }
    template <TableSet T>
    ActorResult<std::optional<EntryState>> entry_state(const T& tables, const Hash& hash) {
        return loader().state(tables, hash);
    }
    template <TableSet T>
    ActorResult<std::optional<LattinFileHandle>> open_handle(const T& tables, const Hash& hash) {
        return loader().handle(tables, hash);
    }

    // ------------------------------------------ read-only (actor_read.cpp)

    // Instantiated for both table sets: a read batch's and, for read-only
    // messages met in a write batch, the batch's own.
    template <TableSet T>
    Handled handle_readonly(const T& tables, ActorMessage message);
    template <TableSet T>
    ActorResult<std::optional<EntryData>> full_entry_state(const T& tables, const Hash& hash);
    template <TableSet T>
    ActorResult<BlobList> list_blobs(const T& tables, const EntryFilter& filter);
    template <TableSet T>
    ActorResult<TagList> list_tags(const T& tables, const std::optional<Tag>& from, const std::optional<Tag>& to);
    // Every row of the four tables on standard output. A failure stops it;
    // a standard output that cannot be written is ignored.
    template <TableSet T>
    ActorResult<void> dump(const T& tables);

    // ---------------------------------------- entries (actor_entries.cpp)

    // The stored state of a hash (absent: Partial without a size) merged
    // with `incoming` and written back.
    ActorResult<void> merge_state(Tables& t, const Hash& hash, EntryState incoming);
    // Whether a handle of `hash` may have written partial files: a live one
    // that is not held in memory, or one detached by a deletion.
    bool handle_may_have_files(const Hash& hash);
    // A partial entry still being received for a hash that has just become
    // complete by other means: it is no longer handed out, and its own
    // completion will be ignored.
    void retire_partial_handle(const Hash& hash) { detach_live(hash, true); }
    ActorResult<std::monostate> set_full_entry_state(Tables& t, const Hash& hash, std::optional<EntryData> entry);
    ActorResult<void> on_mem_size_exceeded(Tables& t, const Hash& hash);
    ActorResult<void> on_complete(Tables& t, LattinFileHandle& handle);
    ActorResult<std::pair<TempTag, uint64_t>> import(Tables& t, ImportCommand cmd);

    // ---------------------------------- exports and tags (actor_exports.cpp)

    Handled export_blob(Tables& t, msg::Export m);
    // Runs the copy off the actor thread when a runtime is at hand; the job
    // answers itself.
    void start_export_copy(msg::Export m, std::filesystem::path source, uint64_t size);
    ActorResult<std::monostate> set_tag(Tables& t, const Tag& tag, const HashAndFormat& value);
    ActorResult<std::monostate> delete_tags(Tables& t, const std::optional<Tag>& from, const std::optional<Tag>& to);
    ActorResult<Tag> create_tag(Tables& t, const HashAndFormat& value);
    ActorResult<std::monostate> rename_tag(Tables& t, const Tag& from, const Tag& to);

    // ---------------------------------------- deletes (actor_deletes.cpp)

    // Opens a collection pass: nothing is protected yet, dead handles go.
    void gc_start();
    // `force`: an explicit delete, which skips only temporarily tagged
    // content; otherwise the collection pass's, which also skips what the
    // pass protected, and closes the pass.
    ActorResult<std::monostate> delete_blobs(Tables& t, const std::vector<Hash>& hashes, bool force);
    ActorResult<std::monostate> gc_delete(Tables& t, const std::vector<Hash>& hashes);

    // ---------------------------------- messages alone (actor_check.cpp)

    ActorResult<void> handle_toplevel(ActorMessage message);
    // Moves every complete entry between inline rows and owned files as the
    // current thresholds say, in one transaction.
    ActorResult<void> reapply_inline_options();
    // Compares the tables with the inline rows and the data folder; reports
    // every finding and, with `repair`, removes broken entries and what no
    // entry needs. Reads no blob contents.
    ActorResult<void> consistency_check(bool repair, std::deque<ConsistencyProgress>& held);
};

}  // namespace pellix::blobs
