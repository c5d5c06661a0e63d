/*
 * Implements the caller's side of the blob service on top of bounded in-process channels. Every
 * request opens a fresh call: `new_call` builds a request channel and a response channel, the
 * service's half travels through `accept_`, and the caller keeps the other half. `open` sends the
 * first request. `single` then reads exactly one response, `stream` wraps the caller end in a
 * `ResponseStream`, and the two-way calls split that end into an update sender and a response
 * stream. The `client::` progress wrappers pass items on while summing sizes, and their `finish`
 * methods drain the stream to a terminal event. Failures of the call itself become an `RpcError`
 * carrying the text of `TransportError::to_string`.
 */
#include "pellix-blobs/service/client.hpp"

#include <fmt/format.h>

namespace pellix::blobs {

namespace rt = selvras::rt;

namespace {

// The text comes from `to_string`, so `Kind::Send` with inner "channel closed" becomes
// "SendError(channel closed)".
RpcError transport(TransportError::Kind kind, std::string inner = {}) {
    return to_rpc_error(TransportError{kind, std::move(inner)});
}

// The error the `finish` methods return when the stream yields nothing more before an `AllDone` or
// `Abort` event.
RpcError ended_prematurely() { return RpcError("Response stream ended prematurely"); }

}  // namespace

// Only `Open`, `Recv` and `Send` include the inner text; the other kinds drop it even when it is
// set.
std::string TransportError::to_string() const {
    switch (kind) {
        case Kind::Open: return fmt::format("Open({})", inner);
        case Kind::EarlyClose: return "EarlyClose";
        case Kind::UnexpectedStartMessage: return "UnexpectedStartMessage";
        case Kind::Recv: return fmt::format("RecvError({})", inner);
        case Kind::Send: return fmt::format("SendError({})", inner);
        case Kind::UnexpectedResponse: return "UnexpectedResponse";
    }
    // Every enumerator returns inside the switch, so this is reached only for a value outside the
    // enum.
    return "transport error";
}

RpcError to_rpc_error(const TransportError& e) { return RpcError(e.to_string()); }

// The names cross over: `to_service` is the request sender the caller keeps, and `from_caller` is
// the request receiver the service gets. The response channel mirrors this. Both channels hold up
// to `kCallCapacity` messages.
std::pair<Call, CallerEnd> new_call() {
    auto [to_service, from_caller] = rt::channel<RpcRequest>(kCallCapacity);
    auto [to_caller, from_service] = rt::channel<RpcResponse>(kCallCapacity);
    return {Call{std::move(from_caller), std::move(to_caller)}, CallerEnd{std::move(to_service), std::move(from_service)}};
}

// A failed send of the `Call` means the service no longer accepts calls, so the error reads
// "Open(channel closed)". Nothing is sent on the call itself.
rt::awaitable<std::expected<CallerEnd, RpcError>> Client::open_call() const {
    auto ends = new_call();
    auto accepted = co_await accept_.send(std::move(ends.first));
    if (!accepted) co_return std::unexpected(transport(TransportError::Kind::Open, "channel closed"));
    co_return std::move(ends.second);
}

// An open failure is passed on unchanged. A failure to send the first request means the service
// dropped its request receiver, and it is reported as a `Send` error.
rt::awaitable<std::expected<CallerEnd, RpcError>> Client::open(RpcRequest request) const {
    auto opening = open_call();
    auto end = co_await std::move(opening);
    if (!end) co_return end;
    auto sent = co_await end->requests.send(std::move(request));
    if (!sent) co_return std::unexpected(transport(TransportError::Kind::Send, "channel closed"));
    co_return end;
}

// `Reply` is both the response variant alternative that is expected and the coroutine's result
// type. A handler's failure therefore travels inside the `Reply` and passes through unchanged.
// Only the first response is read; the caller end goes out of scope on return.
template <class Reply>
rt::awaitable<Reply> Client::single(RpcRequest request) const {
    auto opening = open(std::move(request));
    auto end = co_await std::move(opening);
    if (!end) co_return std::unexpected(end.error());
    auto message = co_await end->responses.recv();
    if (!message) co_return std::unexpected(transport(TransportError::Kind::Recv, "channel closed"));
    // A first response of another alternative becomes "UnexpectedResponse". A closed channel with
    // no response at all becomes "RecvError(channel closed)".
    if (auto* reply = std::get_if<Reply>(&*message)) co_return std::move(*reply);
    co_return std::unexpected(transport(TransportError::Kind::UnexpectedResponse));
}

// No response is read here. The whole caller end moves into the stream, so the request sender
// lives and dies with it.
template <class T>
rt::awaitable<std::expected<ResponseStream<T>, RpcError>> Client::stream(RpcRequest request) const {
    auto opening = open(std::move(request));
    auto end = co_await std::move(opening);
    if (!end) co_return std::unexpected(end.error());
    co_return ResponseStream<T>(std::move(*end));
}

rt::awaitable<std::expected<BlobStatus, RpcError>> Client::blob_status(Hash hash) const {
    return single<BlobStatusReply>(BlobRequest{BlobStatusRequest{hash}});
}

rt::awaitable<std::expected<void, RpcError>> Client::delete_blob(Hash hash) const {
    return single<VoidReply>(BlobRequest{DeleteBlobRequest{hash}});
}

rt::awaitable<std::expected<CreateCollectionResponse, RpcError>> Client::create_collection(
    CreateCollectionRequest request) const {
    return single<CreateCollectionReply>(BlobRequest{std::move(request)});
}

rt::awaitable<std::expected<void, RpcError>> Client::batch_create_temp_tag(BatchCreateTempTagRequest request) const {
    return single<VoidReply>(BlobRequest{request});
}

rt::awaitable<std::expected<Tag, RpcError>> Client::tags_create(TagCreateRequest request) const {
    return single<TagCreateReply>(TagRequest{std::move(request)});
}

rt::awaitable<std::expected<void, RpcError>> Client::tags_set(TagSetRequest request) const {
    return single<VoidReply>(TagRequest{std::move(request)});
}

rt::awaitable<std::expected<void, RpcError>> Client::tags_rename(TagRenameRequest request) const {
    return single<VoidReply>(TagRequest{std::move(request)});
}

rt::awaitable<std::expected<void, RpcError>> Client::tags_delete(TagDeleteRequest request) const {
    return single<VoidReply>(TagRequest{std::move(request)});
}

rt::awaitable<std::expected<ResponseStream<ReadAtResponse>, RpcError>> Client::read_at(ReadAtRequest request) const {
    return stream<ReadAtResponse>(BlobRequest{request});
}

// On success the stream is wrapped so that the sizes of `Found` events are summed as the caller
// reads them.
rt::awaitable<std::expected<client::AddProgress, RpcError>> Client::add_path(AddPathRequest request) const {
    auto opening = stream<AddProgress>(BlobRequest{std::move(request)});
    auto s = co_await std::move(opening);
    if (!s) co_return std::unexpected(s.error());
    co_return client::AddProgress(std::move(*s));
}

rt::awaitable<std::expected<ResponseStream<BatchAddPathProgress>, RpcError>> Client::batch_add_path(
    BatchAddPathRequest request) const {
    return stream<BatchAddPathProgress>(BlobRequest{std::move(request)});
}

rt::awaitable<std::expected<client::DownloadProgress, RpcError>> Client::download(DownloadBlobRequest request) const {
    auto opening = stream<DownloadResponse>(BlobRequest{std::move(request)});
    auto s = co_await std::move(opening);
    if (!s) co_return std::unexpected(s.error());
    co_return client::DownloadProgress(std::move(*s));
}

rt::awaitable<std::expected<client::ExportProgress, RpcError>> Client::export_blob(ExportRequest request) const {
    auto opening = stream<ExportProgress>(BlobRequest{std::move(request)});
    auto s = co_await std::move(opening);
    if (!s) co_return std::unexpected(s.error());
    co_return client::ExportProgress(std::move(*s));
}

rt::awaitable<std::expected<ResponseStream<BlobListResponse>, RpcError>> Client::list() const {
    return stream<BlobListResponse>(BlobRequest{ListRequest{}});
}

rt::awaitable<std::expected<ResponseStream<PartialBlobListResponse>, RpcError>> Client::list_incomplete() const {
    return stream<PartialBlobListResponse>(BlobRequest{ListIncompleteRequest{}});
}

rt::awaitable<std::expected<ResponseStream<TagListResponse>, RpcError>> Client::tags_list(TagListRequest request) const {
    return stream<TagListResponse>(TagRequest{std::move(request)});
}

rt::awaitable<std::expected<ResponseStream<ValidateProgress>, RpcError>> Client::validate(ValidateRequest request) const {
    return stream<ValidateProgress>(BlobRequest{request});
}

rt::awaitable<std::expected<ResponseStream<ConsistencyCheckProgress>, RpcError>> Client::consistency_check(
    ConsistencyCheckRequest request) const {
    return stream<ConsistencyCheckProgress>(BlobRequest{request});
}

// The request sender becomes the `UpdateSender`, so `StreamCall::finish` closing it ends the data.
// The responses go through the receiver-only `ResponseStream` constructor.
rt::awaitable<std::expected<StreamCall<AddStreamUpdate, AddProgress>, RpcError>> Client::add_stream(
    AddStreamRequest request) const {
    auto opening = open(BlobRequest{std::move(request)});
    auto end = co_await std::move(opening);
    if (!end) co_return std::unexpected(end.error());
    co_return StreamCall<AddStreamUpdate, AddProgress>{UpdateSender<AddStreamUpdate>(std::move(end->requests)),
                                                       ResponseStream<AddProgress>(std::move(end->responses))};
}

rt::awaitable<std::expected<StreamCall<BatchAddStreamUpdate, BatchAddStreamResponse>, RpcError>>
Client::batch_add_stream(BatchAddStreamRequest request) const {
    auto opening = open(BlobRequest{request});
    auto end = co_await std::move(opening);
    if (!end) co_return std::unexpected(end.error());
    co_return StreamCall<BatchAddStreamUpdate, BatchAddStreamResponse>{
        UpdateSender<BatchAddStreamUpdate>(std::move(end->requests)),
        ResponseStream<BatchAddStreamResponse>(std::move(end->responses))};
}

// The first response must be a `BatchCreateResponse`, which supplies the batch id. Only the
// request sender moves into the `Batch`; the response receiver is not kept past this call.
rt::awaitable<std::expected<Batch, RpcError>> Client::batch_create() const {
    auto opening = open(BlobRequest{BatchCreateRequest{}});
    auto end = co_await std::move(opening);
    if (!end) co_return std::unexpected(end.error());
    auto message = co_await end->responses.recv();
    if (!message) co_return std::unexpected(transport(TransportError::Kind::Recv, "channel closed"));
    auto* created = std::get_if<BatchCreateResponse>(&*message);
    if (created == nullptr) co_return std::unexpected(transport(TransportError::Kind::UnexpectedResponse));
    co_return Batch(created->id, std::move(end->requests));
}

namespace client {

// Only successful items count. For example, `Found` events of sizes 100 and 20 leave `total_` at
// 120. Error items and the end of the stream pass through unchanged.
rt::awaitable<std::optional<std::expected<blobs::AddProgress, RpcError>>> AddProgress::next() {
    auto item = co_await stream_.next();
    if (item && *item) {
        if (auto* found = std::get_if<add_progress::Found>(&**item)) total_ += found->size;
    }
    co_return item;
}

// Consumes the wrapper. Events other than `AllDone` and `Abort` are read and skipped, and each
// `Found` still adds to `total_` through `next`. `AllDone` supplies the hash, format and tag, and
// the size is the summed total.
rt::awaitable<std::expected<AddedBlob, RpcError>> AddProgress::finish() && {
    for (;;) {
        auto item = co_await next();
        if (!item) co_return std::unexpected(ended_prematurely());
        // An error item, such as a response of another kind, ends the wait with that error.
        if (!*item) co_return std::unexpected(item->error());
        if (auto* done = std::get_if<add_progress::AllDone>(&**item)) {
            co_return AddedBlob{done->hash, done->format, total_, done->tag};
        }
        if (auto* abort = std::get_if<add_progress::Abort>(&**item)) co_return std::unexpected(abort->error);
    }
}

// Unlike the other wrappers, this unwraps the `DownloadResponse` into its bare `event`.
// `LocalRanges` sizes add to `local_size_`, and `FoundBlob` sizes add to `network_size_`.
rt::awaitable<std::optional<std::expected<FetchProgress, RpcError>>> DownloadProgress::next() {
    auto item = co_await stream_.next();
    if (!item) co_return std::nullopt;
    if (!*item) co_return std::unexpected(std::move(item->error()));
    FetchProgress event = std::move((*item)->event);
    if (auto* local = std::get_if<fetch_progress::LocalRanges>(&event)) local_size_ += local->size.value;
    if (auto* found = std::get_if<fetch_progress::FoundBlob>(&event)) network_size_ += found->size;
    co_return event;
}

// Adds `size.value` of each successful `Found` event to `total_`; all items pass through as they
// are.
rt::awaitable<std::optional<std::expected<blobs::ExportProgress, RpcError>>> ExportProgress::next() {
    auto item = co_await stream_.next();
    if (item && *item) {
        if (auto* found = std::get_if<export_progress::Found>(&**item)) total_ += found->size.value;
    }
    co_return item;
}

// Returns the summed `Found` sizes on `AllDone` and the abort's error on `Abort`; other events are
// skipped.
rt::awaitable<std::expected<uint64_t, RpcError>> ExportProgress::finish() && {
    for (;;) {
        auto item = co_await next();
        if (!item) co_return std::unexpected(ended_prematurely());
        if (!*item) co_return std::unexpected(item->error());
        if (std::holds_alternative<export_progress::AllDone>(**item)) co_return total_;
        if (auto* abort = std::get_if<export_progress::Abort>(&**item)) co_return std::unexpected(abort->error);
    }
}

}  // namespace client

}  // namespace pellix::blobs
