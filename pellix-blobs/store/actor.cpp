// g++ 12 at -O3 sees the one-shot replies of moved expected values as maybe
// uninitialized (a false positive inside std::unexpected).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "pellix-blobs/store/actor.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <deque>
#include <thread>

#include "lattin-tree/tree.hpp"
#include "pellix-blobs/util/log.hpp"
#include "pellix-blobs/store/loader.hpp"
#include "pellix-blobs/store/tables.hpp"
#include "platform/panic.hpp"

namespace pellix::blobs {

namespace fs = selvras::fs;
namespace rt = selvras::rt;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view TARGET = "pellix_blobs::store";

struct Done {};
struct Fatal {
    ActorError error;
};
// What a handler did with a message: handled it, gave it back untouched
// (another class of message), or met a failure of the database itself.
using Handled = std::variant<Done, ActorMessage, Fatal>;

ActorError io_error(std::error_code ec, std::string_view what, const std::filesystem::path& path) {
    return ActorError::io(IoError::from_code(ec, fmt::format("{} {}", what, path.string())));
}

}  // namespace

struct StoreActor::State {
    std::optional<tulm::Database> db;
    StoreOptions options;
    std::shared_ptr<TempCounters> temp;
    std::shared_ptr<const LattinFileConfig> entry_config;
    rt::Receiver<ActorMessage> rx;
    std::shared_ptr<ActorShared> shared;
    std::optional<rt::Handle> runtime;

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

    // ---------------------------------------------------------------- inbox

    void put_back(ActorMessage m) {
        SLV_ASSERT(!put_back_slot.has_value(), "just recv'd");
        put_back_slot.emplace(std::move(m));
    }
    std::optional<ActorMessage> take_now() {
        if (put_back_slot) {
            auto m = std::move(put_back_slot);
            put_back_slot.reset();
            return m;
        }
        auto m = rx.try_recv();
        if (m) return std::move(*m);
        return std::nullopt;
    }
    std::optional<ActorMessage> take_blocking() {
        if (auto m = take_now()) return m;
        if (shared->shutdown_requested.load()) return ActorMessage(msg::Shutdown{});
        return rx.recv_blocking();
    }

    // -------------------------------------------------------------- replies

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
    void ack(Ack& tx) {
        if (!in_write_batch) {
            (void)tx.send(std::monostate{});
            return;
        }
        pending.push_back([tx = std::move(tx)](const ActorError* failed) mutable {
            if (!failed) (void)tx.send(std::monostate{});
        });
    }
    void flush_pending(const ActorError* failed) {
        auto replies = std::move(pending);
        pending.clear();
        for (auto& r : replies) r(failed);
    }

    // --------------------------------------------------------- handle cache

    std::optional<LattinFileHandle> live_handle(const Hash& hash) { return shared->handles.get(hash); }
    // The live handle of the blob: `handle`, or one a caller made first.
    LattinFileHandle register_handle(LattinFileHandle handle) { return shared->handles.insert(std::move(handle)); }
    // The live handle (if any) stops being handed out; when `partial_only`,
    // a complete one stays.
    void detach_live(const Hash& hash, bool partial_only) {
        if (auto live = live_handle(hash)) {
            if (partial_only && live->is_complete()) return;
            live->detach();
            detached[hash] = live->downgrade();
            if (detached.size() >= detached_sweep_at) {
                std::erase_if(detached, [](const auto& kv) { return kv.second.expired(); });
                detached_sweep_at = std::max<size_t>(64, detached.size() * 2);
            }
        }
        shared->handles.erase(hash);
    }
    // Callers that answer `get` themselves leave the blobs a write message
    // names to the actor until the batch has committed.
    void mark_changing(const ActorMessage& message) {
        auto& handles = shared->handles;
        std::visit(
            [&](const auto& m) {
                using M = std::decay_t<decltype(m)>;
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
    // The actor no longer serves reads: no caller reads the database after
    // this returns.
    void close_reads() {
        std::unique_lock lock(shared->db_mutex);
        shared->db = nullptr;
        shared->snapshots.committed();  // the kept snapshots go with it
    }
    // After every commit, before anyone is answered.
    void publish_commit() {
        shared->snapshots.committed();
        shared->handles.end_changes();
    }
    void protect(const Hash& hash) {
        if (gc_pass_open) protected_hashes.insert(hash);
    }

    // ------------------------------------------------------ loading entries

    EntryLoader loader() const { return EntryLoader{options.path, *options.fs, entry_config}; }
    template <TableSet T>
    ActorResult<std::optional<EntryState>> entry_state(const T& tables, const Hash& hash) {
        return loader().state(tables, hash);
    }
    template <TableSet T>
    ActorResult<std::optional<LattinFileHandle>> open_handle(const T& tables, const Hash& hash) {
        return loader().handle(tables, hash);
    }

    // ----------------------------------------------------- read-only handler

    template <TableSet T>
    Handled handle_readonly(const T& tables, ActorMessage message) {
        return std::visit(
            [&](auto&& m) -> Handled {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, msg::Get>) {
                    if (auto live = live_handle(m.hash)) {
                        reply(m.tx, ActorResult<std::optional<LattinFileHandle>>(std::move(live)));
                        return Done{};
                    }
                    auto h = open_handle(tables, m.hash);
                    if (h && *h) *h = register_handle(std::move(**h));
                    reply(m.tx, std::move(h));
                    return Done{};
                } else if constexpr (std::is_same_v<M, msg::EntryStatusOf>) {
                    auto state = entry_state(tables, m.hash);
                    if (!state) {
                        reply(m.tx, ActorResult<EntryStatus>(std::unexpected(state.error())));
                    } else if (!*state) {
                        reply(m.tx, ActorResult<EntryStatus>(EntryStatus::NotFound));
                    } else {
                        reply(m.tx, ActorResult<EntryStatus>((*state)->is_complete() ? EntryStatus::Complete
                                                                                     : EntryStatus::Partial));
                    }
                    return Done{};
                } else if constexpr (std::is_same_v<M, msg::GetOrCreate>) {
                    protect(m.hash);
                    if (auto live = live_handle(m.hash)) {
                        reply(m.tx, ActorResult<LattinFileHandle>(std::move(*live)));
                        return Done{};
                    }
                    auto h = open_handle(tables, m.hash);
                    if (!h) {
                        reply(m.tx, ActorResult<LattinFileHandle>(std::unexpected(h.error())));
                        return Done{};
                    }
                    LattinFileHandle handle = register_handle(
                        *h ? std::move(**h) : LattinFileHandle::new_in_memory(entry_config, m.hash));
                    reply(m.tx, ActorResult<LattinFileHandle>(std::move(handle)));
                    return Done{};
                } else if constexpr (std::is_same_v<M, msg::GetFullEntryState>) {
                    reply(m.tx, full_entry_state(tables, m.hash));
                    return Done{};
                } else if constexpr (std::is_same_v<M, msg::Blobs>) {
                    reply(m.tx, list_blobs(tables, m.filter));
                    return Done{};
                } else if constexpr (std::is_same_v<M, msg::Tags>) {
                    reply(m.tx, list_tags(tables, m.from, m.to));
                    return Done{};
                } else if constexpr (std::is_same_v<M, msg::Dump>) {
                    (void)dump(tables);
                    return Done{};
                } else if constexpr (std::is_same_v<M, msg::GcStart>) {
                    protected_hashes.clear();
                    gc_pass_open = true;
                    shared->handles.sweep();
                    std::erase_if(detached, [](const auto& kv) { return kv.second.expired(); });
                    ack(m.tx);
                    return Done{};
                } else {
                    return ActorMessage(std::move(m));
                }
            },
            std::move(message));
    }

    template <TableSet T>
    ActorResult<std::optional<EntryData>> full_entry_state(const T& tables, const Hash& hash) {
        auto state = entry_state(tables, hash);
        if (!state) return std::unexpected(state.error());
        if (!*state) return std::optional<EntryData>();
        auto read = [&](const std::filesystem::path& p) -> ActorResult<std::vector<uint8_t>> {
            auto bytes = read_whole_file(*options.fs, p);
            if (!bytes) return std::unexpected(ActorError::io(bytes.error()));
            return std::move(*bytes);
        };
        if (!(*state)->is_complete()) {
            EntryData out;
            out.complete = false;
            for (auto [path, dest] : {std::pair{options.path.owned_data_path(hash), &out.data},
                                      std::pair{options.path.owned_outboard_path(hash), &out.outboard},
                                      std::pair{options.path.owned_sizes_path(hash), &out.sizes}}) {
                auto bytes = read(path);
                if (!bytes) return std::unexpected(bytes.error());
                *dest = std::move(*bytes);
            }
            return std::optional<EntryData>(std::move(out));
        }
        const auto& c = (*state)->as_complete();
        EntryData out;
        switch (c.data_location.kind) {
            case DataLocation::Kind::Inline: {
                auto row = from_storage(tables.inline_data.get(hash));
                if (!row) return std::unexpected(row.error());
                if (!*row) return std::unexpected(ActorError::inconsistent("inline data missing"));
                auto bytes = from_storage((*row)->value());
                if (!bytes) return std::unexpected(bytes.error());
                out.data.assign(bytes->begin(), bytes->end());
                break;
            }
            case DataLocation::Kind::Owned: {
                auto bytes = read(options.path.owned_data_path(hash));
                if (!bytes) return std::unexpected(bytes.error());
                if (bytes->size() != c.data_location.size) {
                    return std::unexpected(ActorError::inconsistent("owned data size mismatch"));
                }
                out.data = std::move(*bytes);
                break;
            }
            case DataLocation::Kind::External: {
                if (c.data_location.paths.empty()) {
                    return std::unexpected(ActorError::inconsistent("external data missing"));
                }
                auto bytes = read(c.data_location.paths.front());
                if (!bytes) return std::unexpected(bytes.error());
                if (bytes->size() != c.data_location.size) {
                    return std::unexpected(ActorError::inconsistent("external data size mismatch"));
                }
                out.data = std::move(*bytes);
                break;
            }
        }
        const uint64_t expected = lattin::LattinTree(out.data.size(), kStoreBlockSize).outboard_size();
        switch (c.outboard_location) {
            case OutboardLocation::NotNeeded: break;
            case OutboardLocation::Owned: {
                auto bytes = read(options.path.owned_outboard_path(hash));
                if (!bytes) return std::unexpected(bytes.error());
                out.outboard = std::move(*bytes);
                break;
            }
            case OutboardLocation::Inline: {
                auto row = from_storage(tables.inline_outboard.get(hash));
                if (!row) return std::unexpected(row.error());
                if (!*row) return std::unexpected(ActorError::inconsistent("inline outboard missing"));
                auto bytes = from_storage((*row)->value());
                if (!bytes) return std::unexpected(bytes.error());
                out.outboard.assign(bytes->begin(), bytes->end());
                break;
            }
        }
        if (out.outboard.size() != expected) {
            return std::unexpected(ActorError::inconsistent("outboard size mismatch"));
        }
        return std::optional<EntryData>(std::move(out));
    }

    template <TableSet T>
    ActorResult<BlobList> list_blobs(const T& tables, const EntryFilter& filter) {
        auto range = tables.blobs.iter();
        if (!range) return std::unexpected(ActorError::storage(range.error()));
        BlobList out;
        uint64_t index = 0;
        for (auto& item : *range) {
            if (!item) {
                out.push_back(std::unexpected(item.error()));
            } else if (auto kept = filter(index, item->key_bytes(), item->value_bytes())) {
                out.push_back(std::move(*kept));
            }
            ++index;
        }
        return out;
    }

    template <TableSet T>
    ActorResult<TagList> list_tags(const T& tables, const std::optional<Tag>& from, const std::optional<Tag>& to) {
        TagList out;
        if (from && to && *from >= *to) return out;
        auto range = tables.tags.range(from ? tulm::Bound<Tag>::included(*from) : tulm::Bound<Tag>::unbounded(),
                                       to ? tulm::Bound<Tag>::excluded(*to) : tulm::Bound<Tag>::unbounded());
        if (!range) return std::unexpected(ActorError::storage(range.error()));
        for (auto& item : *range) {
            if (!item) {
                out.push_back(std::unexpected(item.error()));
                continue;
            }
            auto value = item->value();
            if (!value) {
                out.push_back(std::unexpected(value.error()));
                continue;
            }
            Tag tag{{item->key_bytes().begin(), item->key_bytes().end()}};
            out.push_back(std::pair{std::move(tag), *value});
        }
        return out;
    }

    // Every row of the four tables on standard output. A failure stops it;
    // a standard output that cannot be written is ignored.
    template <TableSet T>
    ActorResult<void> dump(const T& tables) {
        auto line = [](const std::string& s) { (void)std::fwrite(s.data(), 1, s.size(), stdout); };
        auto hash_of = [](tulm::Bytes key) -> std::string {
            if (key.size() != 32) return fmt::format("<damaged key of {} bytes>", key.size());
            return Hash::from_bytes(std::span<const uint8_t, 32>(key.data(), 32)).to_hex();
        };
        {
            auto range = tables.blobs.iter();
            if (!range) return std::unexpected(ActorError::storage(range.error()));
            for (auto& item : *range) {
                if (!item) return std::unexpected(ActorError::storage(item.error()));
                auto state = EntryState::deserialize(item->value_bytes());
                line(fmt::format("blobs: {} -> {}\n", hash_of(item->key_bytes()),
                                 state ? state->debug_string() : "<damaged entry state>"));
            }
        }
        {
            auto range = tables.tags.iter();
            if (!range) return std::unexpected(ActorError::storage(range.error()));
            for (auto& item : *range) {
                if (!item) return std::unexpected(ActorError::storage(item.error()));
                Tag tag{{item->key_bytes().begin(), item->key_bytes().end()}};
                auto value = HashAndFormat::from_bytes(item->value_bytes());
                line(fmt::format("tags: {} -> {}\n", tag.to_string(),
                                 value ? value->debug_string() : "<damaged hash and format>"));
            }
        }
        for (auto [name, table] : {std::pair{"inline_data", &tables.inline_data},
                                   std::pair{"inline_outboard", &tables.inline_outboard}}) {
            auto range = table->iter();
            if (!range) return std::unexpected(ActorError::storage(range.error()));
            for (auto& item : *range) {
                if (!item) return std::unexpected(ActorError::storage(item.error()));
                line(fmt::format("{}: {} -> {}\n", name, hash_of(item->key_bytes()), item->value_bytes().size()));
            }
        }
        (void)std::fflush(stdout);
        return {};
    }

    // ---------------------------------------------------- read-write handler

    // The stored state of a hash (absent: Partial without a size) merged
    // with `incoming` and written back.
    ActorResult<void> merge_state(Tables& t, const Hash& hash, EntryState incoming) {
        auto stored = entry_state(t, hash);
        if (!stored) return std::unexpected(stored.error());
        const bool files_possible = stored->has_value() || owns_files(incoming) || handle_may_have_files(hash);
        auto merged = EntryState::union_(stored->value_or(EntryState::partial()), std::move(incoming));
        if (!merged) return std::unexpected(merged.error());
        if (auto r = t.blobs.insert(hash, *merged); !r) return std::unexpected(ActorError::storage(r.error()));
        // A hash without a row whose new state is all inline has nothing
        // to drop (and deleting files that cannot exist is a third of a
        // small import's system calls).
        if (merged->is_complete() && files_possible) return drop_unused_parts(t, hash, merged->as_complete());
        return {};
    }

    static bool owns_files(const EntryState& state) {
        if (!state.is_complete()) return true;
        const auto& c = state.as_complete();
        return c.data_location.kind == DataLocation::Kind::Owned || c.outboard_location == OutboardLocation::Owned;
    }

    // Whether a handle of `hash` may have written partial files: a live one
    // that is not held in memory, or one detached by a deletion.
    bool handle_may_have_files(const Hash& hash) {
        if (auto it = detached.find(hash); it != detached.end() && !it->second.expired()) return true;
        auto live = live_handle(hash);
        return live && !live->is_in_memory();
    }

    // What the merged state does not point at goes: inline rows it does not
    // use now, owned files after the commit (a partial entry's files, or
    // parts the losing side had written).
    ActorResult<void> drop_unused_parts(Tables& t, const Hash& hash, const EntryState::Complete& c) {
        if (c.data_location.kind != DataLocation::Kind::Inline) {
            if (auto r = t.inline_data.remove(hash); !r) return std::unexpected(ActorError::storage(r.error()));
        }
        if (c.data_location.kind != DataLocation::Kind::Owned) t.delete_after_commit.insert(hash, OwnedFileKind::Data);
        if (c.outboard_location != OutboardLocation::Inline) {
            if (auto r = t.inline_outboard.remove(hash); !r) return std::unexpected(ActorError::storage(r.error()));
        }
        if (c.outboard_location != OutboardLocation::Owned) {
            t.delete_after_commit.insert(hash, OwnedFileKind::Outboard);
        }
        t.delete_after_commit.insert(hash, OwnedFileKind::Sizes);
        return {};
    }

    // A partial entry still being received for a hash that has just become
    // complete by other means: it is no longer handed out, and its own
    // completion will be ignored.
    void retire_partial_handle(const Hash& hash) { detach_live(hash, true); }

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

    Handled handle_readwrite(Tables& t, ActorMessage message) {
        return std::visit(
            [&](auto&& m) -> Handled {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, msg::SetFullEntryState>) {
                    return answer(m.tx, set_full_entry_state(t, m.hash, std::move(m.entry)));
                } else if constexpr (std::is_same_v<M, msg::OnMemSizeExceeded>) {
                    auto r = on_mem_size_exceeded(t, m.hash);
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
                    auto r = t.tags.insert(m.tag, m.value);
                    return answer(m.tx, r ? ActorResult<std::monostate>(std::monostate{})
                                          : std::unexpected(ActorError::storage(r.error())));
                } else if constexpr (std::is_same_v<M, msg::DeleteTags>) {
                    return answer(m.tx, delete_tags(t, m.from, m.to));
                } else if constexpr (std::is_same_v<M, msg::CreateTag>) {
                    return answer(m.tx, create_tag(t, m.hash));
                } else if constexpr (std::is_same_v<M, msg::RenameTag>) {
                    return answer(m.tx, rename_tag(t, m.from, m.to));
                } else if constexpr (std::is_same_v<M, msg::Delete>) {
                    return answer(m.tx, delete_blobs(t, m.hashes, true));
                } else if constexpr (std::is_same_v<M, msg::GcDelete>) {
                    auto r = delete_blobs(t, m.hashes, false);
                    protected_hashes.clear();
                    gc_pass_open = false;
                    return answer(m.tx, std::move(r));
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

    ActorResult<std::monostate> set_full_entry_state(Tables& t, const Hash& hash, std::optional<EntryData> entry) {
        fs::FileSystem& files = *options.fs;
        for (auto kind : {OwnedFileKind::Outboard, OwnedFileKind::Data, OwnedFileKind::Sizes}) {
            (void)files.remove_file(owned_path(options.path, hash, kind));
        }
        if (auto r = t.inline_data.remove(hash); !r) return std::unexpected(ActorError::storage(r.error()));
        if (auto r = t.inline_outboard.remove(hash); !r) return std::unexpected(ActorError::storage(r.error()));
        if (!entry) {
            if (auto r = t.blobs.remove(hash); !r) return std::unexpected(ActorError::storage(r.error()));
            return std::monostate{};
        }
        auto write = [&](const std::filesystem::path& p, const std::vector<uint8_t>& bytes) -> ActorResult<void> {
            auto f = overwrite_and_sync(files, p, bytes);
            if (!f) return std::unexpected(ActorError::io(f.error()));
            t.dirs_to_sync.insert(options.path.data_path);
            return {};
        };
        EntryState state = EntryState::partial();
        if (entry->complete) {
            DataLocation data;
            if (entry->data.size() <= options.inline_options.max_data_inlined) {
                if (auto r = t.inline_data.insert(hash, entry->data); !r) {
                    return std::unexpected(ActorError::storage(r.error()));
                }
            } else {
                if (auto r = write(options.path.owned_data_path(hash), entry->data); !r) {
                    return std::unexpected(r.error());
                }
                data = DataLocation::owned(entry->data.size());
            }
            OutboardLocation outboard = OutboardLocation::NotNeeded;
            if (entry->outboard.empty()) {
            } else if (entry->outboard.size() <= options.inline_options.max_outboard_inlined) {
                if (auto r = t.inline_outboard.insert(hash, entry->outboard); !r) {
                    return std::unexpected(ActorError::storage(r.error()));
                }
                outboard = OutboardLocation::Inline;
            } else {
                if (auto r = write(options.path.owned_outboard_path(hash), entry->outboard); !r) {
                    return std::unexpected(r.error());
                }
                outboard = OutboardLocation::Owned;
            }
            state = EntryState::complete(std::move(data), outboard);
        } else {
            for (auto [kind, bytes] : {std::pair{OwnedFileKind::Data, &entry->data},
                                       std::pair{OwnedFileKind::Outboard, &entry->outboard},
                                       std::pair{OwnedFileKind::Sizes, &entry->sizes}}) {
                if (auto r = write(owned_path(options.path, hash, kind), *bytes); !r) {
                    return std::unexpected(r.error());
                }
            }
        }
        // The files written above are the entry's now.
        for (auto kind : {OwnedFileKind::Outboard, OwnedFileKind::Data, OwnedFileKind::Sizes}) {
            t.delete_after_commit.remove(hash, kind);
        }
        if (auto r = t.blobs.insert(hash, state); !r) return std::unexpected(ActorError::storage(r.error()));
        return std::monostate{};
    }

    ActorResult<void> on_mem_size_exceeded(Tables& t, const Hash& hash) {
        // A deleted entry's handle that moved to files after the deletion
        // must not bring its row back.
        if (!live_handle(hash)) {
            auto it = detached.find(hash);
            if (it != detached.end() && !it->second.expired()) return {};
        }
        if (auto r = merge_state(t, hash, EntryState::partial()); !r) return r;
        for (auto kind : {OwnedFileKind::Data, OwnedFileKind::Outboard, OwnedFileKind::Sizes}) {
            t.delete_after_commit.remove(hash, kind);
        }
        t.dirs_to_sync.insert(options.path.data_path);
        return {};
    }

    ActorResult<void> on_complete(Tables& t, LattinFileHandle& handle) {
        const Hash hash = handle.hash();
        if (handle.is_detached()) {
            // Deleted while it was received: its files belong to no row.
            auto stored = entry_state(t, hash);
            if (!stored) return std::unexpected(stored.error());
            if (!*stored && !live_handle(hash)) {
                for (auto kind : {OwnedFileKind::Outboard, OwnedFileKind::Data, OwnedFileKind::Sizes}) {
                    t.delete_after_commit.insert(hash, kind);
                }
            }
            return {};
        }
        auto record = handle.complete(options.path, options.inline_options, t.delete_after_commit);
        if (!record) return std::unexpected(ActorError::io(record.error()));
        if (!*record) return {};
        const CompletionRecord& r = **record;
        DataLocation data = r.data ? DataLocation::inline_() : DataLocation::owned(r.data_size);
        OutboardLocation outboard = r.outboard_size == 0 ? OutboardLocation::NotNeeded
                                    : r.outboard         ? OutboardLocation::Inline
                                                         : OutboardLocation::Owned;
        if (!r.data || outboard == OutboardLocation::Owned) t.dirs_to_sync.insert(options.path.data_path);
        log::debug(TARGET, "inserting complete entry for {}, {} bytes", hash.to_hex(), r.data_size);
        if (r.data) {
            if (auto ins = t.inline_data.insert(hash, r.data->span()); !ins) {
                return std::unexpected(ActorError::storage(ins.error()));
            }
        }
        if (r.outboard) {
            if (auto ins = t.inline_outboard.insert(hash, r.outboard->span()); !ins) {
                return std::unexpected(ActorError::storage(ins.error()));
            }
        }
        return merge_state(t, hash, EntryState::complete(std::move(data), outboard));
    }

    ActorResult<std::pair<TempTag, uint64_t>> import(Tables& t, ImportCommand cmd) {
        fs::FileSystem& files = *options.fs;
        const Hash hash = cmd.content_id.hash;
        TempTag tag = temp->temp_tag(cmd.content_id);
        protect(hash);
        const bool inline_data = cmd.data_size <= options.inline_options.max_data_inlined;
        DataLocation data;
        std::optional<std::vector<uint8_t>> inline_bytes;
        switch (cmd.source.kind) {
            case ImportSource::Kind::External: {
                const auto& path = cmd.source.path;
                if (!is_utf8_path(path)) {
                    return std::unexpected(ActorError::io(IoError{IoKind::InvalidInput, "path is not valid UTF-8"}));
                }
                log::debug(TARGET, "stored external reference {}", path.string());
                if (inline_data) {
                    auto bytes = read_whole_file(files, path);
                    if (!bytes) return std::unexpected(ActorError::io(bytes.error()));
                    inline_bytes = std::move(*bytes);
                } else {
                    data = DataLocation::external({path}, cmd.data_size);
                }
                break;
            }
            case ImportSource::Kind::TempFile: {
                const auto& path = cmd.source.path;
                if (inline_data) {
                    auto bytes = read_whole_file(files, path);
                    if (!bytes) return std::unexpected(ActorError::io(bytes.error()));
                    if (auto ec = files.remove_file(path)) return std::unexpected(io_error(ec, "remove", path));
                    inline_bytes = std::move(*bytes);
                } else {
                    const auto owned = options.path.owned_data_path(hash);
                    if (auto ec = files.rename(path, owned)) return std::unexpected(io_error(ec, "rename", path));
                    t.dirs_to_sync.insert(options.path.data_path);
                    data = DataLocation::owned(cmd.data_size);
                }
                break;
            }
            case ImportSource::Kind::Memory: {
                if (inline_data) {
                    inline_bytes = std::move(cmd.source.bytes);
                } else {
                    auto f = overwrite_and_sync(files, options.path.owned_data_path(hash), cmd.source.bytes);
                    if (!f) return std::unexpected(ActorError::io(f.error()));
                    t.dirs_to_sync.insert(options.path.data_path);
                    data = DataLocation::owned(cmd.data_size);
                }
                break;
            }
        }
        OutboardLocation outboard = OutboardLocation::NotNeeded;
        if (cmd.outboard) {
            if (cmd.outboard->size() <= options.inline_options.max_outboard_inlined) {
                outboard = OutboardLocation::Inline;
            } else {
                auto f = overwrite_and_sync(files, options.path.owned_outboard_path(hash), *cmd.outboard);
                if (!f) return std::unexpected(ActorError::io(f.error()));
                t.dirs_to_sync.insert(options.path.data_path);
                outboard = OutboardLocation::Owned;
            }
        }
        if (inline_bytes) {
            if (auto r = t.inline_data.insert(hash, *inline_bytes); !r) {
                return std::unexpected(ActorError::storage(r.error()));
            }
        }
        if (outboard == OutboardLocation::Inline) {
            if (auto r = t.inline_outboard.insert(hash, *cmd.outboard); !r) {
                return std::unexpected(ActorError::storage(r.error()));
            }
        }
        if (data.kind == DataLocation::Kind::Owned) t.delete_after_commit.remove(hash, OwnedFileKind::Data);
        if (outboard == OutboardLocation::Owned) t.delete_after_commit.remove(hash, OwnedFileKind::Outboard);
        if (auto r = merge_state(t, hash, EntryState::complete(std::move(data), outboard)); !r) {
            return std::unexpected(r.error());
        }
        retire_partial_handle(hash);
        return std::pair{std::move(tag), cmd.data_size};
    }

    // A file next to `target` that holds the bytes until they are all there;
    // then it takes the target's name, unless something else already has.
    static std::filesystem::path staging_name(const std::filesystem::path& target) {
        auto tmp = target;
        tmp += fmt::format(".{}.part", PathOptions{{}, {}}.temp_file_name().stem().string().substr(0, 16));
        return tmp;
    }

    static ActorResult<void> publish(fs::FileSystem& files, const std::filesystem::path& staged,
                                     const std::filesystem::path& target) {
        if (auto ec = files.rename_noreplace(staged, target)) {
            (void)files.remove_file(staged);
            return std::unexpected(io_error(ec, "create", target));
        }
        (void)files.sync_dir(target.parent_path());
        return {};
    }

    // Copies `source` to `target` through a staging name; never replaces a
    // file at `target`.
    static ActorResult<fs::CopyKind> copy_out(fs::FileSystem& files, const std::filesystem::path& source,
                                              const std::filesystem::path& target) {
        const auto staged = staging_name(target);
        auto kind = files.copy_file(source, staged);
        if (!kind) return std::unexpected(io_error(kind.error(), "copy to", target));
        if (auto r = publish(files, staged, target); !r) return std::unexpected(r.error());
        return *kind;
    }

    static ActorResult<void> export_by_copy(fs::FileSystem& files, ExportCommand& cmd,
                                            const std::filesystem::path& source, uint64_t size) {
        if (auto r = cmd.progress(0); !r) return std::unexpected(ActorError::io(r.error()));
        if (auto r = copy_out(files, source, cmd.target); !r) return std::unexpected(r.error());
        if (auto r = cmd.progress(size); !r) return std::unexpected(ActorError::io(r.error()));
        return {};
    }

    // Runs the copy off the actor thread when a runtime is at hand; the job
    // answers itself.
    void start_export_copy(msg::Export m, std::filesystem::path source, uint64_t size) {
        auto job = [files = options.fs, cmd = std::move(m.cmd), tx = std::move(m.tx), source = std::move(source),
                    size]() mutable {
            auto r = export_by_copy(*files, cmd, source, size);
            { TempTag release = std::move(cmd.temp_tag); }
            (void)tx.send(r ? ActorResult<std::monostate>(std::monostate{}) : std::unexpected(r.error()));
        };
        if (runtime) {
            (void)runtime->spawn_blocking(std::move(job));
        } else {
            job();
        }
    }

    Handled export_blob(Tables& t, msg::Export m) {
        auto fail = [&](ActorError e) -> Handled {
            { TempTag release = std::move(m.cmd.temp_tag); }
            return answer(m.tx, ActorResult<std::monostate>(std::unexpected(std::move(e))));
        };
        const Hash hash = m.cmd.temp_tag.hash();
        const auto& target = m.cmd.target;
        if (!target.is_absolute()) {
            return fail(ActorError::io(IoError{IoKind::InvalidInput, "target path must be absolute"}));
        }
        auto stored = entry_state(t, hash);
        if (!stored) return fail(stored.error());
        if (!*stored) return fail(ActorError::inconsistent("entry not found"));
        if (!(*stored)->is_complete()) return fail(ActorError::io(IoError{IoKind::Unsupported, "partial entry"}));
        const auto c = (*stored)->as_complete();
        fs::FileSystem& files = *options.fs;
        switch (c.data_location.kind) {
            case DataLocation::Kind::Inline: {
                auto row = from_storage(t.inline_data.get(hash));
                if (!row) return fail(row.error());
                if (!*row) return fail(ActorError::inconsistent("inline data not found"));
                auto bytes = from_storage((*row)->value());
                if (!bytes) return fail(bytes.error());
                const auto staged = staging_name(target);
                auto f = files.open(staged, fs::OpenMode::CreateNew);
                if (!f) return fail(io_error(f.error(), "create", staged));
                auto w = write_all_at(**f, 0, *bytes);
                std::error_code ec = w ? (*f)->sync() : std::error_code{};
                f->reset();
                if (!w || ec) {
                    (void)files.remove_file(staged);
                    return fail(w ? io_error(ec, "sync", staged) : ActorError::io(w.error()));
                }
                if (auto r = publish(files, staged, target); !r) return fail(r.error());
                { TempTag release = std::move(m.cmd.temp_tag); }
                return answer(m.tx, ActorResult<std::monostate>(std::monostate{}));
            }
            case DataLocation::Kind::Owned: {
                const auto owned = options.path.owned_data_path(hash);
                if (m.cmd.mode == ExportMode::Copy) {
                    start_export_copy(std::move(m), owned, c.data_location.size);
                    return Done{};
                }
                if (!is_utf8_path(target)) {
                    return fail(ActorError::io(IoError{IoKind::InvalidInput, "path is not valid UTF-8"}));
                }
                // The owned file gets a second name; the store's name goes
                // only after the commit that points the entry at the target.
                std::error_code ec = files.hard_link(owned, target);
                if (ec == std::errc::cross_device_link || ec == std::errc::operation_not_permitted ||
                    ec == std::errc::operation_not_supported) {
                    auto copied = copy_out(files, owned, target);
                    if (!copied) return fail(copied.error());
                } else if (ec) {
                    return fail(io_error(ec, "link", target));
                }
                t.dirs_to_sync.insert(target.parent_path());
                t.delete_after_commit.insert(hash, OwnedFileKind::Data);
                auto state = EntryState::complete(DataLocation::external({target}, c.data_location.size),
                                                  c.outboard_location);
                if (auto r = t.blobs.insert(hash, state); !r) return fail(ActorError::storage(r.error()));
                // A live handle reads the same bytes through its open file.
                { TempTag release = std::move(m.cmd.temp_tag); }
                return answer(m.tx, ActorResult<std::monostate>(std::monostate{}));
            }
            case DataLocation::Kind::External: {
                if (c.data_location.paths.empty()) return fail(ActorError::inconsistent("external path missing"));
                const auto& first = c.data_location.paths.front();
                if (first.lexically_normal() == target.lexically_normal()) {
                    { TempTag release = std::move(m.cmd.temp_tag); }
                    return answer(m.tx, ActorResult<std::monostate>(std::monostate{}));
                }
                start_export_copy(std::move(m), first, c.data_location.size);
                return Done{};
            }
        }
        return fail(ActorError::inconsistent("unknown data location"));
    }

    ActorResult<std::monostate> delete_tags(Tables& t, const std::optional<Tag>& from, const std::optional<Tag>& to) {
        if (from && to && *from >= *to) return std::monostate{};
        auto drain = t.tags.drain(from ? tulm::Bound<Tag>::included(*from) : tulm::Bound<Tag>::unbounded(),
                                  to ? tulm::Bound<Tag>::excluded(*to) : tulm::Bound<Tag>::unbounded());
        if (!drain) return std::unexpected(ActorError::storage(drain.error()));
        for (;;) {
            auto next = drain->next();
            if (!next) return std::unexpected(ActorError::storage(next.error()));
            if (!*next) break;
        }
        return std::monostate{};
    }

    ActorResult<Tag> create_tag(Tables& t, const HashAndFormat& value) {
        Tag tag = auto_tag(std::chrono::system_clock::now(), [&](const Tag& candidate) {
            auto row = t.tags.get(candidate);
            return row && row->has_value();
        });
        if (auto r = t.tags.insert(tag, value); !r) return std::unexpected(ActorError::storage(r.error()));
        return tag;
    }

    ActorResult<std::monostate> rename_tag(Tables& t, const Tag& from, const Tag& to) {
        auto removed = t.tags.remove(from);
        if (!removed) return std::unexpected(ActorError::storage(removed.error()));
        if (!*removed) return std::unexpected(ActorError::io(IoError{IoKind::NotFound, "tag not found"}));
        auto value = (*removed)->value();
        if (!value) return std::unexpected(ActorError::storage(value.error()));
        if (auto r = t.tags.insert(to, *value); !r) return std::unexpected(ActorError::storage(r.error()));
        return std::monostate{};
    }

    ActorResult<std::monostate> delete_blobs(Tables& t, const std::vector<Hash>& hashes, bool force) {
        for (const Hash& hash : hashes) {
            if (temp->contains(hash)) continue;
            if (!force && protected_hashes.contains(hash)) {
                log::debug(TARGET, "protected hash, continuing {}", hash.to_hex().substr(0, 8));
                continue;
            }
            log::debug(TARGET, "deleting {}", hash.to_hex().substr(0, 8));
            detach_live(hash, false);
            auto removed = t.blobs.remove(hash);
            if (!removed) return std::unexpected(ActorError::storage(removed.error()));
            if (!*removed) continue;
            auto state = (*removed)->value();
            if (!state) return std::unexpected(ActorError::storage(state.error()));
            if (!state->is_complete()) {
                for (auto kind : {OwnedFileKind::Data, OwnedFileKind::Outboard, OwnedFileKind::Sizes}) {
                    t.delete_after_commit.insert(hash, kind);
                }
                continue;
            }
            const auto& c = state->as_complete();
            if (c.data_location.kind == DataLocation::Kind::Inline) {
                if (auto r = t.inline_data.remove(hash); !r) return std::unexpected(ActorError::storage(r.error()));
            } else if (c.data_location.kind == DataLocation::Kind::Owned) {
                t.delete_after_commit.insert(hash, OwnedFileKind::Data);
            }
            if (c.outboard_location == OutboardLocation::Inline) {
                if (auto r = t.inline_outboard.remove(hash); !r) {
                    return std::unexpected(ActorError::storage(r.error()));
                }
            } else if (c.outboard_location == OutboardLocation::Owned) {
                t.delete_after_commit.insert(hash, OwnedFileKind::Outboard);
            }
        }
        return std::monostate{};
    }

    // ------------------------------------------------------ top-level handler

    ActorResult<void> handle_toplevel(ActorMessage message) {
        return std::visit(
            [&](auto&& m) -> ActorResult<void> {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, msg::UpdateInlineOptions>) {
                    options.inline_options = m.inline_options;
                    if (m.reapply) {
                        shared->handles.begin_change_all();
                        if (auto r = reapply_inline_options(); !r) return r;
                        publish_commit();
                    }
                    ack(m.tx);
                    return {};
                } else if constexpr (std::is_same_v<M, msg::Sync>) {
                    ack(m.tx);
                    return {};
                } else if constexpr (std::is_same_v<M, msg::Fsck>) {
                    std::deque<ConsistencyProgress> reports;  // grows without moving what it holds
                    if (m.repair) shared->handles.begin_change_all();
                    auto r = consistency_check(m.repair, reports);
                    publish_commit();  // committed, or nothing changed
                    ActorResult<std::monostate> result = r ? ActorResult<std::monostate>(std::monostate{})
                                                           : ActorResult<std::monostate>(std::unexpected(r.error()));
                    // Delivered off the actor thread, then answered; a
                    // listener that went away ends the delivery.
                    auto job = [reports = std::move(reports), progress = std::move(m.progress), tx = std::move(m.tx),
                                result = std::move(result)]() mutable {
                        for (auto& report : reports) {
                            if (!progress.blocking_send(std::move(report))) break;
                        }
                        (void)tx.send(std::move(result));
                    };
                    if (runtime) {
                        (void)runtime->spawn_blocking(std::move(job));
                    } else {
                        std::thread(std::move(job)).detach();
                    }
                    return {};
                } else {
                    return std::unexpected(ActorError::inconsistent(
                        fmt::format("unexpected message for handle_toplevel: {}", debug_string(ActorMessage(std::move(m))))));
                }
            },
            std::move(message));
    }

    // Moves every complete entry between inline rows and owned files as the
    // current thresholds say, in one transaction.
    ActorResult<void> reapply_inline_options() {
        auto txn = db->begin_write();
        if (!txn) return std::unexpected(ActorError::transaction(txn.error()));
        DeleteSet deletes;
        std::set<std::filesystem::path> dirs;
        {
            auto opened = Tables::new_(*txn, deletes, dirs);
            if (!opened) return std::unexpected(ActorError::table(opened.error()));
            Tables& t = *opened;
            auto hashes = collect_blob_hashes(t);
            if (!hashes) return std::unexpected(ActorError::storage(hashes.error()));
            fs::FileSystem& files = *options.fs;
            const auto& limits = options.inline_options;
            for (const Hash& hash : *hashes) {
                auto state = entry_state(t, hash);
                if (!state) return std::unexpected(state.error());
                if (!*state) return std::unexpected(ActorError::inconsistent("hash not found"));
                if (!(*state)->is_complete()) continue;
                auto c = (*state)->as_complete();
                const auto before = c;
                uint64_t size = c.data_location.size;
                if (c.data_location.kind == DataLocation::Kind::Owned && size <= limits.max_data_inlined) {
                    auto bytes = read_whole_file(files, options.path.owned_data_path(hash));
                    if (!bytes) return std::unexpected(ActorError::io(bytes.error()));
                    if (auto r = t.inline_data.insert(hash, *bytes); !r) {
                        return std::unexpected(ActorError::storage(r.error()));
                    }
                    deletes.insert(hash, OwnedFileKind::Data);
                    c.data_location = DataLocation::inline_();
                } else if (c.data_location.kind == DataLocation::Kind::Inline) {
                    auto row = from_storage(t.inline_data.get(hash));
                    if (!row) return std::unexpected(row.error());
                    if (!*row) return std::unexpected(ActorError::inconsistent("inline data missing"));
                    auto bytes = from_storage((*row)->value());
                    if (!bytes) return std::unexpected(bytes.error());
                    size = bytes->size();
                    if (size > limits.max_data_inlined) {
                        auto f = overwrite_and_sync(files, options.path.owned_data_path(hash), *bytes);
                        if (!f) return std::unexpected(ActorError::io(f.error()));
                        dirs.insert(options.path.data_path);
                        if (auto r = t.inline_data.remove(hash); !r) {
                            return std::unexpected(ActorError::storage(r.error()));
                        }
                        deletes.remove(hash, OwnedFileKind::Data);
                        c.data_location = DataLocation::owned(size);
                    }
                }
                const uint64_t ob_size = lattin::LattinTree(size, kStoreBlockSize).outboard_size();
                if (c.outboard_location == OutboardLocation::Owned && ob_size <= limits.max_outboard_inlined) {
                    auto bytes = read_whole_file(files, options.path.owned_outboard_path(hash));
                    if (!bytes) return std::unexpected(ActorError::io(bytes.error()));
                    if (auto r = t.inline_outboard.insert(hash, *bytes); !r) {
                        return std::unexpected(ActorError::storage(r.error()));
                    }
                    deletes.insert(hash, OwnedFileKind::Outboard);
                    c.outboard_location = OutboardLocation::Inline;
                } else if (c.outboard_location == OutboardLocation::Inline && ob_size > limits.max_outboard_inlined) {
                    auto row = from_storage(t.inline_outboard.get(hash));
                    if (!row) return std::unexpected(row.error());
                    if (!*row) return std::unexpected(ActorError::inconsistent("inline outboard missing"));
                    auto bytes = from_storage((*row)->value());
                    if (!bytes) return std::unexpected(bytes.error());
                    auto f = overwrite_and_sync(files, options.path.owned_outboard_path(hash), *bytes);
                    if (!f) return std::unexpected(ActorError::io(f.error()));
                    dirs.insert(options.path.data_path);
                    if (auto r = t.inline_outboard.remove(hash); !r) {
                        return std::unexpected(ActorError::storage(r.error()));
                    }
                    deletes.remove(hash, OwnedFileKind::Outboard);
                    c.outboard_location = OutboardLocation::Owned;
                }
                if (!(c == before)) {
                    if (auto r = t.blobs.insert(hash, EntryState{c}); !r) {
                        return std::unexpected(ActorError::storage(r.error()));
                    }
                }
            }
        }
        for (const auto& dir : dirs) {
            if (auto ec = options.fs->sync_dir(dir)) {
                return std::unexpected(ActorError::io(IoError::from_code(ec, fmt::format("sync {}", dir.string()))));
            }
        }
        if (auto r = txn->commit(); !r) return std::unexpected(ActorError::commit(r.error()));
        deletes.apply_and_clear(options.path, *options.fs);
        return {};
    }

    // Compares the tables with the inline rows and the data folder; reports
    // every finding and, with `repair`, removes broken entries and what no
    // entry needs. Reads no blob contents.
    ActorResult<void> consistency_check(bool repair, std::deque<ConsistencyProgress>& held) {
        // The reports are collected here and delivered by the caller off the
        // actor thread: a listener that needs the store to take them (a full
        // channel read by a task that calls the store) must not hold the
        // store up.
        auto report = [&](CheckLevel level, std::string message, std::optional<Hash> entry = std::nullopt) {
            held.push_back(ConsistencyProgress{std::move(message), entry, level});
        };
        std::set<Hash> known, invalid, orphan_inline_data, orphan_inline_outboard;
        auto entry_error = [&](const Hash& h, std::string message) {
            invalid.insert(h);
            report(CheckLevel::Error, std::move(message), h);
        };
        auto txn = db->begin_write();
        if (!txn) return std::unexpected(ActorError::transaction(txn.error()));
        DeleteSet deletes;
        std::set<std::filesystem::path> dirs;
        {
            {
                auto opened = Tables::new_(*txn, deletes, dirs);
                if (!opened) return std::unexpected(ActorError::table(opened.error()));
                Tables& t = *opened;
                fs::FileSystem& files = *options.fs;
                auto key_hash = [](tulm::Bytes key) -> std::optional<Hash> {
                    if (key.size() != 32) return std::nullopt;
                    return Hash::from_bytes(std::span<const uint8_t, 32>(key.data(), 32));
                };
                // 1. Dump.
                report(CheckLevel::Trace, "dumping blobs");
                if (auto range = t.blobs.iter(); !range) {
                    report(CheckLevel::Error, fmt::format("failed to iterate blobs: {}", range.error().to_string()));
                } else {
                    for (auto& item : *range) {
                        auto state = item ? EntryState::deserialize(item->value_bytes())
                                          : Decoded<EntryState>(std::unexpected(CodecError{"unreadable row"}));
                        if (!item || !state || !key_hash(item->key_bytes())) {
                            report(CheckLevel::Error,
                                   fmt::format("failed to access blob item: {}",
                                               item ? std::string("damaged row") : item.error().to_string()));
                            continue;
                        }
                        report(CheckLevel::Trace, fmt::format("blob {} -> {}", key_hash(item->key_bytes())->to_hex(),
                                                              state->debug_string()));
                    }
                }
                for (auto [name, table] : {std::pair{"inline_data", &t.inline_data},
                                           std::pair{"inline_outboard", &t.inline_outboard}}) {
                    report(CheckLevel::Trace, fmt::format("dumping {}", name));
                    auto range = table->iter();
                    if (!range) {
                        report(CheckLevel::Error, fmt::format("failed to iterate {}: {}", name, range.error().to_string()));
                        continue;
                    }
                    for (auto& item : *range) {
                        if (!item) {
                            report(CheckLevel::Error,
                                   fmt::format("failed to access {} item: {}",
                                               std::string_view(name) == "inline_data" ? "inline data" : "inline outboard",
                                               item.error().to_string()));
                            continue;
                        }
                        report(CheckLevel::Trace, fmt::format("{} {} -> {}", name, tulm_hex(item->key_bytes()),
                                                              item->value_bytes().size()));
                    }
                }
                report(CheckLevel::Trace, "dumping tags");
                if (auto range = t.tags.iter(); !range) {
                    report(CheckLevel::Error, fmt::format("failed to iterate tags: {}", range.error().to_string()));
                } else {
                    for (auto& item : *range) {
                        auto value = item ? HashAndFormat::from_bytes(item->value_bytes()) : std::nullopt;
                        if (!item || !value) {
                            report(CheckLevel::Error, fmt::format("failed to access tag item: {}",
                                                                  item ? std::string("damaged row") : item.error().to_string()));
                            continue;
                        }
                        Tag tag{{item->key_bytes().begin(), item->key_bytes().end()}};
                        report(CheckLevel::Trace, fmt::format("tags {} -> {}", tag.to_string(), value->debug_string()));
                    }
                }
                // 2. Validation.
                report(CheckLevel::Info, "validating blobs");
                if (auto range = t.blobs.iter(); !range) {
                    report(CheckLevel::Error, fmt::format("failed to iterate blobs: {}", range.error().to_string()));
                } else {
                    for (auto& item : *range) {
                        auto hash = item ? key_hash(item->key_bytes()) : std::nullopt;
                        if (!hash) {
                            report(CheckLevel::Error, "failed to access blob item");
                            continue;
                        }
                        known.insert(*hash);
                        report(CheckLevel::Info, "validating blob", *hash);
                        auto state = EntryState::deserialize(item->value_bytes());
                        if (!state) {
                            entry_error(*hash, "entry state can not be decoded");
                            continue;
                        }
                        check_entry(t, files, *hash, *state, entry_error);
                    }
                }
                // 3. Broken entries leave the table.
                if (repair) {
                    report(CheckLevel::Info, "repairing - removing invalid entries found so far");
                    for (const Hash& h : invalid) {
                        if (auto r = t.blobs.remove(h); !r) return std::unexpected(ActorError::storage(r.error()));
                    }
                }
                // 4, 5. Orphaned inline rows.
                for (auto [what, table, orphans] :
                     {std::tuple{"inline data", &t.inline_data, &orphan_inline_data},
                      std::tuple{"inline outboard", &t.inline_outboard, &orphan_inline_outboard}}) {
                    report(CheckLevel::Info, std::string_view(what) == "inline data"
                                                 ? "checking for orphaned inline data"
                                                 : "checking for orphaned inline outboard data");
                    auto range = table->iter();
                    if (!range) {
                        report(CheckLevel::Error, fmt::format("failed to iterate {}: {}",
                                                              std::string_view(what) == "inline data" ? "inline_data"
                                                                                                      : "inline_outboard",
                                                              range.error().to_string()));
                        continue;
                    }
                    for (auto& item : *range) {
                        auto hash = item ? key_hash(item->key_bytes()) : std::nullopt;
                        if (!hash) {
                            report(CheckLevel::Error, fmt::format("failed to access {} item", what));
                            continue;
                        }
                        if (!known.contains(*hash)) {
                            orphans->insert(*hash);
                            entry_error(*hash, fmt::format("orphaned {}", what));
                        }
                    }
                }
                // 6. Files of the data folder.
                report(CheckLevel::Info, "checking for unexpected or orphaned files");
                auto listing = files.list_dir(options.path.data_path);
                if (!listing) {
                    return std::unexpected(ActorError::io(IoError::from_code(listing.error(), "list data folder")));
                }
                for (const auto& e : *listing) {
                    const auto path = options.path.data_path / e.name;
                    if (e.type != fs::FileType::Regular) {
                        report(CheckLevel::Warn, fmt::format("unexpected entry in data directory: {}", path.string()));
                        continue;
                    }
                    const auto dot = e.name.rfind('.');
                    const std::string ext = dot == std::string::npos ? "" : e.name.substr(dot + 1);
                    const std::string stem = dot == std::string::npos ? e.name : e.name.substr(0, dot);
                    std::optional<OwnedFileKind> kind;
                    if (ext == "data") kind = OwnedFileKind::Data;
                    if (ext == "olattin4") kind = OwnedFileKind::Outboard;
                    if (ext == "sizes4") kind = OwnedFileKind::Sizes;
                    if (!kind) {
                        report(CheckLevel::Warn, fmt::format("unexpected file in data directory: {}", path.string()));
                        continue;
                    }
                    auto hash = parse_hex_hash(stem);
                    const char* noun = *kind == OwnedFileKind::Data       ? "data"
                                       : *kind == OwnedFileKind::Outboard ? "outboard"
                                                                          : "sizes";
                    if (!hash) {
                        report(CheckLevel::Warn, fmt::format("unexpected {} file in data directory: {}", noun, path.string()));
                        continue;
                    }
                    if (known.contains(*hash)) continue;
                    // A received blob moves to its files on the writer's
                    // thread before its row arrives here, and a deleted one
                    // may still be written: files of a handle that may have
                    // written them are that handle's, not orphans.
                    if (handle_may_have_files(*hash)) {
                        report(CheckLevel::Info, fmt::format("{} file of an entry being written", noun), *hash);
                        continue;
                    }
                    deletes.insert(*hash, *kind);
                    report(CheckLevel::Warn, fmt::format("orphaned {} file", noun), *hash);
                }
                // 7. Orphans go.
                if (repair) {
                    report(CheckLevel::Info, "repairing - removing orphaned files and inline data");
                    for (const Hash& h : orphan_inline_data) {
                        report(CheckLevel::Info, "deleting orphaned inline data", h);
                        if (auto r = t.inline_data.remove(h); !r) return std::unexpected(ActorError::storage(r.error()));
                    }
                    for (const Hash& h : orphan_inline_outboard) {
                        report(CheckLevel::Info, "deleting orphaned inline outboard", h);
                        if (auto r = t.inline_outboard.remove(h); !r) {
                            return std::unexpected(ActorError::storage(r.error()));
                        }
                    }
                }
            }
            // 8. Commit (nothing changed without repair).
            if (auto r = txn->commit(); !r) return std::unexpected(ActorError::commit(r.error()));
            // 9. Orphaned files.
            if (repair) {
                report(CheckLevel::Info, "repairing - deleting orphaned files");
                for (const auto& [hash, kind] : deletes.items()) {
                    const auto path = owned_path(options.path, hash, kind);
                    report(CheckLevel::Info, fmt::format("deleting orphaned file: {}", path.string()), hash);
                    if (auto ec = options.fs->remove_file(path); ec && !fs::is_not_found(ec)) {
                        entry_error(hash, fmt::format("failed to delete orphaned file: {}", ec.message()));
                    }
                }
            }
        }
        return {};
    }

    static std::string tulm_hex(tulm::Bytes key) {
        std::string out;
        for (uint8_t b : key) out += fmt::format("{:02x}", b);
        return out;
    }

    static std::optional<Hash> parse_hex_hash(std::string_view stem) {
        if (stem.size() != 64) return std::nullopt;
        Hash h;
        for (size_t i = 0; i < 32; ++i) {
            auto nibble = [](char c) -> int {
                if (c >= '0' && c <= '9') return c - '0';
                if (c >= 'a' && c <= 'f') return c - 'a' + 10;
                if (c >= 'A' && c <= 'F') return c - 'A' + 10;
                return -1;
            };
            const int hi = nibble(stem[2 * i]), lo = nibble(stem[2 * i + 1]);
            if (hi < 0 || lo < 0) return std::nullopt;
            h.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
        }
        return h;
    }

    template <class EntryError>
    void check_entry(Tables& t, fs::FileSystem& files, const Hash& hash, const EntryState& state,
                     EntryError& entry_error) {
        auto file_size = [&](const std::filesystem::path& p) -> std::optional<uint64_t> {
            auto st = files.status(p, true);
            if (!st) return std::nullopt;
            return st->size;
        };
        if (!state.is_complete()) {
            if (!file_size(options.path.owned_data_path(hash))) entry_error(hash, "persistent partial entry has no data");
            if (!file_size(options.path.owned_outboard_path(hash))) {
                entry_error(hash, "persistent partial entry has no outboard");
            }
            return;
        }
        const auto& c = state.as_complete();
        uint64_t size = 0;
        switch (c.data_location.kind) {
            case DataLocation::Kind::Inline: {
                auto row = t.inline_data.get(hash);
                if (!row) return entry_error(hash, "inline data can not be accessed");
                if (!*row) return entry_error(hash, "inline data missing");
                size = (*row)->bytes().size();
                break;
            }
            case DataLocation::Kind::Owned: {
                const auto path = options.path.owned_data_path(hash);
                auto n = file_size(path);
                if (!n) return entry_error(hash, "owned data file does not exist");
                if (*n != c.data_location.size) {
                    return entry_error(hash, fmt::format("owned data file size mismatch: {}", path.string()));
                }
                size = *n;
                break;
            }
            case DataLocation::Kind::External: {
                for (const auto& p : c.data_location.paths) {
                    auto n = file_size(p);
                    if (!n) {
                        entry_error(hash, fmt::format("external data file does not exist: {}", p.string()));
                    } else if (*n != c.data_location.size) {
                        entry_error(hash, fmt::format("external data file size mismatch: {}", p.string()));
                    }
                }
                size = c.data_location.size;
                break;
            }
        }
        const uint64_t expected = lattin::LattinTree(size, kStoreBlockSize).outboard_size();
        switch (c.outboard_location) {
            case OutboardLocation::Inline: {
                auto row = t.inline_outboard.get(hash);
                if (!row) return entry_error(hash, "inline outboard can not be accessed");
                if (!*row) return entry_error(hash, "inline outboard missing");
                if ((*row)->bytes().size() != expected) return entry_error(hash, "inline outboard size mismatch");
                break;
            }
            case OutboardLocation::Owned: {
                auto n = file_size(options.path.owned_outboard_path(hash));
                if (!n) return entry_error(hash, "owned outboard file does not exist");
                if (*n != expected) return entry_error(hash, "owned outboard size mismatch");
                break;
            }
            case OutboardLocation::NotNeeded:
                if (expected != 0) entry_error(hash, "outboard not needed but data size is not zero");
                break;
        }
    }

    // ------------------------------------------------------------ batches

    // Ends the actor: every answer still held gets the error, later calls
    // learn it from `shared`.
    void fail(const ActorError& error) {
        close_reads();
        flush_pending(&error);
        shared->set_failure(error.to_string());
        log::error(TARGET, "tulm actor failed: {}", error.to_string());
    }

    // False when the actor must end.
    bool read_batch(ActorMessage first) {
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
        for (uint64_t n = 0; n < std::max<uint64_t>(1, options.batch.read_batch_messages); ++n) {
            if (n > 0 && Clock::now() >= deadline) break;
            auto m = take_now();
            if (!m) break;
            auto h = handle_readonly(*tables, std::move(*m));
            if (auto* back = std::get_if<ActorMessage>(&h)) {
                put_back(std::move(*back));
                break;
            }
        }
        return true;
    }

    void drop_read_snapshot() {
        read_tables.reset();
        read_txn.reset();
    }

    bool write_batch(ActorMessage first) {
        put_back(std::move(first));
        drop_read_snapshot();
        auto txn = db->begin_write();
        if (!txn) return fail(ActorError::transaction(txn.error())), false;
        DeleteSet deletes;
        std::set<std::filesystem::path> dirs;
        in_write_batch = true;
        std::optional<ActorError> fatal;
        {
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
                mark_changing(*m);
                auto h = handle_readwrite(*tables, std::move(*m));
                if (auto* back = std::get_if<ActorMessage>(&h)) {
                    put_back(std::move(*back));
                    break;
                }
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
        publish_commit();
        deletes.apply_and_clear(options.path, *options.fs);
        flush_pending(nullptr);
        return true;
    }

    void run() {
        {
            std::unique_lock lock(shared->db_mutex);
            shared->db = &*db;
        }
        serve();
        close_reads();
    }

    void serve() {
        for (;;) {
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
};

StoreActor::StoreActor(tulm::Database db, StoreOptions options, std::shared_ptr<TempCounters> temp,
                       std::shared_ptr<const LattinFileConfig> entry_config, rt::Receiver<ActorMessage> rx,
                       std::shared_ptr<ActorShared> shared, std::optional<rt::Handle> runtime)
    : state_(new State{std::move(db), std::move(options), std::move(temp), std::move(entry_config), std::move(rx),
                       std::move(shared), std::move(runtime)}) {}
StoreActor::StoreActor(StoreActor&&) noexcept = default;
StoreActor::~StoreActor() = default;

void StoreActor::run() { state_->run(); }

}  // namespace pellix::blobs
