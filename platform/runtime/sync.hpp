// Asynchronous locks and a counting semaphore for state shared between tasks.
//
// Waiting is first come, first served: a writer waiting for an RwLock holds
// back readers that arrive after it (no writer starvation), and a waiter
// needing several permits holds back later ones. A task awaiting any of these
// can be cancelled (operation_aborted); it then holds nothing.
//
// The lock objects must outlive their guards and waiters (keep them in the
// shared state they guard). A SemaphorePermit keeps its semaphore's state
// alive by itself. Guards and permits may be released on any thread. The
// *_blocking forms are for plain threads and the blocking pool; they panic on
// a runtime worker thread. Holding a guard across a co_await is allowed (that
// is what these locks are for); holding one while blocking is not.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/detail/wait_queue.hpp"

namespace selvras::rt {

namespace detail {

// The lock of RwLock and Mutex, without the value.
class RwLockCore {
public:
    RwLockCore();
    RwLockCore(const RwLockCore&) = delete;
    RwLockCore& operator=(const RwLockCore&) = delete;

    awaitable<void> lock_shared();
    awaitable<void> lock();
    void lock_shared_blocking();
    void lock_blocking();
    bool try_lock_shared();
    bool try_lock();
    void unlock_shared();
    void unlock();

private:
    struct Node;
    bool take_shared_locked();
    bool take_exclusive_locked();
    void grant_locked();

    std::mutex mutex_;
    std::size_t readers_ = 0;
    bool writer_ = false;
    WaitQueue waiters_{mutex_};
};

}  // namespace detail

// Shared access to the value of an RwLock. Move-only; releases on drop.
template <class T>
class ReadGuard {
public:
    ReadGuard(ReadGuard&& other) noexcept
        : core_(std::exchange(other.core_, nullptr)), value_(other.value_) {}
    ReadGuard& operator=(ReadGuard&&) = delete;
    ~ReadGuard() {
        if (core_ != nullptr) {
            core_->unlock_shared();
        }
    }
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

private:
    template <class>
    friend class RwLock;
    ReadGuard(detail::RwLockCore* core, const T* value) : core_(core), value_(value) {}
    detail::RwLockCore* core_;
    const T* value_;
};

// Exclusive access to the value of an RwLock or a Mutex. Move-only.
template <class T>
class WriteGuard {
public:
    WriteGuard(WriteGuard&& other) noexcept
        : core_(std::exchange(other.core_, nullptr)), value_(other.value_) {}
    WriteGuard& operator=(WriteGuard&&) = delete;
    ~WriteGuard() {
        if (core_ != nullptr) {
            core_->unlock();
        }
    }
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

private:
    template <class>
    friend class RwLock;
    template <class>
    friend class Mutex;
    WriteGuard(detail::RwLockCore* core, T* value) : core_(core), value_(value) {}
    detail::RwLockCore* core_;
    T* value_;
};

template <class T>
using MutexGuard = WriteGuard<T>;

// A value behind an asynchronous read-write lock: any number of readers or
// one writer. Fair (see the top of this file).
template <class T>
class RwLock {
public:
    template <class... Args>
    explicit RwLock(Args&&... args) : value_(std::forward<Args>(args)...) {}

    awaitable<ReadGuard<T>> read() {
        co_await core_.lock_shared();
        co_return ReadGuard<T>(&core_, &value_);
    }
    awaitable<WriteGuard<T>> write() {
        co_await core_.lock();
        co_return WriteGuard<T>(&core_, &value_);
    }
    std::optional<ReadGuard<T>> try_read() {
        if (!core_.try_lock_shared()) {
            return std::nullopt;
        }
        return ReadGuard<T>(&core_, &value_);
    }
    std::optional<WriteGuard<T>> try_write() {
        if (!core_.try_lock()) {
            return std::nullopt;
        }
        return WriteGuard<T>(&core_, &value_);
    }
    ReadGuard<T> read_blocking() {
        core_.lock_shared_blocking();
        return ReadGuard<T>(&core_, &value_);
    }
    WriteGuard<T> write_blocking() {
        core_.lock_blocking();
        return WriteGuard<T>(&core_, &value_);
    }

private:
    detail::RwLockCore core_;
    T value_;
};

// A value behind an asynchronous mutex. Fair.
template <class T>
class Mutex {
public:
    template <class... Args>
    explicit Mutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    awaitable<MutexGuard<T>> lock() {
        co_await core_.lock();
        co_return MutexGuard<T>(&core_, &value_);
    }
    std::optional<MutexGuard<T>> try_lock() {
        if (!core_.try_lock()) {
            return std::nullopt;
        }
        return MutexGuard<T>(&core_, &value_);
    }
    MutexGuard<T> lock_blocking() {
        core_.lock_blocking();
        return MutexGuard<T>(&core_, &value_);
    }

private:
    detail::RwLockCore core_;
    T value_;
};

enum class AcquireError { closed };
enum class TryAcquireError { closed, no_permits };
std::string_view to_string(AcquireError e);
std::string_view to_string(TryAcquireError e);

namespace detail {
class SemaphoreState;
}

// Permits taken from a Semaphore; given back when dropped. Move-only.
class SemaphorePermit {
public:
    SemaphorePermit(SemaphorePermit&& other) noexcept
        : state_(std::move(other.state_)), count_(std::exchange(other.count_, 0)) {}
    SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
    ~SemaphorePermit();
    std::size_t count() const { return count_; }

private:
    friend class Semaphore;
    SemaphorePermit(std::shared_ptr<detail::SemaphoreState> state, std::size_t count)
        : state_(std::move(state)), count_(count) {}
    std::shared_ptr<detail::SemaphoreState> state_;
    std::size_t count_;
};

// A counting semaphore. Any thread may call any member. Closing it fails
// every waiting and later acquire; permits already out stay valid.
class Semaphore {
public:
    explicit Semaphore(std::size_t permits);
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;
    ~Semaphore();

    awaitable<std::expected<SemaphorePermit, AcquireError>> acquire(std::size_t count = 1);
    std::expected<SemaphorePermit, AcquireError> acquire_blocking(std::size_t count = 1);
    // Fails with no_permits when the permits are not there or others wait first.
    std::expected<SemaphorePermit, TryAcquireError> try_acquire(std::size_t count = 1);

    void add_permits(std::size_t count);
    std::size_t available_permits() const;
    void close();
    bool is_closed() const;

private:
    std::shared_ptr<detail::SemaphoreState> state_;
};

}  // namespace selvras::rt
