/*
 * Opens the blob store and answers its calls through one actor thread. Store::open prepares the
 * folders, removes leftover temporary files and opens the tulm database, directly or through
 * FsBackend on another file system. It then spawns a thread running StoreActor and returns a Store
 * built on a StoreInner that holds the sending end of a bounded channel. Each call builds a
 * message around a fresh oneshot reply channel and waits for the answer, either by awaiting or by
 * blocking. Only get first tries get_directly, which reads a pooled snapshot on the caller's
 * thread. Destroying StoreInner asks the actor to stop and, unless this runs on the actor thread
 * itself, joins it.
 */
#include "pellix-blobs/store/store.hpp"

#include <fmt/format.h>

#include <shared_mutex>
#include <thread>

#include "pellix-blobs/util/log.hpp"
#include "pellix-blobs/store/loader.hpp"
#include "pellix-blobs/store/tables.hpp"
#include "platform/panic.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/thread.hpp"

namespace pellix::blobs {

namespace fs = selvras::fs;
namespace rt = selvras::rt;

namespace {

// Capacity of the channel to the actor. ~StoreInner uses try_send, which can fail when the channel
// is full, so it sets the shutdown flag first.
constexpr size_t CHANNEL_CAPACITY = 1024;

// The database file on a `FileSystem` that is not the operating system's
// (a simulated disk in tests): positioned I/O through the interface.
class FsBackend final : public tulm::StorageBackend {
public:
    explicit FsBackend(std::shared_ptr<fs::File> file) : file_(std::move(file)) {}

    std::string debug_string() const override { return fmt::format("FsBackend {{ {} }}", file_->debug_string()); }
    std::expected<uint64_t, tulm::IoError> len() const override {
        auto n = file_->size();
        // The file-system error's numeric value is handed to tulm as an errno.
        if (!n) return std::unexpected(tulm::IoError::from_errno(n.error().value()));
        return *n;
    }
    std::expected<void, tulm::IoError> read(uint64_t offset, std::span<uint8_t> out) const override {
        size_t done = 0;
        // read_at may return fewer bytes than asked, so reading repeats from offset+done until the
        // span is full. For example, with 4096 bytes wanted and 1000 read, the next read starts at
        // offset+1000 for the remaining 3096.
        while (done < out.size()) {
            auto n = file_->read_at(offset + done, out.subspan(done));
            if (!n) return std::unexpected(tulm::IoError::from_errno(n.error().value()));
            // A zero-byte read means the file ended first. It becomes unexpected_eof rather than a
            // loop that never finishes.
            if (*n == 0) return std::unexpected(tulm::IoError::unexpected_eof("read past the end of the file"));
            done += *n;
        }
        return {};
    }
    std::expected<void, tulm::IoError> set_len(uint64_t len) const override {
        if (auto ec = file_->set_len(len)) return std::unexpected(tulm::IoError::from_errno(ec.value()));
        return {};
    }
    // The flag is ignored: every call syncs through fs::File::sync.
    std::expected<void, tulm::IoError> sync_data(bool) const override {
        if (auto ec = file_->sync()) return std::unexpected(tulm::IoError::from_errno(ec.value()));
        return {};
    }
    std::expected<void, tulm::IoError> write(uint64_t offset, std::span<const uint8_t> data) const override {
        // Whatever write_all_at reports, tulm sees EIO, so the detailed error is not carried over.
        if (auto r = write_all_at(*file_, offset, data); !r) {
            return std::unexpected(tulm::IoError::from_errno(EIO));
        }
        return {};
    }

private:
    std::shared_ptr<fs::File> file_;
};

IoError actor_io(const ActorError& e) { return e.into_io_error(); }

std::expected<tulm::Database, tulm::DatabaseError> open_file(fs::FileSystem& files, const std::filesystem::path& path,
                                                             std::optional<ActorError>& io_failure) {
    // On the operating system's file system, tulm creates or opens the file at path itself, and no
    // FsBackend is used.
    if (files.is_os()) return tulm::Database::create(path);
    auto file = files.open(path, fs::OpenMode::ReadWriteCreate);
    // After a successful open, the parent directory is synced so that a newly created file's entry
    // is written out. ec holds the open error or the sync error, whichever occurred.
    std::error_code ec = file ? files.sync_dir(path.parent_path()) : file.error();
    if (ec) {
        // The file-system failure travels through io_failure, and open_database checks it before
        // looking at the DatabaseError returned next.
        io_failure = ActorError::io(IoError::from_code(ec, fmt::format("open {}", path.string())));
        return std::unexpected(tulm::DatabaseError::repair_aborted());
    }
    return tulm::Database::builder().create_with_backend(std::make_unique<FsBackend>(std::move(*file)));
}

std::expected<tulm::Database, ActorError> open_database(fs::FileSystem& files, const std::filesystem::path& path) {
    std::optional<ActorError> io_failure;
    auto db = open_file(files, path, io_failure);
    if (io_failure) return std::unexpected(*io_failure);
    if (!db) {
        // A file of format version 1 that tulm wants upgraded is refused with a migration error.
        // Every other database error is wrapped as ActorError::database.
        if (db.error().is(tulm::DatabaseError::Kind::UpgradeRequired) && db.error().file_version() == 1) {
            return std::unexpected(ActorError::migration("migration from v1 no longer supported"));
        }
        return std::unexpected(ActorError::database(db.error()));
    }
    return std::move(*db);
}

}  // namespace

// The state a Store refers to: the channel sender, the state shared with the actor, the actor
// thread and the settings get_directly needs. Destroying it stops the actor.
class StoreInner {
public:
    rt::Sender<ActorMessage> tx;
    std::shared_ptr<TempCounters> temp;
    std::shared_ptr<ActorShared> shared;
    // Filled in by open right after the spawn. When destruction runs on the actor thread, it is
    // reset instead of joined.
    std::optional<rt::ThreadHandle<void>> thread;
    // Written by the actor thread as its first step, and a default id until then. The destructor
    // compares against it to tell whether it is running on the actor thread.
    std::shared_ptr<std::atomic<std::thread::id>> actor_thread_id;
    PathOptions path_options;
    std::shared_ptr<fs::FileSystem> files;
    // The same config handed to the actor, used here by EntryLoader to build handles on the
    // caller's thread.
    std::shared_ptr<const LattinFileConfig> entry_config;

    StoreInner(rt::Sender<ActorMessage> tx, std::shared_ptr<TempCounters> temp, std::shared_ptr<ActorShared> shared,
               PathOptions paths, std::shared_ptr<fs::FileSystem> files,
               std::shared_ptr<const LattinFileConfig> entry_config)
        : tx(std::move(tx)), temp(std::move(temp)), shared(std::move(shared)),
          actor_thread_id(std::make_shared<std::atomic<std::thread::id>>()), path_options(std::move(paths)),
          files(std::move(files)), entry_config(std::move(entry_config)) {}

    // A `get` answered on the caller's thread, without the actor: the live
    // handle, or a complete entry read from the latest commit (none when the
    // blob has no row). Absent when the actor must answer: the blob is being
    // changed or changed meanwhile, it is partial (opening its files is the
    // actor's), reading failed (the actor gives the error), or the actor
    // has ended.
    std::optional<std::optional<LattinFileHandle>> get_directly(const Hash& hash) const {
        using Answer = std::optional<std::optional<LattinFileHandle>>;
        ActorShared& s = *shared;
        // A shared lock, so direct readers run side by side; s.db is only read under it.
        std::shared_lock lock(s.db_mutex);
        if (s.db == nullptr) return std::nullopt;
        auto seen = s.handles.look(hash);
        if (seen.changing) return std::nullopt;
        if (seen.live) return Answer(std::in_place, std::move(seen.live));
        // Counted after the look: the snapshot holds every commit whose
        // changes were visible to it.
        auto snapshot = s.snapshots.take(*s.db, s.snapshots.commits());
        if (!snapshot) return std::nullopt;
        const ReadOnlyTables& tables = *snapshot->tables;
        const EntryLoader loader{path_options, *files, entry_config};
        auto state = loader.state(tables, hash);
        // On this early return and the later ones, the snapshot is dropped rather than given back,
        // so a snapshot whose read failed never reaches the pool.
        if (!state) return std::nullopt;
        std::optional<LattinFileHandle> built;
        // An empty *state means the blob has no row. In that case built stays empty and the answer
        // is "no such blob"; a row gives a handle only when it is complete.
        if (*state) {
            if (!(*state)->is_complete()) return std::nullopt;
            auto h = loader.complete_handle(tables, hash, (*state)->as_complete());
            if (!h) return std::nullopt;
            built = std::move(*h);
        }
        // Given back before the offer, so the pool keeps the snapshot even when the offer is
        // refused.
        s.snapshots.give_back(std::move(snapshot));
        // offer is checked against what look saw. If the handles changed in between, the built
        // handle is not taken and the actor answers instead.
        auto offer = s.handles.offer(hash, std::move(built), seen);
        if (!offer.taken) return std::nullopt;
        return Answer(std::in_place, std::move(offer.handle));
    }
    StoreInner(const StoreInner&) = delete;
    StoreInner& operator=(const StoreInner&) = delete;

    ~StoreInner() {
        // Never blocks on the channel: this may run on a runtime worker or
        // on the actor thread itself. The flag covers a full channel.
        shared->shutdown_requested.store(true);
        (void)tx.try_send(msg::Shutdown{});
        // Without a thread handle there is nothing to join.
        if (!thread) return;
        // When the last reference is dropped on the actor thread itself, joining would wait for
        // the very thread doing the waiting, so the handle is released instead.
        if (actor_thread_id->load() == std::this_thread::get_id()) {
            thread.reset();  // the actor ends on its own once it returns here
            return;
        }
        (void)thread->join();  // a panic of the actor thread ends here
    }
};

// The steps run in order, and any failure returns before the channel or thread exists: create
// folders, clear temporary files, open the database, commit one write transaction that opens the
// tables, then spawn the actor.
IoResult<Store> Store::open(const std::filesystem::path& db_path, StoreOptions options,
                            std::optional<rt::Handle> runtime) {
    fs::FileSystem& files = *options.fs;
    // db_path's parent is created too, so the database file can be made in a fresh folder.
    for (const auto& dir : {options.path.data_path, options.path.temp_path, db_path.parent_path()}) {
        if (auto ec = files.create_dir_all(dir)) {
            return std::unexpected(IoError::from_code(ec, fmt::format("create {}", dir.string())));
        }
    }
    // Temporary files belong to imports that did not finish: nothing names
    // them, so nothing needs them.
    if (auto listing = files.list_dir(options.path.temp_path)) {
        for (const auto& e : *listing) {
            // Only regular files are removed, and failures to remove are ignored. A listing that
            // fails skips this cleanup entirely.
            if (e.type == fs::FileType::Regular) (void)files.remove_file(options.path.temp_path / e.name);
        }
    }
    auto db = open_database(files, db_path);
    if (!db) return std::unexpected(actor_io(db.error()));
    {
        auto txn = db->begin_write();
        if (!txn) return std::unexpected(actor_io(ActorError::transaction(txn.error())));
        // Tables::new_ needs a DeleteSet and a set of folders; both are discarded here.
        DeleteSet unused;
        std::set<std::filesystem::path> dirs;
        {
            auto tables = Tables::new_(*txn, unused, dirs);
            if (!tables) return std::unexpected(actor_io(ActorError::table(tables.error())));
        }
        if (auto r = txn->commit(); !r) return std::unexpected(actor_io(ActorError::commit(r.error())));
    }
    auto [tx, rx] = rt::channel<ActorMessage>(CHANNEL_CAPACITY);
    auto config = std::make_shared<LattinFileConfig>();
    config->fs = options.fs;
    config->dir = options.path.data_path;
    // The callback holds its own copy of tx. send_blocking waits for room in the channel, and the
    // result of the send is ignored.
    config->on_file_create = [tx = tx](const Hash& hash) -> IoResult<void> {
        // A store that has ended has nothing to record.
        (void)tx.send_blocking(msg::OnMemSizeExceeded{hash});
        return {};
    };
    auto temp = TempCounters::create();
    auto shared = std::make_shared<ActorShared>();
    // inner is made before the actor so that the thread closure can capture actor_thread_id.
    auto inner = std::make_shared<StoreInner>(tx, temp, shared, options.path, options.fs, config);
    StoreActor actor(std::move(*db), std::move(options), temp, std::move(config), std::move(rx), shared,
                     std::move(runtime));
    auto thread = rt::spawn_thread(rt::ThreadOptions{"tulm-actor"},
                                   [actor = std::move(actor), id = inner->actor_thread_id]() mutable {
                                       // The id is stored before run, so a StoreInner destroyed
                                       // during run recognises the actor thread.
                                       id->store(std::this_thread::get_id());
                                       actor.run();
                                   });
    // A failed spawn stops the program through the assertion instead of coming back as an IoError.
    SLV_ASSERT(thread.has_value(), "failed to spawn thread");
    inner->thread.emplace(std::move(*thread));
    return Store(std::move(inner));
}

rt::awaitable<IoResult<Store>> Store::open_async(std::filesystem::path db_path, StoreOptions options) {
    auto handle = rt::Handle::try_current();
    // Outside a runtime there is no pool for the blocking job, so the call fails at once.
    if (!handle) co_return std::unexpected(IoError::other("no asynchronous runtime is running"));
    // open does blocking file and database work, so it runs as a blocking job, and the current
    // runtime handle becomes the actor's runtime. db_path and options are captured by copy.
    auto job = handle->spawn_blocking([db_path, options, h = *handle]() { return Store::open(db_path, options, h); });
    auto r = co_await job.join();
    // A job that fails to join is reported as a panic.
    if (!r) co_return std::unexpected(IoError::other("task panicked"));
    co_return std::move(*r);
}

// ---------------------------------------------------------------------------
// Calls

OuterError Store::send_error() const { return OuterError::send(inner_->shared->failure()); }
// Both errors carry the actor's failure text, if any, so a call that finds the actor gone can
// report why it ended.
OuterError Store::recv_error() const { return OuterError::recv(inner_->shared->failure()); }
std::optional<std::string> Store::actor_failure() const { return inner_->shared->failure(); }
const rt::Sender<ActorMessage>& Store::sender() const { return inner_->tx; }
const PathOptions& Store::path_options() const { return inner_->path_options; }
const std::shared_ptr<fs::FileSystem>& Store::file_system() const { return inner_->files; }
const std::shared_ptr<TempCounters>& Store::temp_counters() const { return inner_->temp; }
TempTag Store::temp_tag(const HashAndFormat& content) const { return inner_->temp->temp_tag(content); }

namespace {

template <class T>
IoResult<T> finish(const Store& store, std::expected<ActorResult<T>, rt::RecvError> reply) {
    // There are two layers of failure. A reply channel that yields no value becomes recv_error,
    // and an error the actor answered with becomes OuterError::inner.
    if (!reply) return std::unexpected(store.recv_error().into_io_error());
    if (!*reply) return std::unexpected(OuterError::inner(reply->error()).into_io_error());
    return std::move(**reply);
}

template <class T>
IoResult<void> drop_value(IoResult<T> r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// One call: build the message around a fresh reply channel, send, await.
template <class T, class Build>
rt::awaitable<IoResult<T>> request(Store store, Build build) {
    // g++ 12 mishandles temporaries inside a co_await operand (they can be
    // destroyed twice): the message and the channel ends are named locals.
    auto channel = rt::oneshot<ActorResult<T>>();
    // The Store parameter is by value, so the coroutine frame owns its own Store across both
    // awaits. build receives the sending end of the reply channel while the receiving end stays
    // here.
    ActorMessage message = build(std::move(channel.first));
    if (!co_await store.sender().send(std::move(message))) {
        co_return std::unexpected(store.send_error().into_io_error());
    }
    auto reply = co_await channel.second.recv();
    co_return finish<T>(store, std::move(reply));
}

template <class T, class Build>
IoResult<T> request_blocking(const Store& store, Build build) {
    auto [tx, rx] = rt::oneshot<ActorResult<T>>();
    if (!store.sender().send_blocking(build(std::move(tx)))) return std::unexpected(store.send_error().into_io_error());
    return finish<T>(store, rx.recv_blocking());
}

// For calls whose reply carries no result: only a reply that never arrives counts as an error.
template <class Build>
rt::awaitable<IoResult<void>> ack_request(Store store, Build build) {
    auto channel = rt::oneshot<std::monostate>();
    ActorMessage message = build(std::move(channel.first));
    if (!co_await store.sender().send(std::move(message))) {
        co_return std::unexpected(store.send_error().into_io_error());
    }
    auto reply = co_await channel.second.recv();
    if (!reply) co_return std::unexpected(store.recv_error().into_io_error());
    co_return IoResult<void>();
}

}  // namespace

rt::awaitable<IoResult<std::optional<LattinFileHandle>>> Store::get(Hash hash) const {
    // A direct answer is used whenever there is one; only its absence sends Get to the actor.
    if (auto answer = inner_->get_directly(hash)) co_return std::move(*answer);
    co_return co_await request<std::optional<LattinFileHandle>>(
        *this, [hash](auto tx) { return msg::Get{hash, std::move(tx)}; });
}

// The size argument is unused. This is not a coroutine, so the lambda captures hash by value:
// request keeps the lambda in its own frame after this function has returned.
rt::awaitable<IoResult<LattinFileHandle>> Store::get_or_create(Hash hash, uint64_t) const {
    return request<LattinFileHandle>(*this, [hash](auto tx) { return msg::GetOrCreate{hash, std::move(tx)}; });
}

rt::awaitable<IoResult<void>> Store::insert_complete(LattinFileHandle handle) const {
    // Nothing is awaited after the send, so success means OnComplete was queued, not that the
    // actor has handled it.
    ActorMessage message = msg::OnComplete{std::move(handle)};
    if (!co_await sender().send(std::move(message))) {
        co_return std::unexpected(send_error().into_io_error());
    }
    co_return IoResult<void>();
}

rt::awaitable<IoResult<EntryStatus>> Store::entry_status(Hash hash) const {
    return request<EntryStatus>(*this, [hash](auto tx) { return msg::EntryStatusOf{hash, std::move(tx)}; });
}

rt::awaitable<IoResult<void>> Store::set_tag(Tag tag, HashAndFormat value) const {
    // Being a coroutine, [&] here refers to tag and value in this function's frame, which lives
    // until the awaited request finishes.
    co_return drop_value(co_await request<std::monostate>(
        *this, [&](auto tx) { return msg::SetTag{std::move(tag), value, std::move(tx)}; }));
}

rt::awaitable<IoResult<void>> Store::delete_tags(std::optional<Tag> from, std::optional<Tag> to) const {
    co_return drop_value(co_await request<std::monostate>(
        *this, [&](auto tx) { return msg::DeleteTags{std::move(from), std::move(to), std::move(tx)}; }));
}

rt::awaitable<IoResult<Tag>> Store::create_tag(HashAndFormat value) const {
    return request<Tag>(*this, [value](auto tx) { return msg::CreateTag{value, std::move(tx)}; });
}

rt::awaitable<IoResult<void>> Store::rename_tag(Tag from, Tag to) const {
    co_return drop_value(co_await request<std::monostate>(
        *this, [&](auto tx) { return msg::RenameTag{std::move(from), std::move(to), std::move(tx)}; }));
}

rt::awaitable<IoResult<TagList>> Store::tags(std::optional<Tag> from, std::optional<Tag> to) const {
    co_return co_await request<TagList>(*this,
                                        [&](auto tx) { return msg::Tags{std::move(from), std::move(to), std::move(tx)}; });
}

rt::awaitable<IoResult<BlobList>> Store::blobs(EntryFilter filter) const {
    co_return co_await request<BlobList>(*this, [&](auto tx) { return msg::Blobs{std::move(filter), std::move(tx)}; });
}

rt::awaitable<IoResult<void>> Store::delete_blobs(std::vector<Hash> hashes) const {
    co_return drop_value(co_await request<std::monostate>(
        *this, [&](auto tx) { return msg::Delete{std::move(hashes), std::move(tx)}; }));
}

rt::awaitable<IoResult<void>> Store::sync() const {
    return ack_request(*this, [](auto tx) { return msg::Sync{std::move(tx)}; });
}

rt::awaitable<IoResult<void>> Store::export_blob(Hash hash, std::filesystem::path target, ExportMode mode,
                                                 std::function<IoResult<void>(uint64_t)> progress) const {
    // A relative target is refused before any tag is made or any message is sent.
    if (!target.is_absolute()) co_return std::unexpected(IoError{IoKind::InvalidInput, "target path must be absolute"});
    // An empty progress callback is replaced by one that does nothing, so the command always
    // carries a callable.
    if (!progress) progress = [](uint64_t) -> IoResult<void> { return {}; };
    // The temp tag is made on the caller's side and moved into the command.
    TempTag tag = temp_tag(HashAndFormat::raw(hash));
    co_return drop_value(co_await request<std::monostate>(*this, [&](auto tx) {
        return msg::Export{ExportCommand{std::move(tag), std::move(target), mode, std::move(progress)}, std::move(tx)};
    }));
}

rt::awaitable<IoResult<void>> Store::consistency_check(bool repair,
                                                       BoxedProgressSender<ConsistencyProgress> progress) const {
    co_return drop_value(co_await request<std::monostate>(
        *this, [&](auto tx) { return msg::Fsck{repair, std::move(progress), std::move(tx)}; }));
}

rt::awaitable<IoResult<void>> Store::update_inline_options(InlineOptions options, bool reapply) const {
    return ack_request(*this, [options, reapply](auto tx) {
        return msg::UpdateInlineOptions{options, reapply, std::move(tx)};
    });
}

rt::awaitable<IoResult<void>> Store::shutdown() const {
    // Unlike the Shutdown sent by ~StoreInner, this one carries an Ack, so the caller can wait for
    // the actor to answer.
    return ack_request(*this, [](auto tx) { return msg::Shutdown{std::optional<Ack>(std::move(tx))}; });
}

IoResult<std::optional<LattinFileHandle>> Store::get_blocking(const Hash& hash) const {
    // Same direct path as get; the actor is asked only when get_directly has no answer.
    if (auto answer = inner_->get_directly(hash)) return std::move(*answer);
    return request_blocking<std::optional<LattinFileHandle>>(*this,
                                                             [&](auto tx) { return msg::Get{hash, std::move(tx)}; });
}

IoResult<LattinFileHandle> Store::get_or_create_blocking(const Hash& hash) const {
    return request_blocking<LattinFileHandle>(*this, [&](auto tx) { return msg::GetOrCreate{hash, std::move(tx)}; });
}

IoResult<void> Store::insert_complete_blocking(LattinFileHandle handle) const {
    // As with insert_complete, success means only that the message was queued.
    if (!sender().send_blocking(msg::OnComplete{std::move(handle)})) {
        return std::unexpected(send_error().into_io_error());
    }
    return {};
}

IoResult<EntryStatus> Store::entry_status_blocking(const Hash& hash) const {
    return request_blocking<EntryStatus>(*this, [&](auto tx) { return msg::EntryStatusOf{hash, std::move(tx)}; });
}

IoResult<void> Store::set_tag_blocking(Tag tag, HashAndFormat value) const {
    return drop_value(request_blocking<std::monostate>(
        *this, [&](auto tx) { return msg::SetTag{std::move(tag), value, std::move(tx)}; }));
}

IoResult<void> Store::delete_tags_blocking(std::optional<Tag> from, std::optional<Tag> to) const {
    return drop_value(request_blocking<std::monostate>(
        *this, [&](auto tx) { return msg::DeleteTags{std::move(from), std::move(to), std::move(tx)}; }));
}

IoResult<Tag> Store::create_tag_blocking(HashAndFormat value) const {
    return request_blocking<Tag>(*this, [&](auto tx) { return msg::CreateTag{value, std::move(tx)}; });
}

IoResult<TagList> Store::tags_blocking(std::optional<Tag> from, std::optional<Tag> to) const {
    return request_blocking<TagList>(*this,
                                     [&](auto tx) { return msg::Tags{std::move(from), std::move(to), std::move(tx)}; });
}

IoResult<BlobList> Store::blobs_blocking(EntryFilter filter) const {
    return request_blocking<BlobList>(*this, [&](auto tx) { return msg::Blobs{std::move(filter), std::move(tx)}; });
}

IoResult<void> Store::delete_blobs_blocking(std::vector<Hash> hashes) const {
    return drop_value(request_blocking<std::monostate>(
        *this, [&](auto tx) { return msg::Delete{std::move(hashes), std::move(tx)}; }));
}

IoResult<void> Store::sync_blocking() const {
    // The blocking form of ack_request: a Sync reply carries no result, and only its arrival
    // counts.
    auto [tx, rx] = rt::oneshot<std::monostate>();
    if (!sender().send_blocking(msg::Sync{std::move(tx)})) return std::unexpected(send_error().into_io_error());
    if (!rx.recv_blocking()) return std::unexpected(recv_error().into_io_error());
    return {};
}

IoResult<void> Store::consistency_check_blocking(bool repair, BoxedProgressSender<ConsistencyProgress> progress) const {
    return drop_value(request_blocking<std::monostate>(
        *this, [&](auto tx) { return msg::Fsck{repair, std::move(progress), std::move(tx)}; }));
}

IoResult<void> Store::update_inline_options_blocking(InlineOptions options, bool reapply) const {
    auto channel = rt::oneshot<std::monostate>();
    // Also the blocking form of ack_request, for a reply without a result.
    if (!sender().send_blocking(msg::UpdateInlineOptions{options, reapply, std::move(channel.first)})) {
        return std::unexpected(send_error().into_io_error());
    }
    if (!channel.second.recv_blocking()) return std::unexpected(recv_error().into_io_error());
    return {};
}

IoResult<std::pair<TempTag, uint64_t>> Store::import_blocking(ImportCommand cmd) const {
    return request_blocking<std::pair<TempTag, uint64_t>>(
        *this, [&](auto tx) { return msg::Import{std::move(cmd), std::move(tx)}; });
}

IoResult<std::optional<EntryData>> Store::full_entry_state_blocking(const Hash& hash) const {
    return request_blocking<std::optional<EntryData>>(
        *this, [&](auto tx) { return msg::GetFullEntryState{hash, std::move(tx)}; });
}

IoResult<void> Store::set_full_entry_state_blocking(const Hash& hash, std::optional<EntryData> entry) const {
    return drop_value(request_blocking<std::monostate>(
        *this, [&](auto tx) { return msg::SetFullEntryState{hash, std::move(entry), std::move(tx)}; }));
}

IoResult<void> Store::export_blob_blocking(Hash hash, std::filesystem::path target, ExportMode mode) const {
    // Same check as export_blob. Here progress is always a callback that does nothing.
    if (!target.is_absolute()) return std::unexpected(IoError{IoKind::InvalidInput, "target path must be absolute"});
    TempTag tag = temp_tag(HashAndFormat::raw(hash));
    return drop_value(request_blocking<std::monostate>(*this, [&](auto tx) {
        return msg::Export{ExportCommand{std::move(tag), std::move(target), mode,
                                         [](uint64_t) -> IoResult<void> { return {}; }},
                           std::move(tx)};
    }));
}

}  // namespace pellix::blobs
