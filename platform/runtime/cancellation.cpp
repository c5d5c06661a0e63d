/*
 * Backs each CancellationToken with a shared TokenState: an atomic flag, a wait queue for tasks
 * and threads, and weak links down to its children, while each linked child owns its parent.
 * Cancelling sets the flag and wakes waiters under the state's mutex, then cancels every child
 * still alive.
 */
#include "platform/runtime/cancellation.hpp"

#include <atomic>
#include <list>
#include <vector>

namespace selvras::rt {

namespace detail {

class TokenState : public std::enable_shared_from_this<TokenState> {
public:
    TokenState() = default;
    // Only a linked child has parent_; it erases its own list entry, and the parent cannot be gone
    // yet because parent_ still owns it.
    ~TokenState() {
        if (parent_) {
            std::lock_guard lock(parent_->mutex_);
            parent_->children_.erase(position_);
        }
    }

    static std::shared_ptr<TokenState> child_of(const std::shared_ptr<TokenState>& parent) {
        auto child = std::make_shared<TokenState>();
        std::lock_guard lock(parent->mutex_);
        if (parent->cancelled_.load(std::memory_order_relaxed)) {
            child->cancelled_.store(true, std::memory_order_release);
            return child;  // nothing will cancel it later; no link needed
        }
        // The child owns its parent while the parent sees it only weakly, so a parent never keeps
        // its children alive; position_ lets the destructor erase in constant time.
        child->parent_ = parent;
        child->position_ = parent->children_.insert(parent->children_.end(), child);
        return child;
    }

    void cancel() {
        std::vector<std::shared_ptr<TokenState>> children;
        {
            std::lock_guard lock(mutex_);
            // A second cancel ends here, so waiters are woken and children visited once.
            if (cancelled_.load(std::memory_order_relaxed)) {
                return;
            }
            cancelled_.store(true, std::memory_order_release);
            waiters_.wake_all();
            for (auto& weak : children_) {
                // A child whose last owner is gone is being destroyed and
                // waits for our mutex to unlink itself; skip it.
                if (auto child = weak.lock()) {
                    children.push_back(std::move(child));
                }
            }
        }
        // This runs after the lock is released: `children` may hold a child's last reference, and
        // that child's destructor locks mutex_ to unlink itself, which would deadlock on a held
        // std::mutex.
        for (auto& child : children) {
            child->cancel();
        }
    }

    bool is_cancelled() const { return cancelled_.load(std::memory_order_acquire); }

    awaitable<void> wait() {
        if (is_cancelled()) {
            co_return;
        }
        auto ready = [this] { return cancelled_.load(std::memory_order_relaxed); };
        co_await park(waiters_, std::make_shared<WaitNode>(), ready);
    }

    void wait_blocking() {
        auto ready = [this] { return cancelled_.load(std::memory_order_relaxed); };
        park_blocking(waiters_, std::make_shared<WaitNode>(), ready);
    }

private:
    std::mutex mutex_;
    std::atomic<bool> cancelled_{false};
    WaitQueue waiters_{mutex_};
    std::list<std::weak_ptr<TokenState>> children_;
    std::shared_ptr<TokenState> parent_;
    std::list<std::weak_ptr<TokenState>>::iterator position_;
};

// The state is taken by value, so the coroutine frame keeps it alive while parked even if every
// token copy is dropped first.
awaitable<void> token_cancelled(std::shared_ptr<TokenState> state) {
    co_await state->wait();
}

}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken CancellationToken::child_token() const {
    return CancellationToken(detail::TokenState::child_of(state_));
}

void CancellationToken::cancel() const {
    state_->cancel();
}

bool CancellationToken::is_cancelled() const {
    return state_->is_cancelled();
}

void CancellationToken::wait_blocking() const {
    state_->wait_blocking();
}

}  // namespace selvras::rt
