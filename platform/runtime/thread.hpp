// Plain operating-system threads that report how they ended.
//
// A panic (or any exception) escaping the top of a bare std::thread ends the
// process. A thread started with `spawn_thread` instead ends alone: its handle
// reports JoinError::panicked, after the callable and what it owned were
// destroyed (a one-shot reply it still owed answers with an error).
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>

#include "platform/runtime/detail/task_state.hpp"

namespace selvras::rt {

struct ThreadOptions {
    std::string name;            // the system keeps the first 15 bytes
    std::size_t stack_size = 0;  // 0: the system's default
};

namespace detail {
struct StartedThread {
    std::shared_ptr<void> native;  // the joinable thread; detached when released
};
std::expected<StartedThread, std::error_code> start_thread(const ThreadOptions& options,
                                                           std::move_only_function<void()> body);
void join_thread(StartedThread& thread);
bool is_current_thread(const StartedThread& thread);
}  // namespace detail

// Owns a kit thread. Move-only. Dropping it detaches the thread. Any thread
// but the owned one may join.
template <class R>
class ThreadHandle {
public:
    ThreadHandle(detail::StartedThread thread, std::shared_ptr<detail::TaskState<R>> state)
        : thread_(std::move(thread)), state_(std::move(state)) {}

    // Waits for the thread to end; its value or the panic that ended it.
    std::expected<R, JoinError> join() {
        SLV_ASSERT(!detail::is_current_thread(thread_), "a thread tried to join itself");
        detail::join_thread(thread_);
        return state_->take();
    }
    bool is_finished() const { return state_->is_finished(); }

private:
    detail::StartedThread thread_;
    std::shared_ptr<detail::TaskState<R>> state_;
};

// Starts `body()` on a new thread; fails only when the system refuses one.
template <class F>
requires std::invocable<F&> std::expected<ThreadHandle<std::invoke_result_t<F&>>, std::error_code>
spawn_thread(ThreadOptions options, F body) {
    using R = std::invoke_result_t<F&>;
    auto state = std::make_shared<detail::TaskState<R>>();
    auto started =
        detail::start_thread(options, [body = std::optional<F>(std::move(body)), state]() mutable {
            std::exception_ptr failure;
            try {
                if constexpr (std::is_void_v<R>) {
                    std::invoke(*body);
                } else {
                    state->value.emplace(std::invoke(*body));
                }
            } catch (...) {
                failure = std::current_exception();
            }
            body.reset();  // what the thread owned goes before its handle reports
            state->finish(failure, "a thread");
        });
    if (!started) {
        return std::unexpected(started.error());
    }
    return ThreadHandle<R>(std::move(*started), std::move(state));
}

}  // namespace selvras::rt
