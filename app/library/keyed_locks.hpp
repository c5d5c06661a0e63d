// One asynchronous lock per key (a user identity), made on first use and
// dropped when no caller holds or waits for it any more. Work that must not
// overlap for one user (a manifest save, a catalog store) takes its user's
// lock; different users never wait for each other. Waiters are served in
// arrival order.
//
// Any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/runtime/sync.hpp"

namespace selvras::library {

class KeyedLocks {
public:
    struct Unit {};
    using Lock = rt::Mutex<Unit>;

    // The lock of `key`, shared with every other caller of the same key that
    // still keeps it.
    std::shared_ptr<Lock> get(std::string_view key) {
        std::lock_guard guard(mutex_);
        std::string name(key);
        if (auto found = locks_.find(name); found != locks_.end()) {
            if (auto lock = found->second.lock()) return lock;
        }
        if (locks_.size() >= sweep_at_) {
            std::erase_if(locks_, [](const auto& entry) { return entry.second.expired(); });
            sweep_at_ = std::max<std::size_t>(64, locks_.size() * 2);
        }
        auto lock = std::make_shared<Lock>();
        locks_[std::move(name)] = lock;
        return lock;
    }

private:
    std::mutex mutex_;
    std::unordered_map<std::string, std::weak_ptr<Lock>> locks_;
    std::size_t sweep_at_ = 64;
};

}  // namespace selvras::library
