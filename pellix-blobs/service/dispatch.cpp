/*
 * Serves in-process RPC calls. serve_calls takes Call values from a channel and spawns
 * run_rpc_handler for each one. That handler reads the first message and routes it to a
 * single-reply, server-streaming or two-way handler. The first two race the work against the
 * caller's request channel, so any later message or close ends the call. Two-way calls instead
 * hand the request channel to the handler as an UpdateStream, and race forwarding against a
 * one-shot refusal slot that the stream can fill. Every route yields an Outcome, which
 * run_rpc_handler logs on failure.
 */
#include "pellix-blobs/service/dispatch.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "pellix/base/log.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/task_group.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;
using namespace boost::asio::experimental::awaitable_operators;
using log::Level;

namespace {

using Outcome = std::expected<void, TransportError>;

// Used for every message arriving where the call expects none, including an update kind sent as
// the first message.
TransportError unexpected_message() { return TransportError{TransportError::Kind::UnexpectedStartMessage, {}}; }

// Ends when anything arrives on the caller's channel, a message or its
// close: in a single-reply or server-streaming call either means the call
// is over.
rt::awaitable<TransportError> caller_interrupts(rt::Receiver<RpcRequest>& requests) {
    // The result is ignored: a message and a closed channel both end the call the same way.
    auto message = co_await requests.recv();
    (void)message;
    co_return unexpected_message();
}

// A message the caller sent before the work began ends the call as well, at
// once: whether it counts must not hang on how fast the work answers.
bool caller_sent_more(rt::Receiver<RpcRequest>& requests) { return requests.try_recv().has_value(); }

template <class T>
rt::awaitable<Outcome> send_answer(rt::Sender<RpcResponse>& responses, T answer) {
    RpcResponse message(std::move(answer));
    auto sent = co_await responses.send(std::move(message));
    // A failed send means the caller's end of the response channel is gone.
    if (!sent) co_return std::unexpected(TransportError{TransportError::Kind::Send, "channel closed"});
    co_return Outcome();
}

template <class T>
rt::awaitable<Outcome> answer_with(rt::Sender<RpcResponse>& responses, rt::awaitable<T> work) {
    // The work's value, success or failure alike, is sent as the answer; only transport problems
    // make the Outcome fail.
    auto answer = co_await std::move(work);
    co_return co_await send_answer(responses, std::move(answer));
}

template <class T>
rt::awaitable<Outcome> forward(rt::Sender<RpcResponse>& responses, ItemStream<T>& items) {
    for (;;) {
        auto item = co_await items.next();
        // An empty item marks the end of the stream and a clean finish; the loop stops at the
        // first failed send.
        if (!item) co_return Outcome();
        auto sent = co_await send_answer(responses, std::move(*item));
        if (!sent) co_return sent;
    }
}

// Whichever ends first ends the call; the other is cancelled at its wait.
rt::awaitable<Outcome> first_of(rt::awaitable<TransportError> stop, rt::awaitable<Outcome> work) {
    // The awaitable operator || yields a variant: index 0 if stop finished first, index 1 if work
    // did.
    auto both = std::move(stop) || std::move(work);
    auto outcome = co_await std::move(both);
    // A winning stop becomes a transport failure; otherwise the work's own Outcome passes through
    // unchanged.
    if (outcome.index() == 0) co_return std::unexpected(std::get<0>(std::move(outcome)));
    co_return std::get<1>(std::move(outcome));
}

template <class T>
rt::awaitable<Outcome> single_reply(Call& call, rt::awaitable<T> work) {
    if (caller_sent_more(call.requests)) co_return std::unexpected(unexpected_message());
    auto stop = caller_interrupts(call.requests);
    auto answering = answer_with(call.responses, std::move(work));
    co_return co_await first_of(std::move(stop), std::move(answering));
}

template <class T>
rt::awaitable<Outcome> server_streaming(Call& call, ItemStream<T> items) {
    if (caller_sent_more(call.requests)) co_return std::unexpected(unexpected_message());
    auto stop = caller_interrupts(call.requests);
    auto forwarding = forward(call.responses, items);
    co_return co_await first_of(std::move(stop), std::move(forwarding));
}

// The error of a refused update; a slot dropped without one never fires.
rt::awaitable<TransportError> refusal(rt::OneShotReceiver<TransportError> slot) {
    // An empty result means the stream's sender was dropped without a refusal.
    auto refused = co_await slot.recv();
    if (refused) co_return std::move(*refused);
    // Waiting here keeps this side from winning first_of, so forwarding alone decides the outcome.
    co_await rt::CancellationToken().cancelled();
    co_return unexpected_message();
}

template <class U, class T, class Handler>
rt::awaitable<Outcome> two_way(Call& call, Handler handler) {
    // The sending half goes to the handler's UpdateStream, and the receiving half is awaited by
    // refusal.
    auto slot = rt::oneshot<TransportError>();
    // The request receiver moves into the stream, so the handler reads all updates, and
    // caller_interrupts cannot watch this call.
    ItemStream<T> items = handler(UpdateStream<U>(std::move(call.requests), std::move(slot.first)));
    auto stop = refusal(std::move(slot.second));
    auto forwarding = forward(call.responses, items);
    co_return co_await first_of(std::move(stop), std::move(forwarding));
}

// Tries each request kind in turn. The two_way lambdas capture r by reference; that is valid
// because request lives in this coroutine frame while two_way is awaited.
rt::awaitable<Outcome> handle_blobs_request(Call& call, BlobRequest request, const Inner& inner) {
    if (auto* r = std::get_if<ReadAtRequest>(&request)) co_return co_await server_streaming(call, blob_read_at(inner, *r));
    if (auto* r = std::get_if<AddStreamRequest>(&request)) {
        co_return co_await two_way<AddStreamUpdate, AddProgress>(
            call, [&](UpdateStream<AddStreamUpdate> u) { return blob_add_stream(inner, std::move(*r), std::move(u)); });
    }
    if (auto* r = std::get_if<AddPathRequest>(&request)) {
        co_return co_await server_streaming(call, blob_add_from_path(inner, std::move(*r)));
    }
    if (auto* r = std::get_if<DownloadBlobRequest>(&request)) {
        co_return co_await server_streaming(call, blob_download(inner, std::move(*r)));
    }
    if (auto* r = std::get_if<ExportRequest>(&request)) {
        co_return co_await server_streaming(call, blob_export(inner, std::move(*r)));
    }
    if (auto* r = std::get_if<ListRequest>(&request)) co_return co_await server_streaming(call, blob_list(inner, *r));
    if (auto* r = std::get_if<ListIncompleteRequest>(&request)) {
        co_return co_await server_streaming(call, blob_list_incomplete(inner, *r));
    }
    if (auto* r = std::get_if<DeleteBlobRequest>(&request)) co_return co_await single_reply(call, blob_delete_blob(inner, *r));
    if (auto* r = std::get_if<ValidateRequest>(&request)) co_return co_await server_streaming(call, blob_validate(inner, *r));
    if (auto* r = std::get_if<ConsistencyCheckRequest>(&request)) {
        co_return co_await server_streaming(call, blob_consistency_check(inner, *r));
    }
    if (auto* r = std::get_if<CreateCollectionRequest>(&request)) {
        co_return co_await single_reply(call, create_collection(inner, std::move(*r)));
    }
    if (auto* r = std::get_if<BlobStatusRequest>(&request)) co_return co_await single_reply(call, blob_status(inner, *r));
    if (auto* r = std::get_if<BatchCreateRequest>(&request)) {
        co_return co_await two_way<BatchUpdate, BatchCreateResponse>(
            call, [&](UpdateStream<BatchUpdate> u) { return batch_create(inner, *r, std::move(u)); });
    }
    if (auto* r = std::get_if<BatchAddStreamRequest>(&request)) {
        co_return co_await two_way<BatchAddStreamUpdate, BatchAddStreamResponse>(
            call, [&](UpdateStream<BatchAddStreamUpdate> u) { return batch_add_stream(inner, *r, std::move(u)); });
    }
    if (auto* r = std::get_if<BatchAddPathRequest>(&request)) {
        co_return co_await server_streaming(call, batch_add_from_path(inner, std::move(*r)));
    }
    if (auto* r = std::get_if<BatchCreateTempTagRequest>(&request)) {
        co_return co_await single_reply(call, batch_create_temp_tag(inner, *r));
    }
    // AddStreamUpdate, BatchUpdate, BatchAddStreamUpdate: updates only.
    co_return std::unexpected(unexpected_message());
}

// Any kind not matched earlier is taken to be TagListRequest; std::get would throw if it were not.
rt::awaitable<Outcome> handle_tags_request(Call& call, TagRequest request, const Inner& inner) {
    if (auto* r = std::get_if<TagCreateRequest>(&request)) co_return co_await single_reply(call, tags_create(inner, *r));
    if (auto* r = std::get_if<TagSetRequest>(&request)) co_return co_await single_reply(call, tags_set(inner, std::move(*r)));
    if (auto* r = std::get_if<TagRenameRequest>(&request)) {
        co_return co_await single_reply(call, tags_rename(inner, std::move(*r)));
    }
    if (auto* r = std::get_if<TagDeleteRequest>(&request)) {
        co_return co_await single_reply(call, tags_delete(inner, std::move(*r)));
    }
    auto& list = std::get<TagListRequest>(request);
    co_return co_await server_streaming(call, blob_list_tags(inner, std::move(list)));
}

// Accepts calls and runs each in a task of its own; reports the calls that
// panicked. Ends only when aborted (or when no client is left).
rt::awaitable<void> serve_calls(rt::Receiver<Call> calls, Inner inner) {
    // Holds the spawned call tasks, so aborting this task also ends the calls still running.
    rt::TaskGroup<void> tasks(inner->rt);
    for (;;) {
        // With no call running, only the channel is awaited; otherwise a finished call is reaped
        // as soon as it ends.
        if (tasks.empty()) {
            co_await calls.ready();
        } else {
            auto event = co_await (calls.ready() || tasks.join_next());
            if (event.index() == 1) {
                const auto& ended = std::get<1>(event);
                // Only a task that ended with a panic is logged; normal ends and other failures
                // pass silently.
                if (ended && !*ended && ended->error().is_panic()) {
                    log::event(Level::error, kRpcTarget, "Panic handling RPC request: {}", ended->error().panic_message());
                }
                continue;
            }
        }
        // The ready signal is followed by a non-blocking take. A closed channel ends serving; an
        // empty one loops back to wait again.
        auto call = calls.try_recv();
        if (!call) {
            if (call.error() == rt::TryRecvError::closed) co_return;
            continue;
        }
        tasks.spawn(run_rpc_handler(std::move(*call), inner));
    }
}

}  // namespace

rt::awaitable<void> run_rpc_handler(Call call, Inner inner) {
    // A channel that closes before any message is logged as EarlyClose, and the call ends without
    // an answer.
    auto first = co_await call.requests.recv();
    if (!first) {
        log::event(Level::warn, kRpcTarget, "Error reading first message: {}",
                   TransportError{TransportError::Kind::EarlyClose, {}}.to_string());
        co_return;
    }
    Outcome outcome;
    // Each first message is either a blob request or a tag request.
    if (auto* blobs = std::get_if<BlobRequest>(&*first)) {
        outcome = co_await handle_blobs_request(call, std::move(*blobs), inner);
    } else {
        outcome = co_await handle_tags_request(call, std::get<TagRequest>(std::move(*first)), inner);
    }
    if (!outcome) log::event(Level::warn, kRpcTarget, "Error handling RPC request: {}", outcome.error().to_string());
}

RpcHandler RpcHandler::start(const Inner& inner) {
    // Capacity 1, so a client's open waits until serve_calls has taken the previous call.
    auto [tx, rx] = rt::channel<Call>(1);
    auto task = inner->rt.spawn(serve_calls(std::move(rx), inner));
    // The abort-on-drop handle ties the serving task's life to the returned RpcHandler.
    return RpcHandler(Client(std::move(tx)), rt::AbortOnDropHandle<void>(std::move(task)));
}

}  // namespace pellix::blobs
