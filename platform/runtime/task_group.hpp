// A set of tasks owned together: spawn into it, take results as tasks end,
// and have every task still running cancelled when the group is dropped.
//
// The group is owned and used by one task or thread at a time (the owner);
// its tasks run on the runtime given at construction. Results are kept until
// taken with join_next, so a long-lived group should take them.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "platform/runtime/runtime.hpp"

namespace selvras::rt {

namespace detail {

class GroupCore : public std::enable_shared_from_this<GroupCore> {
public:
    GroupCore() = default;
    GroupCore(const GroupCore&) = delete;
    GroupCore& operator=(const GroupCore&) = delete;

    void add(const std::shared_ptr<TaskCore>& task);
    // The next task to have ended, or null when the group holds none.
    awaitable<std::shared_ptr<TaskCore>> next();
    void abort_all();
    std::size_t size() const;

private:
    friend void group_task_finished(GroupCore& group, std::shared_ptr<TaskCore> task);

    mutable std::mutex mutex_;
    std::unordered_set<std::shared_ptr<TaskCore>> running_;
    std::deque<std::shared_ptr<TaskCore>> ended_;
    WaitQueue waiters_{mutex_};
};

}  // namespace detail

template <class T>
class TaskGroup {
public:
    // Spawns on the runtime of `handle` (by default the calling thread's).
    explicit TaskGroup(Handle handle = Handle::current())
        : handle_(std::move(handle)), core_(std::make_shared<detail::GroupCore>()) {}
    TaskGroup(TaskGroup&&) noexcept = default;
    TaskGroup& operator=(TaskGroup&& other) noexcept {
        if (this != &other) {
            abort_all();
            handle_ = std::move(other.handle_);
            core_ = std::move(other.core_);
        }
        return *this;
    }
    // Cancels every task still running; does not wait for them.
    ~TaskGroup() { abort_all(); }

    void spawn(awaitable<T> task) {
        auto state = std::make_shared<detail::TaskState<T>>();
        launch(state, std::move(task));
    }
    template <detail::TaskFactory F>
    requires std::same_as<detail::factory_value_t<F>, T>
    void spawn(F make_task) {
        auto state = std::make_shared<detail::TaskState<T>>();
        auto task = detail::make_task(std::move(make_task), *state);
        launch(state, std::move(task));
    }

    // The result of the next task to end (in the order they end), or nullopt
    // once the group holds no task.
    awaitable<std::optional<std::expected<T, JoinError>>> join_next() {
        auto core = core_;
        auto task = co_await core->next();
        if (!task) {
            co_return std::nullopt;
        }
        co_return std::static_pointer_cast<detail::TaskState<T>>(task)->take();
    }

    // Cancels every task and waits until all have ended, dropping results.
    awaitable<void> shutdown() {
        abort_all();
        for (;;) {
            auto next = co_await join_next();  // not in the loop's condition: see awaitable.hpp
            if (!next) {
                break;
            }
        }
    }

    void abort_all() {
        if (core_) {
            core_->abort_all();
        }
    }
    // Tasks running or ended but not yet taken.
    std::size_t size() const { return core_ ? core_->size() : 0; }
    bool empty() const { return size() == 0; }

private:
    void launch(const std::shared_ptr<detail::TaskState<T>>& state, awaitable<T> task) {
        state->set_group(core_);
        core_->add(state);
        handle_.launch_state(state, std::move(task));
    }

    Handle handle_;
    std::shared_ptr<detail::GroupCore> core_;
};

}  // namespace selvras::rt
