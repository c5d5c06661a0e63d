// Results that tasks hand back to the download actor: a task pushes its one
// result and wakes the actor, which takes results one at a time whenever its
// wait picks this source. Nothing is taken before the actor asks for it, so
// a result that ends together with another is never lost.
//
// Shared between the actor and its tasks; any thread may push.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/runtime/waker.hpp"

namespace pellix::blobs::downloader {

template <class T>
class Completions {
public:
    explicit Completions(selvras::rt::Waker wake) : wake_(std::move(wake)) {}

    void push(T item) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(item));
        }
        wake_.wake();
    }
    std::optional<T> pop() {
        std::lock_guard lock(mutex_);
        if (items_.empty())
            return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        return item;
    }

private:
    selvras::rt::Waker wake_;
    std::mutex mutex_;
    std::deque<T> items_;
};

}  // namespace pellix::blobs::downloader
