// The blob service's request vocabulary: what a call's first message asks
// for, the update messages of the two-way requests, and what each request
// answers. The values travel through the in-process channels as they are,
// with no encoding (dispatch.hpp).
//
// Request kinds, in the order of their numbers (pattern; answer):
//   blobs: 0 ReadAt (stream; ReadAtResponse), 1 AddStream (two-way;
//   AddProgress), 2 AddStreamUpdate (update only), 3 AddPath (stream;
//   AddProgress), 4 Download (stream; DownloadResponse), 5 Export (stream;
//   ExportProgress), 6 List (stream; BlobListResponse), 7 ListIncomplete
//   (stream; PartialBlobListResponse), 8 Delete (single; VoidReply),
//   9 Validate (stream; ValidateProgress), 10 ConsistencyCheck (stream;
//   ConsistencyCheckProgress), 11 CreateCollection (single;
//   CreateCollectionReply), 12 BlobStatus (single; BlobStatusReply),
//   13 BatchCreate (two-way; BatchCreateResponse), 14 BatchUpdate (update
//   only), 15 BatchAddStream (two-way; BatchAddStreamResponse),
//   16 BatchAddStreamUpdate (update only), 17 BatchAddPath (stream;
//   BatchAddPathProgress), 18 BatchCreateTempTag (single; VoidReply);
//   tags: 0 Create (single; TagCreateReply), 1 Set, 2 Rename, 3 Delete
//   (single; VoidReply), 4 List (stream; TagListResponse).
//
// A handler's own failure travels inside its answer as an `RpcError`: the
// failure's text and, as a chain, the texts of its causes.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "lattin-tree/chunk_ranges.hpp"
#include "pellix-blobs/protocol/fetch_progress.hpp"
#include "pellix-blobs/protocol/range_spec.hpp"
#include "pellix-blobs/service/collection.hpp"
#include "pellix-blobs/service/ticket.hpp"
#include "pellix-blobs/store/import.hpp"
#include "pellix-blobs/store/messages.hpp"
#include "pellix-blobs/store/types.hpp"
#include "pellix/base/error.hpp"
#include "pellix/base/node_addr.hpp"

namespace pellix::blobs {

// The service's error value: a text and the chain of its causes.
using RpcError = pellix::Error;
RpcError rpc_error(const IoError& e);

using VoidReply = std::expected<void, RpcError>;

// How an added or downloaded result is kept: a new automatic tag, or the tag
// of the given name (created or replaced).
struct SetTagOption {
    std::optional<Tag> named;
    static SetTagOption auto_() { return {}; }
    static SetTagOption named_(Tag tag) { return {std::move(tag)}; }
};

struct BatchId {
    uint64_t value = 0;
    friend auto operator<=>(const BatchId&, const BatchId&) = default;
};

// ---------------------------------------------------------------------------
// ReadAt

struct ReadLength {
    enum class Kind : uint8_t { ToEnd = 0, Exactly = 1, UpTo = 2 };
    Kind kind = Kind::ToEnd;
    uint64_t n = 0;

    static ReadLength to_end() { return {}; }
    static ReadLength exactly(uint64_t n) { return {Kind::Exactly, n}; }
    static ReadLength up_to(uint64_t n) { return {Kind::UpTo, n}; }
    // The length to read when `rest` bytes follow the offset.
    uint64_t resolve(uint64_t rest) const;
};

struct ReadAtRequest {
    Hash hash;
    uint64_t offset = 0;
    ReadLength len;
};

namespace read_at {
struct Header {
    BlobSize size;
    bool is_complete = false;
};
struct Chunk {
    SharedBytes data;  // never empty
};
}  // namespace read_at
using ReadAtItem = std::variant<read_at::Header, read_at::Chunk>;
using ReadAtResponse = std::expected<ReadAtItem, RpcError>;

// ---------------------------------------------------------------------------
// Adding

// The events of AddPath and AddStream.
namespace add_progress {
struct Found {
    uint64_t id;
    std::string name;
    uint64_t size;
};
struct Progress {
    uint64_t id;
    uint64_t offset;
};
struct Done {
    uint64_t id;
    Hash hash;
};
struct AllDone {
    Hash hash;
    BlobFormat format;
    Tag tag;
};
struct Abort {
    RpcError error;
};
}  // namespace add_progress
using AddProgress = std::variant<add_progress::Found, add_progress::Progress, add_progress::Done,
                                 add_progress::AllDone, add_progress::Abort>;

// `NoWrap`: a file is added as itself, a folder as a collection named
// relative to it. `Wrap`: always a collection, every name under `name` (by
// default the last component of the path).
struct WrapOption {
    bool wrap = false;
    std::optional<std::string> name;
    static WrapOption no_wrap() { return {}; }
    static WrapOption wrap_(std::optional<std::string> name = std::nullopt) { return {true, std::move(name)}; }
};

struct AddPathRequest {
    std::filesystem::path path;
    bool in_place = false;
    SetTagOption tag;
    WrapOption wrap;
};

struct AddStreamRequest {
    SetTagOption tag;
};

// One piece of data, or the caller giving up.
struct StreamUpdate {
    enum class Kind : uint8_t { Chunk = 0, Abort = 1 };
    Kind kind = Kind::Chunk;
    SharedBytes chunk;
    static StreamUpdate chunk_of(SharedBytes bytes) { return {Kind::Chunk, std::move(bytes)}; }
    static StreamUpdate abort() { return {Kind::Abort, {}}; }
};
// The same two updates, as two kinds of message: each is accepted only in
// its own request.
struct AddStreamUpdate : StreamUpdate {};
struct BatchAddStreamUpdate : StreamUpdate {};

struct BatchAddPathRequest {
    std::filesystem::path path;
    ImportMode import_mode = ImportMode::Copy;
    BlobFormat format = BlobFormat::Raw;
    BatchId batch;
};

namespace batch_add_path_progress {
struct Found {
    uint64_t size;
};
struct Progress {
    uint64_t offset;
};
struct Done {
    Hash hash;
};
struct Abort {
    RpcError error;
};
}  // namespace batch_add_path_progress
using BatchAddPathProgress = std::variant<batch_add_path_progress::Found, batch_add_path_progress::Progress,
                                          batch_add_path_progress::Done, batch_add_path_progress::Abort>;

struct BatchAddStreamRequest {
    BlobFormat format = BlobFormat::Raw;
    BatchId batch;
};

namespace batch_add_stream_response {
struct Abort {
    RpcError error;
};
struct OutboardProgress {
    uint64_t offset;
};
struct Result {
    Hash hash;
};
}  // namespace batch_add_stream_response
using BatchAddStreamResponse =
    std::variant<batch_add_stream_response::Abort, batch_add_stream_response::OutboardProgress,
                 batch_add_stream_response::Result>;

// ---------------------------------------------------------------------------
// Download

enum class DownloadMode : uint8_t { Direct = 0, Queued = 1 };

struct DownloadBlobRequest {
    Hash hash;
    BlobFormat format = BlobFormat::Raw;
    std::vector<NodeAddr> nodes;
    SetTagOption tag;
    DownloadMode mode = DownloadMode::Queued;
};

// The request for what `ticket` names, from the ticket's node, kept with a
// new automatic tag. The ticket's format is honoured: a hash sequence comes
// with its children.
DownloadBlobRequest download_request(const BlobTicket& ticket, DownloadMode mode = DownloadMode::Queued);

// The download's fetch events; the last is `Completed` or `Aborted`.
struct DownloadResponse {
    FetchProgress event;
};

// ---------------------------------------------------------------------------
// Export

enum class ExportFormat : uint8_t { Blob = 0, Collection = 1 };

struct ExportRequest {
    Hash hash;
    std::filesystem::path path;
    ExportFormat format = ExportFormat::Blob;
    ExportMode mode = ExportMode::Copy;
};

namespace export_progress {
struct Found {
    uint64_t id;
    Hash hash;
    BlobSize size;
    std::filesystem::path path;
};
struct Progress {
    uint64_t id;
    uint64_t offset;
};
struct Done {
    uint64_t id;
};
struct AllDone {};
struct Abort {
    RpcError error;
};
}  // namespace export_progress
using ExportProgress = std::variant<export_progress::Found, export_progress::Progress, export_progress::Done,
                                    export_progress::AllDone, export_progress::Abort>;

// ---------------------------------------------------------------------------
// Listings, status, deletion

struct ListRequest {};
struct ListIncompleteRequest {};

struct BlobListItem {
    Hash hash;
    uint64_t size = 0;
    std::string path;  // always empty
};
using BlobListResponse = std::expected<BlobListItem, RpcError>;

struct PartialBlobListItem {
    Hash hash;
    uint64_t size = 0;  // always 0
    uint64_t expected_size = 0;
};
using PartialBlobListResponse = std::expected<PartialBlobListItem, RpcError>;

struct DeleteBlobRequest {
    Hash hash;
};

struct BlobStatusRequest {
    Hash hash;
};

struct BlobStatus {
    enum class Kind : uint8_t { NotFound, Partial, Complete };
    Kind kind = Kind::NotFound;
    BlobSize size;  // Partial: as the store knows it; Complete: Verified
};
using BlobStatusReply = std::expected<BlobStatus, RpcError>;

// ---------------------------------------------------------------------------
// Validation and consistency check

struct ValidateRequest {
    bool repair = false;
};

namespace validate_progress {
struct Started {
    uint64_t total;
};
struct BlobFound {
    uint64_t id;
    Hash hash;
    uint64_t size;
};
struct BlobProgress {
    uint64_t id;
    uint64_t offset;
};
struct BlobDone {
    uint64_t id;
    std::optional<std::string> error;
};
struct PartialFound {
    uint64_t id;
    Hash hash;
    uint64_t size;
};
struct PartialProgress {
    uint64_t id;
    uint64_t offset;
};
struct PartialDone {
    uint64_t id;
    ChunkRangeSpec ranges;
};
struct Abort {
    RpcError error;
};
}  // namespace validate_progress
using ValidateProgress =
    std::variant<validate_progress::Started, validate_progress::BlobFound, validate_progress::BlobProgress,
                 validate_progress::BlobDone, validate_progress::PartialFound, validate_progress::PartialProgress,
                 validate_progress::PartialDone, validate_progress::Abort>;

struct ConsistencyCheckRequest {
    bool repair = false;
};

namespace consistency_check_progress {
struct Report {
    CheckLevel level;
    std::optional<Hash> entry;
    std::string message;
};
struct Abort {
    RpcError error;
};
}  // namespace consistency_check_progress
using ConsistencyCheckProgress =
    std::variant<consistency_check_progress::Report, consistency_check_progress::Abort>;

// ---------------------------------------------------------------------------
// Collections

struct CreateCollectionRequest {
    Collection collection;
    SetTagOption tag;
    std::vector<Tag> tags_to_delete;
};

struct CreateCollectionResponse {
    Hash hash;
    Tag tag;
};
using CreateCollectionReply = std::expected<CreateCollectionResponse, RpcError>;

// ---------------------------------------------------------------------------
// Batches

struct BatchCreateRequest {};

struct BatchUpdate {
    enum class Kind : uint8_t { Drop = 0, Ping = 1 };
    Kind kind = Kind::Ping;
    HashAndFormat content;  // Drop
    static BatchUpdate drop(HashAndFormat content) { return {Kind::Drop, content}; }
    static BatchUpdate ping() { return {}; }
};

struct BatchCreateResponse {
    BatchId id;
};

struct BatchCreateTempTagRequest {
    HashAndFormat content;
    BatchId batch;
};

// ---------------------------------------------------------------------------
// Tags

enum class SyncMode : uint8_t { Full = 0, NoSync = 1 };

struct TagCreateRequest {
    HashAndFormat value;
    std::optional<BatchId> batch;
    SyncMode sync = SyncMode::Full;
};
using TagCreateReply = std::expected<Tag, RpcError>;

struct TagSetRequest {
    Tag name;
    HashAndFormat value;
    std::optional<BatchId> batch;
    SyncMode sync = SyncMode::Full;
};

struct TagRenameRequest {
    Tag from;
    Tag to;
};

// Tags named in [from, to); an absent bound leaves its side open.
struct TagDeleteRequest {
    std::optional<Tag> from;
    std::optional<Tag> to;
};

struct TagListRequest {
    std::optional<Tag> from;
    std::optional<Tag> to;
    bool raw = true;
    bool hash_seq = true;
};

struct TagListItem {
    Tag name;
    Hash hash;
    BlobFormat format;
};
// A row that cannot be read ends the listing with an error, so that a store
// failure never reads as "no tags".
using TagListResponse = std::expected<TagListItem, RpcError>;

// ---------------------------------------------------------------------------
// Messages

using BlobRequest =
    std::variant<ReadAtRequest, AddStreamRequest, AddStreamUpdate, AddPathRequest, DownloadBlobRequest, ExportRequest,
                 ListRequest, ListIncompleteRequest, DeleteBlobRequest, ValidateRequest, ConsistencyCheckRequest,
                 CreateCollectionRequest, BlobStatusRequest, BatchCreateRequest, BatchUpdate, BatchAddStreamRequest,
                 BatchAddStreamUpdate, BatchAddPathRequest, BatchCreateTempTagRequest>;
using TagRequest = std::variant<TagCreateRequest, TagSetRequest, TagRenameRequest, TagDeleteRequest, TagListRequest>;
using RpcRequest = std::variant<BlobRequest, TagRequest>;

using RpcResponse =
    std::variant<ReadAtResponse, AddProgress, DownloadResponse, ExportProgress, BlobListResponse,
                 PartialBlobListResponse, VoidReply, ValidateProgress, ConsistencyCheckProgress, CreateCollectionReply,
                 BlobStatusReply, BatchCreateResponse, BatchAddStreamResponse, BatchAddPathProgress, TagCreateReply,
                 TagListResponse>;

}  // namespace pellix::blobs
