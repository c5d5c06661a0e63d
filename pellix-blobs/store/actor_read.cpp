// g++ 12 at -O2 and above sees the one-shot replies of moved expected values as maybe
// uninitialized (a false positive inside std::unexpected, in the answers
// held until a commit).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "pellix-blobs/store/actor_state.hpp"

#include <fmt/format.h>

#include <cstdio>

#include "lattin-tree/tree.hpp"

namespace pellix::blobs {

// Answers each message that only reads tables, plus GcStart; any other message is handed back as
// an ActorMessage for handling elsewhere.
template <TableSet T>
auto StoreActor::State::handle_readonly(const T& tables, ActorMessage message) -> Handled {
    return std::visit(
        [&](auto&& m) -> Handled {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, msg::Get>) {
                // An existing live handle is replied with as is; otherwise one is opened from the
                // tables.
                if (auto live = live_handle(m.hash)) {
                    reply(m.tx, ActorResult<std::optional<LattinFileHandle>>(std::move(live)));
                    return Done{};
                }
                auto h = open_handle(tables, m.hash);
                // Only a found handle is registered; a miss replies with an empty optional and an
                // error is passed on unchanged.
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
                // The hash is protected first, so a gc pass does not delete the entry this caller
                // is about to write.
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
                // With no stored entry a new in-memory handle is made; either way the handle is
                // registered before the reply.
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
                // GcStart changes no table, so it can be answered here with either table set.
                gc_start();
                ack(m.tx);
                return Done{};
            } else {
                return ActorMessage(std::move(m));
            }
        },
        std::move(message));
}

template <TableSet T>
ActorResult<std::optional<EntryData>> StoreActor::State::full_entry_state(const T& tables, const Hash& hash) {
    auto state = entry_state(tables, hash);
    if (!state) return std::unexpected(state.error());
    // A missing row gives an empty optional, not an error.
    if (!*state) return std::optional<EntryData>();
    auto read = [&](const std::filesystem::path& p) -> ActorResult<std::vector<uint8_t>> {
        auto bytes = read_whole_file(*options.fs, p);
        if (!bytes) return std::unexpected(ActorError::io(bytes.error()));
        return std::move(*bytes);
    };
    // A partial entry is read from all three owned files; any read failure fails the whole call.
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
            // Owned and external data must match the size recorded in the entry.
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
    // The expected outboard size follows from the data length and the store block size; it is
    // checked for every location, so NotNeeded passes only when the expected size is 0.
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
ActorResult<BlobList> StoreActor::State::list_blobs(const T& tables, const EntryFilter& filter) {
    // index counts every row, including ones that failed to read, and the filter decides what each
    // row becomes; read errors are kept in the list rather than ending it.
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
ActorResult<TagList> StoreActor::State::list_tags(const T& tables, const std::optional<Tag>& from,
                                                  const std::optional<Tag>& to) {
    TagList out;
    // Same range rule as delete_tags: from included, to excluded, and empty when from is at or
    // after to.
    if (from && to && *from >= *to) return out;
    auto range = tables.tags.range(from ? tulm::Bound<Tag>::included(*from) : tulm::Bound<Tag>::unbounded(),
                                   to ? tulm::Bound<Tag>::excluded(*to) : tulm::Bound<Tag>::unbounded());
    if (!range) return std::unexpected(ActorError::storage(range.error()));
    // Row and value errors are appended and listing goes on.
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

template <TableSet T>
ActorResult<void> StoreActor::State::dump(const T& tables) {
    auto line = [](const std::string& s) { (void)std::fwrite(s.data(), 1, s.size(), stdout); };
    auto hash_of = [](tulm::Bytes key) -> std::string {
        // A key that is not 32 bytes is shown as damaged rather than parsed; damaged values also
        // print a placeholder, while a row read error ends the dump.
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
    // Inline tables print only the byte count of each value.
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

// The template is defined in this file, so both table sets are instantiated here.
template auto StoreActor::State::handle_readonly(const ReadOnlyTables&, ActorMessage) -> Handled;
template auto StoreActor::State::handle_readonly(const Tables&, ActorMessage) -> Handled;

}  // namespace pellix::blobs
