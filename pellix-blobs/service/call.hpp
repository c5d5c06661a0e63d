// The in-process transport of the blob service: calls made of two bounded
// channels that carry request and response values as they are.
//
// A caller opens a call by making both channels (`kCallCapacity` messages
// each way) and handing the service's ends through the call-accepting
// channel, which holds one call waiting to be accepted. The caller's first
// message is the request; for the two-way kinds its later messages are
// updates. The service answers on the other channel and ends the answer by
// dropping it. The caller going away (dropping both of its ends) is how a
// call is cancelled: the service sees its request channel close, or a send
// fail, and stops the call.
//
// Who owns what: the caller owns `CallerEnd`, the serving task owns `Call`.
// Either may live on any thread; each end is used by one task at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pellix-blobs/service/proto.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/oneshot.hpp"

namespace pellix::blobs {

inline constexpr std::size_t kCallCapacity = 128;

// A call as the service holds it.
struct Call {
    selvras::rt::Receiver<RpcRequest> requests;
    selvras::rt::Sender<RpcResponse> responses;
};

// A call as the caller holds it.
struct CallerEnd {
    selvras::rt::Sender<RpcRequest> requests;
    selvras::rt::Receiver<RpcResponse> responses;
};

// Failures of a call itself (a handler's own failure is an answer).
struct TransportError {
    enum class Kind : uint8_t {
        Open,                    // the call could not be opened: the service is gone
        EarlyClose,              // the caller's channel closed before the first message
        UnexpectedStartMessage,  // an update as first message, or a message out of turn
        Recv,                    // reading the caller's channel failed
        Send,                    // the caller's receiving end is gone
        UnexpectedResponse,      // an answer of another kind reached the caller
    };
    Kind kind = Kind::Open;
    std::string inner;

    // "Open(...)", "EarlyClose", "UnexpectedStartMessage", "RecvError(...)",
    // "SendError(...)", "UnexpectedResponse".
    std::string to_string() const;
};

// Makes both channels of a new call.
std::pair<Call, CallerEnd> new_call();

// Answers produced while they are read: the receiving end of a job's
// progress channel, or a generator that does its work between reads.
template <class T>
class ItemStream {
public:
    using Next = std::move_only_function<selvras::rt::awaitable<std::optional<T>>()>;

    explicit ItemStream(Next next) : next_(std::move(next)) {}
    static ItemStream from_receiver(selvras::rt::Receiver<T> rx) {
        auto shared = std::make_shared<selvras::rt::Receiver<T>>(std::move(rx));
        return ItemStream([shared]() { return shared->recv(); });
    }

    // The next answer; none at the end.
    selvras::rt::awaitable<std::optional<T>> next() { return next_(); }

private:
    Next next_;
};

// The updates of a two-way call: the caller's later messages of the kind's
// update type `U`, in order, until the caller closes its channel. A message
// of another kind is refused: the call learns of it through its error slot,
// the reader gets one error, and nothing follows.
//
// Copies share one stream; one task reads it at a time.
template <class U>
class UpdateStream {
public:
    UpdateStream(selvras::rt::Receiver<RpcRequest> requests,
                 selvras::rt::OneShotSender<TransportError> error_slot)
        : state_(std::make_shared<State>(std::move(requests), std::move(error_slot))) {}

    // The next update; an error once when a message was refused; none at
    // the end.
    selvras::rt::awaitable<std::optional<std::expected<U, TransportError>>> next() {
        auto state = state_;
        if (state->ended) co_return std::nullopt;
        auto message = co_await state->requests.recv();
        if (!message) {
            state->ended = true;
            co_return std::nullopt;
        }
        if (auto* blob = std::get_if<BlobRequest>(&*message)) {
            if (auto* update = std::get_if<U>(blob)) co_return std::move(*update);
        }
        state->ended = true;
        TransportError refused{TransportError::Kind::UnexpectedStartMessage, {}};
        if (state->error_slot) {
            (void)state->error_slot->send(refused);
            state->error_slot.reset();
        }
        co_return std::unexpected(std::move(refused));
    }

private:
    struct State {
        State(selvras::rt::Receiver<RpcRequest> r, selvras::rt::OneShotSender<TransportError> s)
            : requests(std::move(r)), error_slot(std::move(s)) {}
        selvras::rt::Receiver<RpcRequest> requests;
        std::optional<selvras::rt::OneShotSender<TransportError>> error_slot;
        bool ended = false;
    };
    std::shared_ptr<State> state_;
};

}  // namespace pellix::blobs
