// Progress senders: how long blob operations (imports, exports, fetches,
// validation, the consistency check) hand their events to whoever listens.
//
// A sender is cheap to copy (copies deliver to the same place) and usable
// from any thread:
//   send(e)           awaited; waits while the destination is full
//   try_send(e)       never waits; a full destination drops the event
//   blocking_send(e)  blocks the thread while full; not on runtime threads
//   new_id()          0, 1, 2, ... shared by all copies
// The only failure is `ProgressSendError::ReceiverDropped`: nobody listens.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "pellix-blobs/store/errors.hpp"
#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/channel.hpp"

namespace pellix::blobs {

enum class ProgressSendError : uint8_t { ReceiverDropped };

inline std::string_view to_string(ProgressSendError) { return "receiver dropped"; }
// Kind BrokenPipe, text "receiver dropped".
inline IoError into_io_error(ProgressSendError) { return IoError{IoKind::BrokenPipe, "receiver dropped"}; }

using ProgressResult = std::expected<void, ProgressSendError>;

// Over a bounded channel of the runtime kit; the creator keeps the receiver.
template <class T>
class AsyncChannelProgressSender {
public:
    explicit AsyncChannelProgressSender(selvras::rt::Sender<T> sender)
        : id_(std::make_shared<std::atomic<uint64_t>>(0)), sender_(std::move(sender)) {}

    selvras::rt::awaitable<ProgressResult> send(T event) const {
        auto r = co_await sender_.send(std::move(event));
        if (!r) co_return std::unexpected(ProgressSendError::ReceiverDropped);
        co_return ProgressResult();
    }
    ProgressResult try_send(T event) const {
        auto r = sender_.try_send(std::move(event));
        if (!r && r.error().is_closed()) return std::unexpected(ProgressSendError::ReceiverDropped);
        return {};
    }
    ProgressResult blocking_send(T event) const {
        if (!sender_.send_blocking(std::move(event))) return std::unexpected(ProgressSendError::ReceiverDropped);
        return {};
    }
    uint64_t new_id() const { return id_->fetch_add(1, std::memory_order_relaxed); }
    bool is_closed() const { return sender_.is_closed(); }
    // Returns once the receiver is gone.
    selvras::rt::awaitable<void> closed() const { return sender_.closed(); }

private:
    std::shared_ptr<std::atomic<uint64_t>> id_;
    selvras::rt::Sender<T> sender_;
};

// Senders of different kinds behind one reference.
template <class T>
class BoxableProgressSender {
public:
    virtual ~BoxableProgressSender() = default;
    virtual selvras::rt::awaitable<ProgressResult> send(T event) const = 0;
    virtual ProgressResult try_send(T event) const = 0;
    virtual ProgressResult blocking_send(T event) const = 0;
    virtual uint64_t new_id() const = 0;
};

template <class T, class S>
class BoxableProgressSenderWrapper final : public BoxableProgressSender<T> {
public:
    explicit BoxableProgressSenderWrapper(S inner) : inner_(std::move(inner)) {}
    selvras::rt::awaitable<ProgressResult> send(T event) const override { return inner_.send(std::move(event)); }
    ProgressResult try_send(T event) const override { return inner_.try_send(std::move(event)); }
    ProgressResult blocking_send(T event) const override { return inner_.blocking_send(std::move(event)); }
    uint64_t new_id() const override { return inner_.new_id(); }

private:
    S inner_;
};

template <class T>
class BoxedProgressSender {
public:
    explicit BoxedProgressSender(std::shared_ptr<const BoxableProgressSender<T>> inner) : inner_(std::move(inner)) {}
    template <class S>
    static BoxedProgressSender wrap(S sender) {
        return BoxedProgressSender(std::make_shared<BoxableProgressSenderWrapper<T, S>>(std::move(sender)));
    }

    selvras::rt::awaitable<ProgressResult> send(T event) const { return inner_->send(std::move(event)); }
    ProgressResult try_send(T event) const { return inner_->try_send(std::move(event)); }
    ProgressResult blocking_send(T event) const { return inner_->blocking_send(std::move(event)); }
    uint64_t new_id() const { return inner_->new_id(); }

private:
    std::shared_ptr<const BoxableProgressSender<T>> inner_;
};

// Takes every event and keeps none; ids from its own counter.
template <class T>
class DiscardingProgressSender {
public:
    selvras::rt::awaitable<ProgressResult> send(T) const { co_return ProgressResult(); }
    ProgressResult try_send(T) const { return {}; }
    ProgressResult blocking_send(T) const { return {}; }
    uint64_t new_id() const { return id_->fetch_add(1, std::memory_order_relaxed); }

private:
    std::shared_ptr<std::atomic<uint64_t>> id_ = std::make_shared<std::atomic<uint64_t>>(0);
};

// Passes events of type U through `map`; an event it maps to nothing is
// dropped and the operation succeeds without touching the inner sender.
template <class U, class T, class Inner>
class MapProgressSender {
public:
    MapProgressSender(Inner inner, std::function<std::optional<T>(U)> map)
        : inner_(std::move(inner)), map_(std::make_shared<std::function<std::optional<T>(U)>>(std::move(map))) {}

    selvras::rt::awaitable<ProgressResult> send(U event) const {
        auto mapped = (*map_)(std::move(event));
        if (!mapped) co_return ProgressResult();
        co_return co_await inner_.send(std::move(*mapped));
    }
    ProgressResult try_send(U event) const {
        auto mapped = (*map_)(std::move(event));
        if (!mapped) return {};
        return inner_.try_send(std::move(*mapped));
    }
    ProgressResult blocking_send(U event) const {
        auto mapped = (*map_)(std::move(event));
        if (!mapped) return {};
        return inner_.blocking_send(std::move(*mapped));
    }
    uint64_t new_id() const { return inner_.new_id(); }

private:
    Inner inner_;
    std::shared_ptr<std::function<std::optional<T>(U)>> map_;
};

// The non-waiting fan-out to several subscribers: a closed subscriber leaves
// the list, a full one misses this event. Never fails, never waits.
template <class T>
void progress_broadcast(std::vector<AsyncChannelProgressSender<T>>& subscribers, const T& event) {
    std::erase_if(subscribers, [&](const AsyncChannelProgressSender<T>& s) {
        return !s.try_send(T(event)).has_value();
    });
}

}  // namespace pellix::blobs
