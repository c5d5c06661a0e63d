/*
 * Tracks a task group's members. add puts a task in running_; when the task finishes,
 * group_task_finished moves it to ended_ and wakes one waiter. next hands out finished tasks in
 * finish order, parks while any still run, and returns null once the group is empty. abort_all
 * aborts a copy of the running set.
 */
#include "platform/runtime/task_group.hpp"

#include <vector>

#include "platform/runtime/detail/internal.hpp"

namespace selvras::rt::detail {

void GroupCore::add(const std::shared_ptr<TaskCore>& task) {
    std::lock_guard lock(mutex_);
    running_.insert(task);
}

void group_task_finished(GroupCore& group, std::shared_ptr<TaskCore> task) {
    std::lock_guard lock(group.mutex_);
    // A task not in running_ is ignored, so it is never queued in ended_ twice.
    if (group.running_.erase(task) == 0) {
        return;
    }
    group.ended_.push_back(std::move(task));
    if (!group.waiters_.empty()) {
        // One waiter is woken for each finished task.
        group.waiters_.wake_front();
    }
}

awaitable<std::shared_ptr<TaskCore>> GroupCore::next() {
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (!ended_.empty()) {
                auto task = std::move(ended_.front());
                ended_.pop_front();
                co_return task;
            }
            if (running_.empty()) {
                // Null tells the caller nothing is left to wait for.
                co_return nullptr;
            }
        }
        auto ready = [this] { return !ended_.empty() || running_.empty(); };
        co_await park(waiters_, std::make_shared<WaitNode>(), ready);
    }
}

void GroupCore::abort_all() {
    std::vector<std::shared_ptr<TaskCore>> tasks;
    {
        std::lock_guard lock(mutex_);
        // The set is copied so each abort is called with mutex_ released.
        tasks.assign(running_.begin(), running_.end());
    }
    for (auto& t : tasks) {
        t->abort();
    }
}

std::size_t GroupCore::size() const {
    std::lock_guard lock(mutex_);
    return running_.size() + ended_.size();
}

}  // namespace selvras::rt::detail
