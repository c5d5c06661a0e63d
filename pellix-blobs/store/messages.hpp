// What callers send the store actor, and what it answers.
//
// Every message that expects an answer carries a one-shot reply sender in
// `tx`; the actor answers exactly once or drops it (the caller then sees its
// reply channel closed). Answers of read-write messages are sent only once
// their batch has committed, so an answer means the change is durable; when
// the commit fails they carry the commit error instead.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "pellix-blobs/store/entry.hpp"
#include "pellix-blobs/store/errors.hpp"
#include "pellix-blobs/store/options.hpp"
#include "pellix-blobs/store/progress.hpp"
#include "pellix-blobs/store/temp_tag.hpp"
#include "pellix-blobs/store/types.hpp"
#include "platform/runtime/oneshot.hpp"

namespace pellix::blobs {

template <class T>
using ActorResult = std::expected<T, ActorError>;
template <class T>
using Reply = selvras::rt::OneShotSender<ActorResult<T>>;
// Plain acknowledgements.
using Ack = selvras::rt::OneShotSender<std::monostate>;

enum class EntryStatus : uint8_t { Complete = 0, Partial = 1, NotFound = 2 };

// The full contents of one entry.
struct EntryData {
    bool complete = true;
    std::vector<uint8_t> data;
    std::vector<uint8_t> outboard;
    std::vector<uint8_t> sizes;  // partial entries only
};

// Where the bytes of an import come from.
struct ImportSource {
    enum class Kind : uint8_t { TempFile = 0, External = 1, Memory = 2 };
    Kind kind = Kind::Memory;
    std::filesystem::path path;    // TempFile, External
    std::vector<uint8_t> bytes;    // Memory

    static ImportSource temp_file(std::filesystem::path p) { return {Kind::TempFile, std::move(p), {}}; }
    static ImportSource external(std::filesystem::path p) { return {Kind::External, std::move(p), {}}; }
    static ImportSource memory(std::vector<uint8_t> b) { return {Kind::Memory, {}, std::move(b)}; }
};

struct ImportCommand {
    HashAndFormat content_id;
    ImportSource source;
    uint64_t data_size = 0;
    std::optional<std::vector<uint8_t>> outboard;  // absent when the blob needs none
};

enum class ExportMode : uint8_t { Copy = 0, TryReference = 1 };

struct ExportCommand {
    TempTag temp_tag;
    std::filesystem::path target;  // absolute
    ExportMode mode = ExportMode::Copy;
    std::function<std::expected<void, IoError>(uint64_t)> progress;
};

// One row of "blobs-0" as `Blobs` hands it to its filter: the row index and
// the raw key and value bytes.
using EntryFilter =
    std::function<std::optional<std::pair<Hash, EntryState>>(uint64_t, std::span<const uint8_t>, std::span<const uint8_t>)>;
std::optional<std::pair<Hash, EntryState>> complete_entry_filter(uint64_t, std::span<const uint8_t> key,
                                                                 std::span<const uint8_t> value);
std::optional<std::pair<Hash, EntryState>> partial_entry_filter(uint64_t, std::span<const uint8_t> key,
                                                                std::span<const uint8_t> value);

// A report of the consistency check.
enum class CheckLevel : uint8_t { Trace = 0, Info = 1, Warn = 2, Error = 3 };
struct ConsistencyProgress {
    std::string message;
    std::optional<Hash> entry;
    CheckLevel level = CheckLevel::Info;
};

using BlobList = std::vector<std::expected<std::pair<Hash, EntryState>, tulm::StorageError>>;
using TagList = std::vector<std::expected<std::pair<Tag, HashAndFormat>, tulm::StorageError>>;

namespace msg {
struct Get { Hash hash; Reply<std::optional<LattinFileHandle>> tx; };
struct EntryStatusOf { Hash hash; Reply<EntryStatus> tx; };
struct GetFullEntryState { Hash hash; Reply<std::optional<EntryData>> tx; };
struct SetFullEntryState { Hash hash; std::optional<EntryData> entry; Reply<std::monostate> tx; };
struct GetOrCreate { Hash hash; Reply<LattinFileHandle> tx; };
struct OnMemSizeExceeded { Hash hash; };
struct OnComplete { LattinFileHandle handle; };
struct Import { ImportCommand cmd; Reply<std::pair<TempTag, uint64_t>> tx; };
struct Export { ExportCommand cmd; Reply<std::monostate> tx; };
struct UpdateInlineOptions { InlineOptions inline_options; bool reapply = false; Ack tx; };
struct Blobs { EntryFilter filter; Reply<BlobList> tx; };
struct Tags { std::optional<Tag> from; std::optional<Tag> to; Reply<TagList> tx; };
struct SetTag { Tag tag; HashAndFormat value; Reply<std::monostate> tx; };
struct DeleteTags { std::optional<Tag> from; std::optional<Tag> to; Reply<std::monostate> tx; };
struct CreateTag { HashAndFormat hash; Reply<Tag> tx; };
struct RenameTag { Tag from; Tag to; Reply<std::monostate> tx; };
struct Delete { std::vector<Hash> hashes; Reply<std::monostate> tx; };
struct GcDelete { std::vector<Hash> hashes; Reply<std::monostate> tx; };
struct Sync { Ack tx; };
struct Dump {};
struct Fsck { bool repair = false; BoxedProgressSender<ConsistencyProgress> progress; Reply<std::monostate> tx; };
struct GcStart { Ack tx; };
struct Shutdown { std::optional<Ack> tx; };
}  // namespace msg

// In tag order: the index of a variant is its tag.
using ActorMessage = std::variant<msg::Get, msg::EntryStatusOf, msg::GetFullEntryState, msg::SetFullEntryState,
                                  msg::GetOrCreate, msg::OnMemSizeExceeded, msg::OnComplete, msg::Import, msg::Export,
                                  msg::UpdateInlineOptions, msg::Blobs, msg::Tags, msg::SetTag, msg::DeleteTags,
                                  msg::CreateTag, msg::RenameTag, msg::Delete, msg::GcDelete, msg::Sync, msg::Dump,
                                  msg::Fsck, msg::GcStart, msg::Shutdown>;

enum class MessageClass : uint8_t { ReadOnly, ReadWrite, TopLevel, End };
MessageClass classify(const ActorMessage& message);
// The variant name with its fields, for logs: reply senders print as
// opaque, a predicate and bytes are not printed.
std::string debug_string(const ActorMessage& message);

}  // namespace pellix::blobs
