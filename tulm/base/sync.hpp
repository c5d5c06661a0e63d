// A mutex that remembers a panic thrown while it was held.
//
// State behind a lock may be half-changed when a panic unwinds through the
// critical section; the runtime kit catches panics at task boundaries, so the
// process may go on. Every later acquisition of such a lock is then itself a
// fatal error instead of a silent use of broken state.
#pragma once

#include <exception>
#include <mutex>
#include <source_location>

#include "platform/panic.hpp"

namespace tulm {

class PoisoningMutex {
public:
    PoisoningMutex() = default;
    PoisoningMutex(const PoisoningMutex&) = delete;
    PoisoningMutex& operator=(const PoisoningMutex&) = delete;

    void lock() {
        mutex_.lock();
        if (poisoned_) [[unlikely]] {
            mutex_.unlock();
            selvras::panic("lock poisoned by a panic in an earlier holder");
        }
        exceptions_at_lock_ = std::uncaught_exceptions();
    }

    bool try_lock() {
        if (!mutex_.try_lock()) return false;
        if (poisoned_) [[unlikely]] {
            mutex_.unlock();
            selvras::panic("lock poisoned by a panic in an earlier holder");
        }
        exceptions_at_lock_ = std::uncaught_exceptions();
        return true;
    }

    void unlock() {
        if (std::uncaught_exceptions() > exceptions_at_lock_) poisoned_ = true;
        mutex_.unlock();
    }

    bool is_poisoned() const {
        std::lock_guard l(mutex_);
        return poisoned_;
    }

private:
    mutable std::mutex mutex_;
    bool poisoned_ = false;
    int exceptions_at_lock_ = 0;
};

}  // namespace tulm
