// The caller's side of the blob service: a typed client over the in-process
// transport (call.hpp).
//
//   auto added = co_await client.add_path(AddPathRequest{path, true, SetTagOption::auto_(), {}});
//   auto blob = co_await added->finish();                  // AddedBlob, or the failure
//   auto status = co_await client.blob_status(blob->hash);
//
// Single-reply requests are awaited for their answer. Streaming requests
// return a `ResponseStream` (a bounded receiver of up to `kCallCapacity`
// answers); dropping it ends the call, and the job behind it stops at its
// next send. Two-way requests return an object holding the update channel as
// well: `Batch` ends its batch when dropped, `StreamCall::finish` ends the
// data. Every call keeps the capacities, patterns and cancellation rules of
// the transport; failures of the call itself come back as an `RpcError`
// with the transport's text ("Open(channel closed)", "UnexpectedResponse",
// ...), failures of a handler as the handler's `RpcError`.
//
// `Client` is cheap to copy; copies open calls on the same service from any
// thread. A stream or call object is used by one task at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include "pellix-blobs/service/call.hpp"
#include "pellix-blobs/service/proto.hpp"
#include "platform/runtime/awaitable.hpp"

namespace pellix::blobs {

RpcError to_rpc_error(const TransportError& e);

// The answers of one streaming call.
template <class T>
class ResponseStream {
public:
    explicit ResponseStream(CallerEnd end) : requests_(std::move(end.requests)), responses_(std::move(end.responses)) {}
    // A two-way call whose update channel the caller keeps elsewhere.
    explicit ResponseStream(selvras::rt::Receiver<RpcResponse> responses) : responses_(std::move(responses)) {}

    // The next answer; an error item for a response of another kind; none
    // once the service has ended the call.
    selvras::rt::awaitable<std::optional<std::expected<T, RpcError>>> next() {
        auto message = co_await responses_.recv();
        if (!message) co_return std::nullopt;
        if (auto* answer = std::get_if<T>(&*message)) co_return std::move(*answer);
        co_return std::unexpected(to_rpc_error(TransportError{TransportError::Kind::UnexpectedResponse, {}}));
    }

private:
    // Kept only to be dropped with the stream: closing it early would tell
    // the service that the caller has gone.
    std::optional<selvras::rt::Sender<RpcRequest>> requests_;
    selvras::rt::Receiver<RpcResponse> responses_;
};

// The update side of a two-way call, typed for its kind.
template <class U>
class UpdateSender {
public:
    explicit UpdateSender(selvras::rt::Sender<RpcRequest> tx) : tx_(std::move(tx)) {}

    // Waits for room; fails once the service has ended the call.
    selvras::rt::awaitable<std::expected<void, RpcError>> send(U update) {
        RpcRequest message{BlobRequest{std::move(update)}};
        auto sent = co_await tx_->send(std::move(message));
        if (!sent) co_return std::unexpected(to_rpc_error(TransportError{TransportError::Kind::Send, "channel closed"}));
        co_return std::expected<void, RpcError>();
    }
    // Ends the updates: the service sees the end of the stream.
    void close() { tx_.reset(); }

private:
    std::optional<selvras::rt::Sender<RpcRequest>> tx_;
};

// A two-way call of AddStream or BatchAddStream: data pieces in, answers out.
template <class U, class T>
struct StreamCall {
    UpdateSender<U> updates;
    ResponseStream<T> responses;

    selvras::rt::awaitable<std::expected<void, RpcError>> send(SharedBytes chunk) {
        return updates.send(U{StreamUpdate::chunk_of(std::move(chunk))});
    }
    selvras::rt::awaitable<std::expected<void, RpcError>> abort() { return updates.send(U{StreamUpdate::abort()}); }
    // The data ends here.
    void finish() { updates.close(); }
};

// An open batch. Dropping it ends the batch, which releases every temporary
// tag it still holds.
class Batch {
public:
    Batch(BatchId id, selvras::rt::Sender<RpcRequest> updates) : id_(id), updates_(std::move(updates)) {}
    BatchId id() const { return id_; }
    // Releases one temporary tag of `content`.
    selvras::rt::awaitable<std::expected<void, RpcError>> drop(HashAndFormat content) {
        return updates_.send(BatchUpdate::drop(content));
    }
    selvras::rt::awaitable<std::expected<void, RpcError>> ping() { return updates_.send(BatchUpdate::ping()); }

private:
    BatchId id_;
    UpdateSender<BatchUpdate> updates_;
};

namespace client {

// What a finished add produced.
struct AddedBlob {
    Hash hash;
    BlobFormat format;
    uint64_t size = 0;  // the sizes of the add's `Found` events
    Tag tag;
};

// The answers of AddPath (or AddStream) with the running total of the sizes
// found. One task uses it.
class AddProgress {
public:
    explicit AddProgress(ResponseStream<blobs::AddProgress> stream) : stream_(std::move(stream)) {}
    selvras::rt::awaitable<std::optional<std::expected<blobs::AddProgress, RpcError>>> next();
    // Reads to `AllDone` or the failure; "Response stream ended prematurely"
    // when the stream ends before either.
    selvras::rt::awaitable<std::expected<AddedBlob, RpcError>> finish() &&;
    uint64_t total() const { return total_; }

private:
    ResponseStream<blobs::AddProgress> stream_;
    uint64_t total_ = 0;
};

// The answers of Export with the running total of the sizes found.
class ExportProgress {
public:
    explicit ExportProgress(ResponseStream<blobs::ExportProgress> stream) : stream_(std::move(stream)) {}
    selvras::rt::awaitable<std::optional<std::expected<blobs::ExportProgress, RpcError>>> next();
    // The total exported, or the failure.
    selvras::rt::awaitable<std::expected<uint64_t, RpcError>> finish() &&;
    uint64_t total() const { return total_; }

private:
    ResponseStream<blobs::ExportProgress> stream_;
    uint64_t total_ = 0;
};

// The answers of Download with two running totals: the sizes the store
// already held (`LocalRanges`) and the sizes providers announced
// (`FoundBlob`). Events pass on unchanged. One task uses it.
class DownloadProgress {
public:
    explicit DownloadProgress(ResponseStream<DownloadResponse> stream) : stream_(std::move(stream)) {}
    selvras::rt::awaitable<std::optional<std::expected<FetchProgress, RpcError>>> next();
    uint64_t local_size() const { return local_size_; }
    uint64_t network_size() const { return network_size_; }

private:
    ResponseStream<DownloadResponse> stream_;
    uint64_t local_size_ = 0;
    uint64_t network_size_ = 0;
};

}  // namespace client

class Client {
public:
    explicit Client(selvras::rt::Sender<Call> accept) : accept_(std::move(accept)) {}

    // The raw transport, for callers that drive a call themselves: opens a
    // call and sends nothing, or sends `request` as its first message.
    selvras::rt::awaitable<std::expected<CallerEnd, RpcError>> open_call() const;
    selvras::rt::awaitable<std::expected<CallerEnd, RpcError>> open(RpcRequest request) const;

    selvras::rt::awaitable<std::expected<BlobStatus, RpcError>> blob_status(Hash hash) const;
    selvras::rt::awaitable<std::expected<void, RpcError>> delete_blob(Hash hash) const;
    selvras::rt::awaitable<std::expected<CreateCollectionResponse, RpcError>> create_collection(
        CreateCollectionRequest request) const;
    selvras::rt::awaitable<std::expected<void, RpcError>> batch_create_temp_tag(BatchCreateTempTagRequest request) const;
    selvras::rt::awaitable<std::expected<Tag, RpcError>> tags_create(TagCreateRequest request) const;
    selvras::rt::awaitable<std::expected<void, RpcError>> tags_set(TagSetRequest request) const;
    selvras::rt::awaitable<std::expected<void, RpcError>> tags_rename(TagRenameRequest request) const;
    selvras::rt::awaitable<std::expected<void, RpcError>> tags_delete(TagDeleteRequest request) const;

    selvras::rt::awaitable<std::expected<ResponseStream<ReadAtResponse>, RpcError>> read_at(ReadAtRequest request) const;
    selvras::rt::awaitable<std::expected<client::AddProgress, RpcError>> add_path(AddPathRequest request) const;
    selvras::rt::awaitable<std::expected<ResponseStream<BatchAddPathProgress>, RpcError>> batch_add_path(
        BatchAddPathRequest request) const;
    selvras::rt::awaitable<std::expected<client::DownloadProgress, RpcError>> download(DownloadBlobRequest request) const;
    selvras::rt::awaitable<std::expected<client::ExportProgress, RpcError>> export_blob(ExportRequest request) const;
    selvras::rt::awaitable<std::expected<ResponseStream<BlobListResponse>, RpcError>> list() const;
    selvras::rt::awaitable<std::expected<ResponseStream<PartialBlobListResponse>, RpcError>> list_incomplete() const;
    selvras::rt::awaitable<std::expected<ResponseStream<TagListResponse>, RpcError>> tags_list(TagListRequest request) const;
    selvras::rt::awaitable<std::expected<ResponseStream<ValidateProgress>, RpcError>> validate(
        ValidateRequest request) const;
    selvras::rt::awaitable<std::expected<ResponseStream<ConsistencyCheckProgress>, RpcError>> consistency_check(
        ConsistencyCheckRequest request) const;

    selvras::rt::awaitable<std::expected<StreamCall<AddStreamUpdate, AddProgress>, RpcError>> add_stream(
        AddStreamRequest request) const;
    selvras::rt::awaitable<std::expected<StreamCall<BatchAddStreamUpdate, BatchAddStreamResponse>, RpcError>>
    batch_add_stream(BatchAddStreamRequest request) const;
    selvras::rt::awaitable<std::expected<Batch, RpcError>> batch_create() const;

private:
    // The one answer of a single-reply call: `Reply` is the kind's result.
    template <class Reply>
    selvras::rt::awaitable<Reply> single(RpcRequest request) const;
    template <class T>
    selvras::rt::awaitable<std::expected<ResponseStream<T>, RpcError>> stream(RpcRequest request) const;

    selvras::rt::Sender<Call> accept_;
};

}  // namespace pellix::blobs
