/*
 * Fair waiting for RwLockCore, which backs both RwLock and Mutex, and for the counting semaphore.
 * Every acquire first tries a take under its mutex. If that fails, it parks a node in a WaitQueue,
 * and the same take function is passed to park as the ready check. Each release runs grant_locked,
 * which walks the queue head in arrival order. For each waiter it can serve, it takes the lock or
 * permits on that waiter's behalf, then wakes it. Each queue's cancel callback runs grant_locked
 * again, so a head waiter that leaves never strands the waiters behind it. SemaphoreState is
 * shared by the Semaphore and all its permits.
 */
#include "platform/runtime/sync.hpp"

#include "platform/panic.hpp"

namespace selvras::rt {

// ---- RwLockCore -----------------------------------------------------------

namespace detail {

// exclusive tells grant_locked whether this waiter is a writer, who needs the lock to itself, or a
// reader, who can join others.
struct RwLockCore::Node : WaitNode {
    explicit Node(bool exclusive) : exclusive(exclusive) {}
    const bool exclusive;
};

RwLockCore::RwLockCore() {
    // A writer that gives up while first in line may have held back readers.
    waiters_.set_on_cancel([](void* self) { static_cast<RwLockCore*>(self)->grant_locked(); },
                           this);
}

bool RwLockCore::take_shared_locked() {
    // A reader refuses while anyone is queued, even if only readers hold the lock, so it cannot
    // overtake a waiting writer; with readers_ = 1 and a writer queued, a new reader queues too.
    if (writer_ || !waiters_.empty()) {
        return false;
    }
    ++readers_;
    return true;
}

bool RwLockCore::take_exclusive_locked() {
    // A writer needs no holder of either kind and nobody ahead of it.
    if (writer_ || readers_ != 0 || !waiters_.empty()) {
        return false;
    }
    writer_ = true;
    return true;
}

// Hands the lock to the waiters at the head of the line that can have it now.
void RwLockCore::grant_locked() {
    // Readers at the head are granted one after another until a writer is reached; given queue [R,
    // R, W, R] after a writer leaves, readers_ becomes 2 and W and the last R keep waiting.
    while (!waiters_.empty()) {
        auto* next = waiters_.front_as<Node>();
        if (next->exclusive) {
            if (!writer_ && readers_ == 0) {
                writer_ = true;
                waiters_.wake_front();
            }
            // Stop even after granting a writer, since nobody may share with it.
            return;
        }
        // A reader can reach the head while a writer holds, for instance when the queued writer
        // ahead of it was cancelled.
        if (writer_) {
            return;
        }
        ++readers_;
        waiters_.wake_front();
    }
}

awaitable<void> RwLockCore::lock_shared() {
    // The fast path takes an uncontended lock without allocating a node or touching the queue.
    if (try_lock_shared()) {
        co_return;
    }
    auto ready = [this] { return take_shared_locked(); };
    co_await park(waiters_, std::make_shared<Node>(false), ready);
}

awaitable<void> RwLockCore::lock() {
    if (try_lock()) {
        co_return;
    }
    auto ready = [this] { return take_exclusive_locked(); };
    co_await park(waiters_, std::make_shared<Node>(true), ready);
}

// The blocking forms skip the fast path and go straight to park_blocking, which does the same take
// as its ready check.
void RwLockCore::lock_shared_blocking() {
    auto ready = [this] { return take_shared_locked(); };
    park_blocking(waiters_, std::make_shared<Node>(false), ready);
}

void RwLockCore::lock_blocking() {
    auto ready = [this] { return take_exclusive_locked(); };
    park_blocking(waiters_, std::make_shared<Node>(true), ready);
}

bool RwLockCore::try_lock_shared() {
    std::lock_guard lock(mutex_);
    return take_shared_locked();
}

bool RwLockCore::try_lock() {
    std::lock_guard lock(mutex_);
    return take_exclusive_locked();
}

void RwLockCore::unlock_shared() {
    std::lock_guard lock(mutex_);
    SLV_ASSERT(readers_ > 0 && !writer_, "released a read lock that was not held");
    // Only the last reader leaving can free a writer at the head of the queue.
    if (--readers_ == 0) {
        grant_locked();
    }
}

void RwLockCore::unlock() {
    std::lock_guard lock(mutex_);
    SLV_ASSERT(writer_, "released a write lock that was not held");
    // writer_ is cleared before granting so grant_locked can hand the lock to the next writer or
    // to the readers at the head.
    writer_ = false;
    grant_locked();
}

// ---- Semaphore ------------------------------------------------------------

class SemaphoreState {
public:
    // A head waiter leaving, for example one needing 5 permits when 3 are free, may have been
    // holding back smaller requests behind it.
    explicit SemaphoreState(std::size_t permits) : available_(permits) {
        waiters_.set_on_cancel(
            [](void* self) { static_cast<SemaphoreState*>(self)->grant_locked(); }, this);
    }

    struct Node : WaitNode {
        explicit Node(std::size_t needed) : needed(needed) {}
        const std::size_t needed;
        // Set only by close(), so the woken waiter knows it got no permits.
        bool closed = false;  // woken by close(), with no permits
    };

    // Under the mutex: takes the permits if nobody waits before us.
    std::optional<TryAcquireError> take_locked(std::size_t count) {
        // Closed is checked first, so a closed semaphore reports closed even when it has enough
        // permits.
        if (closed_) {
            return TryAcquireError::closed;
        }
        // Refusing while anyone waits keeps arrival order, even when enough permits are free.
        if (!waiters_.empty() || available_ < count) {
            return TryAcquireError::no_permits;
        }
        available_ -= count;
        return std::nullopt;
    }

    void grant_locked() {
        while (!waiters_.empty()) {
            auto* next = waiters_.front_as<Node>();
            // Order is strict: with 1 free, a head needing 2 and a next waiter needing 1, nobody
            // is woken.
            if (next->needed > available_) {
                return;
            }
            // Permits are deducted before the wake, so the woken waiter already owns them.
            available_ -= next->needed;
            waiters_.wake_front();
        }
    }

    void release(std::size_t count) {
        std::lock_guard lock(mutex_);
        available_ += count;
        grant_locked();
    }

    void close() {
        std::lock_guard lock(mutex_);
        closed_ = true;
        // Every waiter is failed; available_ is untouched, so permits already out still come back
        // on release.
        while (!waiters_.empty()) {
            waiters_.front_as<Node>()->closed = true;
            waiters_.wake_front();
        }
    }

    std::mutex mutex_;
    std::size_t available_;
    bool closed_ = false;
    WaitQueue waiters_{mutex_};
};

}  // namespace detail

std::string_view to_string(AcquireError) {
    return "semaphore closed";
}

std::string_view to_string(TryAcquireError e) {
    return e == TryAcquireError::closed ? "semaphore closed" : "no permits available";
}

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
    if (this != &other) {
        // The permits this one already holds are given back before it takes over other's; a
        // moved-from permit has count 0 and gives back nothing.
        if (state_ && count_ != 0) {
            state_->release(count_);
        }
        state_ = std::move(other.state_);
        count_ = std::exchange(other.count_, 0);
    }
    return *this;
}

SemaphorePermit::~SemaphorePermit() {
    if (state_ && count_ != 0) {
        state_->release(count_);
    }
}

Semaphore::Semaphore(std::size_t permits)
    : state_(std::make_shared<detail::SemaphoreState>(permits)) {}

Semaphore::~Semaphore() = default;

awaitable<std::expected<SemaphorePermit, AcquireError>> Semaphore::acquire(std::size_t count) {
    // The local shared_ptr keeps the state alive across the suspension, and the code after park
    // reads only it, never this.
    auto state = state_;
    {
        // The lock_guard's scope ends before park, so the mutex is not held while the coroutine is
        // suspended.
        std::lock_guard lock(state->mutex_);
        auto refused = state->take_locked(count);
        if (!refused) {
            co_return SemaphorePermit(state, count);
        }
        if (*refused == TryAcquireError::closed) {
            co_return std::unexpected(AcquireError::closed);
        }
    }
    auto node = std::make_shared<detail::SemaphoreState::Node>(count);
    bool closed_now = false;
    // The check runs again inside park; closed_now records a close that happened between the first
    // try and queuing, and returning true on close stops the wait at once.
    auto ready = [&] {
        auto refused = state->take_locked(count);
        closed_now = refused == TryAcquireError::closed;
        return !refused || closed_now;
    };
    co_await park(state->waiters_, node, ready);
    // A close is seen in one of two ways: either by the ready check, or by close() marking the
    // node when it wakes it.
    if (closed_now || node->closed) {
        co_return std::unexpected(AcquireError::closed);
    }
    co_return SemaphorePermit(state, count);
}

std::expected<SemaphorePermit, AcquireError> Semaphore::acquire_blocking(std::size_t count) {
    auto node = std::make_shared<detail::SemaphoreState::Node>(count);
    bool closed_now = false;
    auto ready = [&] {
        auto refused = state_->take_locked(count);
        closed_now = refused == TryAcquireError::closed;
        return !refused || closed_now;
    };
    park_blocking(state_->waiters_, node, ready);
    if (closed_now || node->closed) {
        return std::unexpected(AcquireError::closed);
    }
    return SemaphorePermit(state_, count);
}

std::expected<SemaphorePermit, TryAcquireError> Semaphore::try_acquire(std::size_t count) {
    std::lock_guard lock(state_->mutex_);
    // try_acquire never queues; both refusals take nothing.
    if (auto refused = state_->take_locked(count)) {
        return std::unexpected(*refused);
    }
    return SemaphorePermit(state_, count);
}

void Semaphore::add_permits(std::size_t count) {
    state_->release(count);
}

std::size_t Semaphore::available_permits() const {
    std::lock_guard lock(state_->mutex_);
    return state_->available_;
}

void Semaphore::close() {
    state_->close();
}

bool Semaphore::is_closed() const {
    std::lock_guard lock(state_->mutex_);
    return state_->closed_;
}

}  // namespace selvras::rt
