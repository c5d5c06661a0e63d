// Cancellation tokens: a shared flag that tasks watch, in a tree. Cancelling a
// token cancels all of its children (and theirs); cancelling a child leaves
// its parent alone. A token stays cancelled.
//
// Copies of a token share one state; any thread may cancel or query a token.
// A child keeps its parent alive; a parent does not keep its children alive.
//
// To stop a wait when a token fires, use run_until_cancelled; for racing
// other awaitables against each other, Asio's operators work with every wait
// of the kit (boost/asio/experimental/awaitable_operators.hpp:
// `co_await (inbox.recv() || token.cancelled())`; the loser is cancelled).
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "platform/runtime/runtime.hpp"

namespace selvras::rt {

namespace detail {
class TokenState;
awaitable<void> token_cancelled(std::shared_ptr<TokenState> state);
}  // namespace detail

struct Cancelled {
    static constexpr const char* message() { return "cancelled"; }
};

class DropGuard;

class CancellationToken {
public:
    // A new root token, not cancelled.
    CancellationToken();

    // A token that is cancelled with this one (already cancelled if this one is).
    CancellationToken child_token() const;
    void cancel() const;
    bool is_cancelled() const;

    // Returns once the token is cancelled. Cancelling the awaiting task
    // throws operation_aborted as for every wait of the kit.
    awaitable<void> cancelled() const { return detail::token_cancelled(state_); }
    // Blocks the calling (non-worker) thread until the token is cancelled.
    void wait_blocking() const;

    // Runs `task` inline until it ends or the token is cancelled; in the
    // second case the task is cancelled, awaited, and Cancelled is returned.
    // A value that arrives together with the cancellation wins.
    template <class T>
    awaitable<std::expected<T, Cancelled>> run_until_cancelled(awaitable<T> task) const {
        detail::Outcome<T> out;
        if (!is_cancelled()) {
            co_await detail::race(detail::run_into(std::move(task), out), out.done, cancelled());
        }
        co_return detail::take_outcome<T, Cancelled>(out);
    }

    // A guard that cancels this token when it is dropped.
    DropGuard drop_guard() const;

private:
    explicit CancellationToken(std::shared_ptr<detail::TokenState> state)
        : state_(std::move(state)) {}
    std::shared_ptr<detail::TokenState> state_;
};

// Cancels its token when dropped, unless disarmed. Move-only.
class DropGuard {
public:
    explicit DropGuard(CancellationToken token) : token_(std::move(token)) {}
    DropGuard(DropGuard&&) noexcept = default;
    DropGuard& operator=(DropGuard&& other) noexcept {
        if (this != &other) {
            if (token_) {
                token_->cancel();
            }
            token_ = std::move(other.token_);
            other.token_.reset();
        }
        return *this;
    }
    DropGuard(const DropGuard&) = delete;
    DropGuard& operator=(const DropGuard&) = delete;
    ~DropGuard() {
        if (token_) {
            token_->cancel();
        }
    }

    // Gives the token back without cancelling it.
    CancellationToken disarm() && {
        auto token = std::move(*token_);
        token_.reset();
        return token;
    }

private:
    std::optional<CancellationToken> token_;
};

inline DropGuard CancellationToken::drop_guard() const {
    return DropGuard(*this);
}

}  // namespace selvras::rt
