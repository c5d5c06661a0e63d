// Test support: every diagnostic line while alive (at `min_level` and above),
// for tests that watch what a task did. Any thread may log; the test thread
// asks.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/base/log.hpp"

namespace pellix::testing {

class LogCapture {
public:
    explicit LogCapture(log::Level min_level = log::Level::trace) {
        log::set_sink(
            [this](log::Level, std::string_view, std::string_view text) {
                std::lock_guard lock(mutex_);
                lines_.emplace_back(text);
                changed_.notify_all();
            },
            min_level);
    }
    ~LogCapture() { log::set_sink({}); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Waits (real time) until `count` lines contain `part`.
    bool wait_for(std::string_view part, std::size_t count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return count_locked(part) >= count; });
    }
    std::size_t count(std::string_view part) {
        std::lock_guard lock(mutex_);
        return count_locked(part);
    }
    bool contains(std::string_view part) { return count(part) > 0; }
    std::vector<std::string> matching(std::string_view part) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& l : lines_) {
            if (l.find(part) != std::string::npos) out.push_back(l);
        }
        return out;
    }
    // The index of the first line containing `part`; -1 when none does.
    long first(std::string_view part) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i].find(part) != std::string::npos) return static_cast<long>(i);
        }
        return -1;
    }

private:
    std::size_t count_locked(std::string_view part) const {
        return static_cast<std::size_t>(
            std::ranges::count_if(lines_, [&](const std::string& l) { return l.find(part) != std::string::npos; }));
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
};

}  // namespace pellix::testing
