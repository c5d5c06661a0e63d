/*
 * Implements the datagram send channel with its shared wakers list, the command channel and the
 * receive queue. Writers that find the send channel full list a waker; every receive that yields
 * an item or the channel's end empties that list and wakes all of them, so they can try again. The
 * receive queue keeps one wake slot for its reader: poll_recv fills it between two tries, and a
 * push or close takes it out under the lock and wakes it after the lock is released.
 */
#include "pellix/magicsock/relay_channels.hpp"

#include <algorithm>

namespace pellix {

namespace rt = selvras::rt;

namespace detail {

void RelayWakers::add(const rt::Waker& waker) {
    std::lock_guard lock(mutex);
    // Equal wakers are listed once, so a writer that registers again before the next receive is
    // still woken only once.
    if (std::find(list.begin(), list.end(), waker) == list.end()) {
        list.push_back(waker);
    }
}

void RelayWakers::wake_all() {
    std::vector<rt::Waker> woken;
    {
        std::lock_guard lock(mutex);
        // Swapping empties the list under the lock; the wakes run after it is released, and a
        // writer that registers again meanwhile goes into the fresh list for the next receive.
        woken.swap(list);
    }
    for (const auto& waker : woken) {
        waker.wake();
    }
}

std::size_t RelayWakers::size() const {
    std::lock_guard lock(mutex);
    return list.size();
}

}  // namespace detail

RelayDatagramSendChannelReceiver& RelayDatagramSendChannelReceiver::operator=(
    RelayDatagramSendChannelReceiver&& other) noexcept {
    if (this != &other) {
        // Moving the current contents into a local makes its destructor run when this scope ends,
        // closing the old channel and waking its writers just as dropping it would.
        RelayDatagramSendChannelReceiver old(std::move(*this));
        receiver_ = std::move(other.receiver_);
        wakers_ = std::move(other.wakers_);
    }
    return *this;
}

RelayDatagramSendChannelReceiver::~RelayDatagramSendChannelReceiver() {
    receiver_.reset();  // closes the channel first, so woken writers see it
    if (wakers_) {
        wakers_->wake_all();
    }
}

rt::awaitable<std::optional<RelaySendItem>> RelayDatagramSendChannelReceiver::recv() {
    // A local copy keeps the list reachable after the suspension, even if this receiver is moved
    // while the receive waits.
    auto wakers = wakers_;
    auto item = co_await receiver_->recv();
    wakers->wake_all();
    co_return item;
}

std::expected<RelaySendItem, rt::TryRecvError> RelayDatagramSendChannelReceiver::try_recv() {
    auto item = receiver_->try_recv();
    // An empty channel wakes nobody; an item or the closed end means writers may act, so all
    // listed ones are woken.
    if (item || item.error() == rt::TryRecvError::closed) {
        wakers_->wake_all();
    }
    return item;
}

std::pair<RelayDatagramSendChannelSender, RelayDatagramSendChannelReceiver> new_relay_datagram_send_channel() {
    auto [tx, rx] = rt::channel<RelaySendItem>(kRelaySendChannelCapacity);
    auto wakers = std::make_shared<detail::RelayWakers>();
    return {RelayDatagramSendChannelSender(std::move(tx), wakers),
            RelayDatagramSendChannelReceiver(std::move(rx), wakers)};
}

std::pair<rt::Sender<RelayActorCommand>, rt::Receiver<RelayActorCommand>> new_relay_actor_command_channel() {
    return rt::channel<RelayActorCommand>(kRelayActorCommandCapacity);
}

std::expected<void, RelayRecvQueueError> RelayDatagramRecvQueue::try_send(RelayRecvDatagram datagram) {
    rt::Waker reader;
    {
        std::lock_guard lock(mutex_);
        if (closed_) {
            return std::unexpected(RelayRecvQueueError{RelayRecvQueueError::Kind::Closed, std::move(datagram)});
        }
        if (queue_.size() >= capacity_) {
            return std::unexpected(RelayRecvQueueError{RelayRecvQueueError::Kind::Full, std::move(datagram)});
        }
        queue_.push_back(std::move(datagram));
        // Taking the waker out empties the slot, so one registration is woken at most once; the
        // wake itself runs after the lock is released.
        reader = std::exchange(waker_, rt::Waker());
    }
    reader.wake();
    return {};
}

std::expected<std::optional<RelayRecvDatagram>, RelayRecvQueueClosed> RelayDatagramRecvQueue::try_recv() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) {
        if (closed_) {
            return std::unexpected(RelayRecvQueueClosed{});
        }
        return std::nullopt;
    }
    std::optional<RelayRecvDatagram> out(std::move(queue_.front()));
    queue_.pop_front();
    return out;
}

std::expected<std::optional<RelayRecvDatagram>, RelayRecvQueueClosed> RelayDatagramRecvQueue::poll_recv(
    const rt::Waker& waker) {
    // The fast path: a datagram or the closed state is returned without touching the wake slot.
    auto first = try_recv();
    if (!first || *first) {
        return first;
    }
    {
        std::lock_guard lock(mutex_);
        waker_ = waker;
    }
    // The second try catches a datagram pushed between the first try and registering the waker,
    // which would otherwise go without a wake.
    return try_recv();
}

void RelayDatagramRecvQueue::close() {
    rt::Waker reader;
    {
        std::lock_guard lock(mutex_);
        // Queued datagrams stay; try_recv reports closed only once the queue is drained.
        closed_ = true;
        reader = std::exchange(waker_, rt::Waker());
    }
    reader.wake();
}

}  // namespace pellix
