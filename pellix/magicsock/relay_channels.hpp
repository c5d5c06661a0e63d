// The magic socket's hand-offs to and from the relay actor. The socket never
// talks to a relay server itself:
//
// - datagrams for a relay go to the relay actor through one bounded channel
//   (`new_relay_datagram_send_channel`, 256 `RelaySendItem`s). Writers never
//   wait on it: a full channel refuses, and a writer that wants to know when
//   there is room registers a `Waker`. Every receive on the relay actor's end
//   (an item, or the channel's end) wakes all registered writers and empties
//   the list, so one writer stuck behind a full channel is not forgotten;
// - commands steer the relay actor on a second bounded channel
//   (`new_relay_actor_command_channel`, 256 `RelayActorCommand`s);
// - datagrams that relay servers deliver come back through
//   `RelayDatagramRecvQueue` (512 `RelayRecvDatagram`s), which every active
//   relay connection fills without waiting and the socket's receive side
//   drains, registering its waker when it finds the queue empty.
//
// Thread-safety: the senders and the queue may be used from any thread at
// once; each receiving end belongs to one task (the relay actor, the socket's
// receive side). Locks: the wakers list and the queue each have their own
// mutex, held only for a push, a pop or a list operation, never across a wake.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/container/small_vector.hpp>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pellix/base/key.hpp"
#include "pellix/base/node_addr.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/waker.hpp"

namespace pellix {

inline constexpr std::size_t kRelaySendChannelCapacity = 256;
inline constexpr std::size_t kRelayActorCommandCapacity = 256;
inline constexpr std::size_t kRelayRecvQueueCapacity = 512;

// The datagrams of one transmission, in order; a single one is kept inline.
using RelayDatagrams = boost::container::small_vector<std::vector<uint8_t>, 1>;

// One batch for the relay actor: `datagrams` go to `remote_node` through the
// relay server at `url`.
struct RelaySendItem {
    NodeId remote_node;
    RelayUrl url;
    RelayDatagrams datagrams;
};

namespace detail {
// The writers waiting for room, one entry per waker; shared by both ends.
struct RelayWakers {
    void add(const selvras::rt::Waker& waker);
    // Empties the list, then wakes every waker that was in it.
    void wake_all();
    std::size_t size() const;

    mutable std::mutex mutex;
    std::vector<selvras::rt::Waker> list;
};
}  // namespace detail

class RelayDatagramSendChannelReceiver;

// The socket's end: cloneable, every copy feeds the same channel.
class RelayDatagramSendChannelSender {
public:
    // Never waits: refuses with `full` (256 items waiting) or `closed` (the
    // relay actor has gone) and gives the item back.
    std::expected<void, selvras::rt::TrySendError<RelaySendItem>> try_send(RelaySendItem item) const {
        return sender_.try_send(std::move(item));
    }
    // Whether the channel has room now.
    bool has_room() const { return sender_.has_room(); }
    bool is_closed() const { return sender_.is_closed(); }
    // Lists `waker` for the next receive, unless an equal one is listed.
    void register_waker(const selvras::rt::Waker& waker) const { wakers_->add(waker); }
    std::size_t waker_count() const { return wakers_->size(); }

private:
    friend std::pair<RelayDatagramSendChannelSender, RelayDatagramSendChannelReceiver>
    new_relay_datagram_send_channel();
    RelayDatagramSendChannelSender(selvras::rt::Sender<RelaySendItem> sender,
                                   std::shared_ptr<detail::RelayWakers> wakers)
        : sender_(std::move(sender)), wakers_(std::move(wakers)) {}

    selvras::rt::Sender<RelaySendItem> sender_;
    std::shared_ptr<detail::RelayWakers> wakers_;
};

// The relay actor's end. Move-only. Dropping it closes the channel (every
// later send fails `closed`) and wakes the listed writers.
class RelayDatagramSendChannelReceiver {
public:
    RelayDatagramSendChannelReceiver(RelayDatagramSendChannelReceiver&&) noexcept = default;
    RelayDatagramSendChannelReceiver& operator=(RelayDatagramSendChannelReceiver&&) noexcept;
    ~RelayDatagramSendChannelReceiver();

    // The next item, or none once every sender is gone; either way the
    // listed writers are woken.
    selvras::rt::awaitable<std::optional<RelaySendItem>> recv();
    // The same without waiting; an empty channel wakes nobody.
    std::expected<RelaySendItem, selvras::rt::TryRecvError> try_recv();
    // Returns once an item waits or the channel has ended, taking nothing
    // (the relay actor then takes it with try_recv in its own order).
    selvras::rt::awaitable<void> ready() { return receiver_->ready(); }

private:
    friend std::pair<RelayDatagramSendChannelSender, RelayDatagramSendChannelReceiver>
    new_relay_datagram_send_channel();
    RelayDatagramSendChannelReceiver(selvras::rt::Receiver<RelaySendItem> receiver,
                                     std::shared_ptr<detail::RelayWakers> wakers)
        : receiver_(std::move(receiver)), wakers_(std::move(wakers)) {}

    std::optional<selvras::rt::Receiver<RelaySendItem>> receiver_;
    std::shared_ptr<detail::RelayWakers> wakers_;
};

// A channel of 256 items with one empty wakers list shared by both ends.
std::pair<RelayDatagramSendChannelSender, RelayDatagramSendChannelReceiver> new_relay_datagram_send_channel();

// The node's home relay is now `url`; sent once `url` is the home relay.
struct HomeRelayChanged {
    RelayUrl url;
};
// After a major network change: the addresses of the host's current local
// interfaces, for the relay actor to check its connections against.
struct VerifyConnections {
    std::vector<boost::asio::ip::address> local_ips;
};
using RelayActorCommand = std::variant<HomeRelayChanged, VerifyConnections>;

// The relay actor's command channel (256 commands); the socket's actor sends
// without waiting.
std::pair<selvras::rt::Sender<RelayActorCommand>, selvras::rt::Receiver<RelayActorCommand>>
new_relay_actor_command_channel();

// One datagram delivered through a relay: `src` is the node the relay server
// names as the sender, `url` the relay it came through.
struct RelayRecvDatagram {
    RelayUrl url;
    NodeId src;
    std::vector<uint8_t> buf;
};

// A refused push; the datagram comes back.
struct RelayRecvQueueError {
    enum class Kind : uint8_t { Full, Closed };
    Kind kind;
    RelayRecvDatagram datagram;
    std::string_view message() const { return kind == Kind::Full ? "Full" : "Closed"; }
};

// The reader's view of a closed, drained queue.
struct RelayRecvQueueClosed {
    static constexpr std::string_view message() { return "Queue closed"; }
};

// Datagrams from every relay connection to the socket's receive side: many
// writers, one reader, and one wake slot for the reader.
class RelayDatagramRecvQueue {
public:
    explicit RelayDatagramRecvQueue(std::size_t capacity = kRelayRecvQueueCapacity) : capacity_(capacity) {}
    RelayDatagramRecvQueue(const RelayDatagramRecvQueue&) = delete;
    RelayDatagramRecvQueue& operator=(const RelayDatagramRecvQueue&) = delete;

    // Never waits: takes the datagram and wakes the reader, or refuses with
    // Full or Closed and gives it back.
    std::expected<void, RelayRecvQueueError> try_send(RelayRecvDatagram datagram);

    // The oldest datagram; none when the queue is empty; closed once it is
    // closed and drained.
    std::expected<std::optional<RelayRecvDatagram>, RelayRecvQueueClosed> try_recv();
    // `try_recv`, and when that finds nothing, `waker` takes the wake slot
    // (replacing the one there) before a second try, so that a datagram
    // pushed in between is not missed.
    std::expected<std::optional<RelayRecvDatagram>, RelayRecvQueueClosed> poll_recv(const selvras::rt::Waker& waker);

    // Refuses later pushes; what is queued can still be taken. Wakes the reader.
    void close();
    std::size_t capacity() const { return capacity_; }

private:
    const std::size_t capacity_;
    std::mutex mutex_;
    std::deque<RelayRecvDatagram> queue_;
    bool closed_ = false;
    selvras::rt::Waker waker_;
};

}  // namespace pellix
