// The blob store: the handle through which the rest of the system stores,
// finds, tags and deletes blobs.
//
//   auto store = co_await Store::open_async(root / "blobs.db", StoreOptions::new_(root));
//   auto handle = co_await store->get_or_create(hash);       // write verified batches into it
//   store->insert_complete(*handle);                         // once the blob is whole
//   co_await store->set_tag(Tag::from("track"), HashAndFormat::raw(hash));
//
// `Store` is cheap to copy; all copies share one actor thread (actor.hpp).
// Each call packs one message, sends it into the actor's channel of 1024
// (waiting while it is full) and awaits the answer. `get` first tries to
// answer on the caller's thread: the blob's live handle, or a complete
// entry read from the latest commit (live_handles.hpp says when that is
// safe); blobs being changed, partial entries and read errors go to the
// actor. That read is a database lookup (and opening an owned file), so it
// may block briefly on a cold disk. Failures reach callers
// as `IoError`: an I/O error met inside the store keeps its own kind, every
// other failure is kind Other with the store's text. Once the actor has
// ended by a failure, every call says so with the reason.
//
// The `_blocking` forms are for plain threads and the blocking pool (they
// panic on a runtime worker thread). When the last copy goes, the actor is
// told to shut down and joined (not when that happens on the actor thread
// itself, which then ends on its own).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "pellix-blobs/store/actor.hpp"
#include "pellix-blobs/store/entry.hpp"
#include "pellix-blobs/store/messages.hpp"
#include "pellix-blobs/store/options.hpp"
#include "pellix-blobs/store/temp_tag.hpp"
#include "pellix-blobs/store/types.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::blobs {

template <class T>
using IoResult = std::expected<T, IoError>;

class StoreInner;

class Store {
public:
    // Creates the folders, opens (or creates) the database and its four
    // tables, and starts the actor thread. Blocking. `runtime` runs the
    // actor's off-thread work (export copies); without one it runs inline.
    static IoResult<Store> open(const std::filesystem::path& db_path, StoreOptions options,
                                std::optional<selvras::rt::Handle> runtime);
    // The same on the current runtime's blocking pool.
    static selvras::rt::awaitable<IoResult<Store>> open_async(std::filesystem::path db_path, StoreOptions options);

    selvras::rt::awaitable<IoResult<std::optional<LattinFileHandle>>> get(Hash hash) const;
    selvras::rt::awaitable<IoResult<LattinFileHandle>> get_or_create(Hash hash, uint64_t size = 0) const;
    // Queues the completion of a received blob; waits for room, not for it.
    selvras::rt::awaitable<IoResult<void>> insert_complete(LattinFileHandle handle) const;
    selvras::rt::awaitable<IoResult<EntryStatus>> entry_status(Hash hash) const;
    selvras::rt::awaitable<IoResult<void>> set_tag(Tag tag, HashAndFormat value) const;
    selvras::rt::awaitable<IoResult<void>> delete_tags(std::optional<Tag> from, std::optional<Tag> to) const;
    selvras::rt::awaitable<IoResult<Tag>> create_tag(HashAndFormat value) const;
    selvras::rt::awaitable<IoResult<void>> rename_tag(Tag from, Tag to) const;
    selvras::rt::awaitable<IoResult<TagList>> tags(std::optional<Tag> from, std::optional<Tag> to) const;
    selvras::rt::awaitable<IoResult<BlobList>> blobs(EntryFilter filter) const;
    selvras::rt::awaitable<IoResult<void>> delete_blobs(std::vector<Hash> hashes) const;
    // Returns once every earlier message has been handled and committed.
    selvras::rt::awaitable<IoResult<void>> sync() const;
    // Copies (or hands over) a complete blob to `target`, an absolute path
    // where nothing exists yet.
    selvras::rt::awaitable<IoResult<void>> export_blob(Hash hash, std::filesystem::path target, ExportMode mode,
                                                       std::function<IoResult<void>(uint64_t)> progress = {}) const;
    // Checks the tables against the inline rows and the data folder, with
    // reports on `progress`; `repair` removes broken entries and orphans.
    selvras::rt::awaitable<IoResult<void>> consistency_check(bool repair,
                                                             BoxedProgressSender<ConsistencyProgress> progress) const;
    // New inline thresholds; `reapply` moves existing entries to match them.
    selvras::rt::awaitable<IoResult<void>> update_inline_options(InlineOptions options, bool reapply) const;
    // Stops the actor after what is queued before; waits for it.
    selvras::rt::awaitable<IoResult<void>> shutdown() const;

    IoResult<std::optional<LattinFileHandle>> get_blocking(const Hash& hash) const;
    IoResult<LattinFileHandle> get_or_create_blocking(const Hash& hash) const;
    IoResult<void> insert_complete_blocking(LattinFileHandle handle) const;
    IoResult<EntryStatus> entry_status_blocking(const Hash& hash) const;
    IoResult<void> set_tag_blocking(Tag tag, HashAndFormat value) const;
    IoResult<void> delete_tags_blocking(std::optional<Tag> from, std::optional<Tag> to) const;
    IoResult<Tag> create_tag_blocking(HashAndFormat value) const;
    IoResult<TagList> tags_blocking(std::optional<Tag> from, std::optional<Tag> to) const;
    IoResult<BlobList> blobs_blocking(EntryFilter filter) const;
    IoResult<void> delete_blobs_blocking(std::vector<Hash> hashes) const;
    IoResult<void> sync_blocking() const;
    IoResult<void> consistency_check_blocking(bool repair, BoxedProgressSender<ConsistencyProgress> progress) const;
    IoResult<void> update_inline_options_blocking(InlineOptions options, bool reapply) const;
    // The actor's half of an import: the caller has hashed the bytes and
    // built the outboard. Answers once the entry is durable.
    IoResult<std::pair<TempTag, uint64_t>> import_blocking(ImportCommand cmd) const;
    IoResult<std::optional<EntryData>> full_entry_state_blocking(const Hash& hash) const;
    IoResult<void> set_full_entry_state_blocking(const Hash& hash, std::optional<EntryData> entry) const;
    IoResult<void> export_blob_blocking(Hash hash, std::filesystem::path target, ExportMode mode) const;

    // A temporary tag that keeps content from deletion while it lives.
    TempTag temp_tag(const HashAndFormat& content) const;
    const std::shared_ptr<TempCounters>& temp_counters() const;
    const PathOptions& path_options() const;
    const std::shared_ptr<selvras::fs::FileSystem>& file_system() const;
    // The actor's channel, for the import and transfer code that builds
    // messages itself.
    const selvras::rt::Sender<ActorMessage>& sender() const;
    // Why the actor ended, when it ended by a failure.
    std::optional<std::string> actor_failure() const;

    // The store-call error for a refused send or a dropped reply.
    OuterError send_error() const;
    OuterError recv_error() const;

private:
    explicit Store(std::shared_ptr<StoreInner> inner) : inner_(std::move(inner)) {}
    std::shared_ptr<StoreInner> inner_;
};

}  // namespace pellix::blobs
