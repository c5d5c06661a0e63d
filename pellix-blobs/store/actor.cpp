/*
 * Runs the store's actor loop on one thread. It takes messages from a channel and batches
 * consecutive read-only messages into one read transaction and read-write messages into one write
 * transaction. Each batch is bounded by a message count and a deadline from the options. A message
 * a batch cannot handle goes into a one-slot put-back buffer and starts the next batch.
 * Acknowledgements made through ack() during a write batch wait in `pending`: they are sent only
 * after a successful commit and dropped when the batch fails. Other threads see the database
 * pointer under db_mutex, the handle table, snapshots and the failure text through `shared`.
 */
#include "pellix-blobs/store/actor_state.hpp"

#include <fmt/format.h>

#include <chrono>

#include "pellix-blobs/util/log.hpp"
#include "platform/panic.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;
using Clock = std::chrono::steady_clock;

// The message is the operation, a space, then the path.
ActorError actor_io_error(std::error_code ec, std::string_view what, const std::filesystem::path& path) {
    return ActorError::io(IoError::from_code(ec, fmt::format("{} {}", what, path.string())));
}

StoreActor::StoreActor(tulm::Database db, StoreOptions options, std::shared_ptr<TempCounters> temp,
                       std::shared_ptr<const LattinFileConfig> entry_config, rt::Receiver<ActorMessage> rx,
                       std::shared_ptr<ActorShared> shared, std::optional<rt::Handle> runtime)
    : state_(new State{std::move(db), std::move(options), std::move(temp), std::move(entry_config), std::move(rx),
                       std::move(shared), std::move(runtime)}) {}
StoreActor::StoreActor(StoreActor&&) noexcept = default;
StoreActor::~StoreActor() = default;

void StoreActor::run() { state_->run(); }

// ------------------------------------------------------------------ the loop

void StoreActor::State::run() {
    {
        // The database is published to other threads only while this loop runs; close_reads clears
        // the pointer again on every way out.
        std::unique_lock lock(shared->db_mutex);
        shared->db = &*db;
    }
    serve();
    // Runs after every exit from serve; on the failure and End paths the pointer is already
    // cleared, so this repeats that work harmlessly.
    close_reads();
}

void StoreActor::State::serve() {
    for (;;) {
        // Nothing left to take ends the loop without a failure.
        auto m = take_blocking();
        if (!m) {
            log::debug(TARGET, "tulm actor done");
            return;
        }
        switch (classify(*m)) {
            case MessageClass::End: {
                auto tx = std::move(std::get<msg::Shutdown>(*m).tx);
                drop_read_snapshot();
                // The database is closed and later sends are refused
                // before the answer goes out.
                close_reads();
                db.reset();
                rx.close();
                if (tx) (void)tx->send(std::monostate{});
                return;
            }
            case MessageClass::TopLevel:
                // Top-level messages run outside any batch, so the cached read snapshot is
                // released before they touch the database.
                drop_read_snapshot();
                if (auto r = handle_toplevel(std::move(*m)); !r) return fail(r.error());
                break;
            case MessageClass::ReadOnly:
                if (!read_batch(std::move(*m))) return;
                break;
            case MessageClass::ReadWrite:
                if (!write_batch(std::move(*m))) return;
                break;
        }
    }
}

// Readers lose the database first, then deferred acknowledgements are flushed with the error so
// none is sent, and only then is the failure text published.
void StoreActor::State::fail(const ActorError& error) {
    close_reads();
    flush_pending(&error);
    shared->set_failure(error.to_string());
    log::error(TARGET, "tulm actor failed: {}", error.to_string());
}

bool StoreActor::State::read_batch(ActorMessage first) {
    // The first message goes back into the slot, so the loop below takes it through take_now like
    // every other message.
    put_back(std::move(first));
    // The snapshot of the last read batch serves the next one while no
    // write came between them: beginning a read and opening the four
    // tables costs more than most lookups.
    if (!read_tables) {
        auto txn = db->begin_read();
        if (!txn) return fail(ActorError::transaction(txn.error())), false;
        auto tables = ReadOnlyTables::new_(*txn);
        if (!tables) return fail(ActorError::table(tables.error())), false;
        read_txn.emplace(std::move(*txn));
        read_tables.emplace(std::move(*tables));
    }
    auto& tables = read_tables;
    const auto deadline = Clock::now() + options.batch.read_batch_time;
    // A batch handles at least one message even when read_batch_messages is 0, because the
    // deadline is checked only from the second message on.
    for (uint64_t n = 0; n < std::max<uint64_t>(1, options.batch.read_batch_messages); ++n) {
        if (n > 0 && Clock::now() >= deadline) break;
        auto m = take_now();
        if (!m) break;
        auto h = handle_readonly(*tables, std::move(*m));
        // handle_readonly hands back a message that is not a read; it waits in the slot and ends
        // the batch, so serve classifies it next.
        if (auto* back = std::get_if<ActorMessage>(&h)) {
            put_back(std::move(*back));
            break;
        }
    }
    return true;
}

void StoreActor::State::drop_read_snapshot() {
    read_tables.reset();
    read_txn.reset();
}

bool StoreActor::State::write_batch(ActorMessage first) {
    put_back(std::move(first));
    // A write makes the cached read snapshot stale, so the snapshot is released before the write
    // transaction begins.
    drop_read_snapshot();
    auto txn = db->begin_write();
    if (!txn) return fail(ActorError::transaction(txn.error())), false;
    // Handlers fill these sets through Tables: files to remove once the commit lands, and folders
    // that must be synced before it.
    DeleteSet deletes;
    std::set<std::filesystem::path> dirs;
    // While this is set, ack() defers its reply into pending instead of sending it.
    in_write_batch = true;
    std::optional<ActorError> fatal;
    {
        // Tables lives only inside this block, so it is gone before the transaction is aborted or
        // committed below.
        auto tables = Tables::new_(*txn, deletes, dirs);
        if (!tables) {
            in_write_batch = false;
            return fail(ActorError::table(tables.error())), false;
        }
        const auto deadline = Clock::now() + options.batch.write_batch_time;
        for (uint64_t n = 0; n < std::max<uint64_t>(1, options.batch.write_batch_messages); ++n) {
            if (n > 0 && Clock::now() >= deadline) break;
            auto m = take_now();
            if (!m) break;
            // Each affected hash is marked as changing before its message runs; publish_commit
            // ends all marks once the commit is visible.
            mark_changing(*m);
            auto h = handle_readwrite(*tables, std::move(*m));
            if (auto* back = std::get_if<ActorMessage>(&h)) {
                put_back(std::move(*back));
                break;
            }
            // A Fatal result aborts the whole transaction, which undoes the messages handled
            // earlier in this batch; fail() then drops their deferred acknowledgements.
            if (auto* f = std::get_if<Fatal>(&h)) {
                fatal = f->error;
                break;
            }
        }
    }
    in_write_batch = false;
    if (fatal) {
        (void)txn->abort();
        fail(*fatal);
        return false;
    }
    // New names in the data folder (and next to exported files) must be
    // on disk before a commit that points at them.
    for (const auto& dir : dirs) {
        if (auto ec = options.fs->sync_dir(dir)) {
            (void)txn->abort();
            fail(ActorError::io(IoError::from_code(ec, fmt::format("sync {}", dir.string()))));
            return false;
        }
    }
    if (auto r = txn->commit(); !r) {
        fail(ActorError::commit(r.error()));
        return false;
    }
    // The commit is published before any file is deleted or any deferred reply is sent, so an
    // acknowledged change is already visible to readers.
    publish_commit();
    deletes.apply_and_clear(options.path, *options.fs);
    flush_pending(nullptr);
    return true;
}

auto StoreActor::State::handle_readwrite(Tables& t, ActorMessage message) -> Handled {
    return std::visit(
        [&](auto&& m) -> Handled {
            using M = std::decay_t<decltype(m)>;
            // Read-only messages that arrive inside a write batch are served from the write
            // tables, so they do not end the batch; only a message matching no case is handed
            // back.
            if constexpr (std::is_same_v<M, msg::SetFullEntryState>) {
                return answer(m.tx, set_full_entry_state(t, m.hash, std::move(m.entry)));
            } else if constexpr (std::is_same_v<M, msg::OnMemSizeExceeded>) {
                auto r = on_mem_size_exceeded(t, m.hash);
                // A non-fatal error here is ignored and the batch continues; only is_fatal errors
                // abort it.
                if (!r && is_fatal(r.error())) return Fatal{r.error()};
                return Done{};
            } else if constexpr (std::is_same_v<M, msg::OnComplete>) {
                auto r = on_complete(t, m.handle);
                if (!r) {
                    if (is_fatal(r.error())) return Fatal{r.error()};
                    log::warn(TARGET, "completing {} failed: {}", m.handle.hash().to_hex(), r.error().to_string());
                }
                return Done{};
            } else if constexpr (std::is_same_v<M, msg::Import>) {
                return answer(m.tx, import(t, std::move(m.cmd)));
            } else if constexpr (std::is_same_v<M, msg::Export>) {
                return export_blob(t, std::move(m));
            } else if constexpr (std::is_same_v<M, msg::SetTag>) {
                return answer(m.tx, set_tag(t, m.tag, m.value));
            } else if constexpr (std::is_same_v<M, msg::DeleteTags>) {
                return answer(m.tx, delete_tags(t, m.from, m.to));
            } else if constexpr (std::is_same_v<M, msg::CreateTag>) {
                return answer(m.tx, create_tag(t, m.hash));
            } else if constexpr (std::is_same_v<M, msg::RenameTag>) {
                return answer(m.tx, rename_tag(t, m.from, m.to));
            } else if constexpr (std::is_same_v<M, msg::Delete>) {
                return answer(m.tx, delete_blobs(t, m.hashes, true));
            } else if constexpr (std::is_same_v<M, msg::GcDelete>) {
                return answer(m.tx, gc_delete(t, m.hashes));
            } else if constexpr (std::is_same_v<M, msg::Get> || std::is_same_v<M, msg::EntryStatusOf> ||
                                 std::is_same_v<M, msg::GetFullEntryState> ||
                                 std::is_same_v<M, msg::GetOrCreate> || std::is_same_v<M, msg::Blobs> ||
                                 std::is_same_v<M, msg::Tags> || std::is_same_v<M, msg::Dump> ||
                                 std::is_same_v<M, msg::GcStart>) {
                return handle_readonly(t, ActorMessage(std::move(m)));
            } else {
                return ActorMessage(std::move(m));
            }
        },
        std::move(message));
}

// --------------------------------------------------------------------- inbox

void StoreActor::State::put_back(ActorMessage m) {
    // The slot holds one message; a second put_back before a take would overwrite the first, which
    // the assertion forbids.
    SLV_ASSERT(!put_back_slot.has_value(), "just recv'd");
    put_back_slot.emplace(std::move(m));
}

std::optional<ActorMessage> StoreActor::State::take_now() {
    // The slot is read before the channel, so a put-back message keeps its place ahead of newer
    // ones.
    if (put_back_slot) {
        auto m = std::move(put_back_slot);
        put_back_slot.reset();
        return m;
    }
    auto m = rx.try_recv();
    if (m) return std::move(*m);
    return std::nullopt;
}

std::optional<ActorMessage> StoreActor::State::take_blocking() {
    if (auto m = take_now()) return m;
    // The shutdown flag is checked only when nothing is queued, so queued messages are served
    // first; the Shutdown it creates has no reply sender.
    if (shared->shutdown_requested.load()) return ActorMessage(msg::Shutdown{});
    return rx.recv_blocking();
}

// ------------------------------------------------------------------- replies

void StoreActor::State::ack(Ack& tx) {
    // Outside a write batch there is nothing to roll back, so the reply goes out at once.
    if (!in_write_batch) {
        (void)tx.send(std::monostate{});
        return;
    }
    pending.push_back([tx = std::move(tx)](const ActorError* failed) mutable {
        if (!failed) (void)tx.send(std::monostate{});
    });
}

void StoreActor::State::flush_pending(const ActorError* failed) {
    // pending is moved out before the callbacks run, so any entry added while they run stays for a
    // later flush.
    auto replies = std::move(pending);
    // A moved-from vector is valid but not guaranteed empty; clear makes it empty.
    pending.clear();
    for (auto& r : replies) r(failed);
}

// -------------------------------------------------------------- live handles

void StoreActor::State::detach_live(const Hash& hash, bool partial_only) {
    if (auto live = live_handle(hash)) {
        // With partial_only, a complete handle stays attached, but its hash is still erased from
        // the shared table below.
        if (partial_only && live->is_complete()) return;
        live->detach();
        detached[hash] = live->downgrade();
        // Expired entries are swept when the map reaches detached_sweep_at. The next threshold is
        // twice the survivors, but at least 64: 30 survivors set it to 64, and 40 set it to 80.
        if (detached.size() >= detached_sweep_at) {
            std::erase_if(detached, [](const auto& kv) { return kv.second.expired(); });
            detached_sweep_at = std::max<size_t>(64, detached.size() * 2);
        }
    }
    shared->handles.erase(hash);
}

void StoreActor::State::mark_changing(const ActorMessage& message) {
    auto& handles = shared->handles;
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            // Every message that may change an entry marks its hash; Delete and GcDelete mark each
            // hash they name.
            if constexpr (std::is_same_v<M, msg::SetFullEntryState> || std::is_same_v<M, msg::OnMemSizeExceeded>) {
                handles.begin_change(m.hash);
            } else if constexpr (std::is_same_v<M, msg::OnComplete>) {
                handles.begin_change(m.handle.hash());
            } else if constexpr (std::is_same_v<M, msg::Import>) {
                handles.begin_change(m.cmd.content_id.hash);
            } else if constexpr (std::is_same_v<M, msg::Export>) {
                handles.begin_change(m.cmd.temp_tag.hash());
            } else if constexpr (std::is_same_v<M, msg::Delete> || std::is_same_v<M, msg::GcDelete>) {
                for (const Hash& h : m.hashes) handles.begin_change(h);
            }
        },
        message);
}

void StoreActor::State::close_reads() {
    // The pointer and the snapshots are cleared under the same lock that readers take, so a reader
    // sees both old or both cleared.
    std::unique_lock lock(shared->db_mutex);
    shared->db = nullptr;
    shared->snapshots.committed();  // the kept snapshots go with it
}

void StoreActor::State::publish_commit() {
    // Snapshots are marked committed before the change marks end, so a hash leaves the changing
    // state only after the new commit is the visible one.
    shared->snapshots.committed();
    shared->handles.end_changes();
}

}  // namespace pellix::blobs
