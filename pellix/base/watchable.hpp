// A shared latest-value cell with a change counter, and watchers that let a
// task wait until the value differs from what it last saw. Not a queue: a
// watcher that falls behind sees only the newest value.
//
// `Watchable<T>` copies share one state and keep it alive; a `Watcher<T>`
// does not. When the last `Watchable` copy goes, every waiting watcher is
// woken and answers `Disconnected`, and so does every later call. Each
// waiting `updated()` parks exactly one waiter, which leaves the queue when it
// is woken or its task is cancelled, so waiters never pile up.
//
// Any thread may call anything. Locks: the state lock is released before the
// waiters' mutex is taken; the two are never held together.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <utility>

#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/detail/wait_queue.hpp"

namespace pellix {

struct Disconnected {
    static constexpr const char* message() { return "watchable disconnected"; }
    friend bool operator==(const Disconnected&, const Disconnected&) = default;
};

namespace detail {

template <class T>
struct WatchShared {
    explicit WatchShared(T v) : value(std::move(v)) {}

    mutable std::shared_mutex state_mutex;
    T value;
    std::atomic<uint64_t> epoch{1};

    std::mutex waiters_mutex;
    bool gone = false;  // under waiters_mutex
    selvras::rt::detail::WaitQueue waiters{waiters_mutex};
};

// Owned by the Watchable copies; its end disconnects the watchers.
template <class T>
struct WatchOwner {
    explicit WatchOwner(T v) : shared(std::make_shared<WatchShared<T>>(std::move(v))) {}
    ~WatchOwner() {
        std::lock_guard lock(shared->waiters_mutex);
        shared->gone = true;
        shared->waiters.wake_all();
    }
    std::shared_ptr<WatchShared<T>> shared;
};

}  // namespace detail

template <class T>
class Watcher;

template <class T>
class Watchable {
public:
    explicit Watchable(T initial) : owner_(std::make_shared<detail::WatchOwner<T>>(std::move(initial))) {}

    // Stores `value` when it differs from the current one, bumps the epoch,
    // wakes the watchers and returns the previous value; an equal value is
    // handed back as the error and changes nothing.
    std::expected<T, T> set(T value) {
        auto& s = *owner_->shared;
        std::optional<T> previous;
        {
            std::unique_lock lock(s.state_mutex);
            if (s.value == value) {
                return std::unexpected(std::move(value));
            }
            previous.emplace(std::exchange(s.value, std::move(value)));
            s.epoch.fetch_add(1, std::memory_order_release);
        }
        std::lock_guard lock(s.waiters_mutex);
        s.waiters.wake_all();
        return std::move(*previous);
    }

    T get() const {
        std::shared_lock lock(owner_->shared->state_mutex);
        return owner_->shared->value;
    }

    uint64_t epoch() const { return owner_->shared->epoch.load(std::memory_order_acquire); }

    // The current value counts as seen.
    Watcher<T> watch() const;

private:
    std::shared_ptr<detail::WatchOwner<T>> owner_;
};

template <class T>
class Watcher {
public:
    uint64_t epoch() const { return epoch_; }
    // Makes the current value count as unseen, so the next `updated()`
    // returns it at once (a stream that starts with the current value).
    void mark_current_unseen() {
        if (epoch_ > 0) {
            --epoch_;
        }
    }

    // The current value; the epoch seen is not changed.
    std::expected<T, Disconnected> get() const {
        auto s = live();
        if (!s) {
            return std::unexpected(Disconnected{});
        }
        std::shared_lock lock(s->state_mutex);
        return s->value;
    }

    // The next value not yet seen, or Disconnected once the source is gone.
    selvras::rt::awaitable<std::expected<T, Disconnected>> updated() {
        for (;;) {
            auto s = live();
            if (!s) {
                co_return std::unexpected(Disconnected{});
            }
            if (auto v = take_if_newer(*s)) {
                co_return std::move(*v);
            }
            const uint64_t seen = epoch_;
            auto ready = [&] {
                return s->gone || s->epoch.load(std::memory_order_acquire) > seen;
            };
            co_await selvras::rt::detail::park(s->waiters, std::make_shared<selvras::rt::detail::WaitNode>(),
                                              ready);
        }
    }

    // Non-waiting form of `updated()`: a newer value, Disconnected, or none.
    std::optional<std::expected<T, Disconnected>> try_updated() {
        std::optional<std::expected<T, Disconnected>> out;
        auto s = live();
        if (!s) {
            out.emplace(std::unexpect, Disconnected{});
        } else if (auto v = take_if_newer(*s)) {
            out.emplace(std::in_place, std::move(*v));
        }
        return out;
    }

private:
    friend class Watchable<T>;
    Watcher(std::weak_ptr<detail::WatchOwner<T>> owner, std::weak_ptr<detail::WatchShared<T>> shared,
            uint64_t epoch)
        : owner_(std::move(owner)), shared_(std::move(shared)), epoch_(epoch) {}

    std::shared_ptr<detail::WatchShared<T>> live() const {
        if (owner_.expired()) {
            return nullptr;
        }
        auto s = shared_.lock();
        if (!s) {
            return nullptr;
        }
        std::lock_guard lock(s->waiters_mutex);
        return s->gone ? nullptr : s;
    }

    std::optional<T> take_if_newer(detail::WatchShared<T>& s) {
        std::shared_lock lock(s.state_mutex);
        const uint64_t now = s.epoch.load(std::memory_order_acquire);
        if (now > epoch_) {
            epoch_ = now;
            return s.value;
        }
        return std::nullopt;
    }

    std::weak_ptr<detail::WatchOwner<T>> owner_;
    std::weak_ptr<detail::WatchShared<T>> shared_;
    uint64_t epoch_;
};

template <class T>
Watcher<T> Watchable<T>::watch() const {
    return Watcher<T>(owner_, owner_->shared, epoch());
}

}  // namespace pellix
