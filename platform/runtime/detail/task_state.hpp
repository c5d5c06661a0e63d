// The shared record of one task, blocking job or kit thread: how it ended and
// who waits for it. Owned by shared_ptr: by its join handle, by the runtime
// while it runs, and by a task group it belongs to.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/panic.hpp"
#include "platform/runtime/detail/wait_queue.hpp"

namespace selvras::rt {

// Why a task, blocking job or kit thread ended without its value.
class JoinError {
public:
    enum class Kind { cancelled, panicked };

    static JoinError cancelled() { return JoinError(Kind::cancelled, {}, {}); }
    static JoinError panicked(std::string what, std::exception_ptr cause) {
        return JoinError(Kind::panicked, std::move(what), std::move(cause));
    }

    Kind kind() const { return kind_; }
    bool is_cancelled() const { return kind_ == Kind::cancelled; }
    bool is_panic() const { return kind_ == Kind::panicked; }
    // What the panic (or other escaping exception) said; empty when cancelled.
    const std::string& panic_message() const { return what_; }
    // "task was cancelled", or "task panicked: " and what broke.
    std::string message() const;
    // Continues the unwinding in the caller: rethrows the exception that ended
    // the task, or system_error(operation_aborted) for a cancelled one.
    [[noreturn]] void rethrow() const;

private:
    JoinError(Kind kind, std::string what, std::exception_ptr cause)
        : kind_(kind), what_(std::move(what)), cause_(std::move(cause)) {}

    Kind kind_;
    std::string what_;
    std::exception_ptr cause_;
};

namespace detail {

class GroupCore;

class TaskCore : public std::enable_shared_from_this<TaskCore> {
public:
    struct Launch;  // how a coroutine task is reached for cancellation (runtime.cpp)

    TaskCore();
    TaskCore(const TaskCore&) = delete;
    TaskCore& operator=(const TaskCore&) = delete;
    virtual ~TaskCore();

    // Any thread. Asks the task to stop at its next wait; a blocking job that
    // has not started yet never starts. No effect once finished.
    void abort();
    bool is_finished() const;

    boost::asio::awaitable<void> wait_finished();
    void wait_finished_blocking();

    // The runtime's side.
    void set_launch(std::unique_ptr<Launch> launch);
    std::unique_ptr<Launch> take_launch();
    void mark_spawned();
    void set_group(std::weak_ptr<GroupCore> group) { group_ = std::move(group); }
    // Something the task uses by reference (the lambda that made it); let go
    // when the task ends, before its joiners hear of it.
    void keep_alive(std::shared_ptr<void> owned) { keep_alive_ = std::move(owned); }
    bool abort_requested() const;
    // For blocking jobs and threads: false when aborted before starting.
    bool try_begin();
    // Records how the task ended (null: it returned) and wakes its joiners;
    // a panic is reported on standard error as coming from `who`.
    void finish(std::exception_ptr failure, const char* who = "a task");
    void finish_cancelled();

protected:
    // After finishing: the error, if any. Callers hold mutex_.
    const std::optional<JoinError>& error_locked() const { return error_; }
    void mark_taken_locked();
    mutable std::mutex mutex_;

private:
    void emit_cancel();
    void post_cancel_locked();

    WaitQueue joiners_{mutex_};
    bool spawned_ = false;
    bool finished_ = false;
    bool abort_requested_ = false;
    bool taken_ = false;
    std::optional<JoinError> error_;
    std::unique_ptr<Launch> launch_;
    std::weak_ptr<GroupCore> group_;
    std::shared_ptr<void> keep_alive_;
};

template <class T>
class TaskState final : public TaskCore {
public:
    std::optional<T> value;  // written by the task before it finishes

    std::expected<T, JoinError> take() {
        std::lock_guard lock(mutex_);
        mark_taken_locked();
        if (error_locked()) {
            return std::unexpected(*error_locked());
        }
        SLV_ASSERT(value.has_value(), "a task finished without its value");
        return std::move(*value);
    }
};

template <>
class TaskState<void> final : public TaskCore {
public:
    std::expected<void, JoinError> take() {
        std::lock_guard lock(mutex_);
        mark_taken_locked();
        if (error_locked()) {
            return std::unexpected(*error_locked());
        }
        return {};
    }
};

}  // namespace detail
}  // namespace selvras::rt
