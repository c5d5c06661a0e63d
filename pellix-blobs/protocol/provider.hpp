// The provider: the answering side of "/pellix-bytes/4".
//
// A getter opens one bidirectional stream per request, writes the request
// and finishes its side. The provider reads it (at most `kMaxRequestBytes`,
// growing its buffer as bytes arrive), asks the access check whether the
// asking node may have the root, looks it up, and writes, for every offset
// the request selects, the blob's size as 8 bytes little-endian and the
// verified items of the requested ranges, each pair and leaf checked against
// the blob's hash before it is written (so a damaged store stops the stream
// at the damage). A blob it cannot serve ends the stream at that point
// (zero bytes when it is the root); there is no error on the wire.
//
// A root is read as a hash sequence unless only the root is asked for; its
// size must be a multiple of 32 and at most `kMaxHashSeqBytes` before it is
// read. Every child is put to the access check too, and a refused child is
// served as a missing one.
//
// Each stream is one task (`serve_stream`); `serve_connection` accepts a
// connection's streams and runs at most `kMaxConcurrentRequests` of them at
// once on a worker pool. Events go to a sink only when one is given (the
// application gives none), and are built only then. Logs: target
// `pellix_blobs::provider`; what they quote of a request is capped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "lattin-tree/hash.hpp"
#include "pellix-blobs/protocol/hash_seq.hpp"
#include "pellix-blobs/protocol/provider_stats.hpp"
#include "pellix-blobs/protocol/stream.hpp"
#include "pellix-blobs/store/store.hpp"
#include "pellix-blobs/util/local_pool.hpp"
#include "pellix/base/key.hpp"
#include "platform/runtime/awaitable.hpp"

namespace pellix::blobs {

inline constexpr std::size_t kMaxConcurrentRequests = 16;

namespace provider_event {
struct StreamAccepted {
    uint64_t connection_id;
};
struct RequestReceived {
    uint64_t connection_id;
    uint64_t request_id;
    lattin::Hash hash;
};
struct SequenceStarted {
    uint64_t connection_id;
    uint64_t request_id;
    uint64_t num_blobs;
};
struct ReadProgress {
    uint64_t connection_id;
    uint64_t request_id;
    lattin::Hash hash;  // the request's root
    uint64_t end_offset;
};
struct ChildBlobSent {
    uint64_t connection_id;
    uint64_t request_id;
    lattin::Hash hash;
    uint64_t index;
    uint64_t size;
};
struct TransferFinished {
    uint64_t connection_id;
    uint64_t request_id;
    ProviderTransferStats stats;
};
struct TransferStopped {
    uint64_t connection_id;
    uint64_t request_id;
    std::optional<ProviderTransferStats> stats;
};
}  // namespace provider_event

// Tags 1 to 7 in this order.
using ProviderEvent =
    std::variant<provider_event::StreamAccepted, provider_event::RequestReceived, provider_event::SequenceStarted,
                 provider_event::ReadProgress, provider_event::ChildBlobSent, provider_event::TransferFinished,
                 provider_event::TransferStopped>;

// Whoever watches the provider. Shared by every stream: any thread.
class ProviderEventSink {
public:
    virtual ~ProviderEventSink() = default;
    // Awaited before the provider goes on.
    virtual selvras::rt::awaitable<void> send(ProviderEvent event) = 0;
    virtual void try_send(ProviderEvent event) = 0;
};

// An optional sink; copies share it. Events are made (by `make`) only when
// there is one.
class EventSender {
public:
    EventSender() = default;
    explicit EventSender(std::shared_ptr<ProviderEventSink> sink) : sink_(std::move(sink)) {}
    bool has_sink() const { return sink_ != nullptr; }

    template <class Make>
    selvras::rt::awaitable<void> send(Make make) const {
        if (sink_) co_await sink_->send(make());
    }
    template <class Make>
    void try_send(Make make) const {
        if (sink_) sink_->try_send(make());
    }

private:
    std::shared_ptr<ProviderEventSink> sink_;
};

// Whether `node` may have the blob `hash`. Asked before anything of the blob
// is read; may be called from several streams at once.
using AccessCheck = std::function<selvras::rt::awaitable<bool>(const NodeId& node, const lattin::Hash& hash)>;

struct ProviderOptions {
    EventSender events;
    // None admits every request.
    AccessCheck access;
};

// One served stream's sending side and whom it answers.
struct StreamResponder {
    EventSender events;
    uint64_t connection_id = 0;
    NodeId remote;
    std::unique_ptr<SendHalf> send;

    // The stream's number: its QUIC identifier shifted right by two bits.
    uint64_t request_id() const { return static_cast<uint64_t>(send->id()) >> 2; }
};

// Serves one request stream to its end. Never fails: failures end in a log
// line ("error: {}" at warning level) and an early end of the stream.
selvras::rt::awaitable<void> serve_stream(Store store, std::unique_ptr<RecvHalf> recv, StreamResponder responder,
                                          AccessCheck access);

// Serves every request stream `connection` opens until it closes, each
// stream a task on `pool`, at most `kMaxConcurrentRequests` at a time (the
// next stream is accepted once one ends). Fails when the connection's peer
// has no node id.
selvras::rt::awaitable<std::expected<void, pellix::Error>> serve_connection(pellix::Connection connection, Store store,
                                                                           ProviderOptions options,
                                                                           LocalPoolHandle pool);

}  // namespace pellix::blobs
