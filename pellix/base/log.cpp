/*
 * Keeps one process-wide sink behind a mutex, and an atomic minimum level that `enabled` reads
 * without locking; set_sink changes both under the lock, and emit calls the sink while holding it,
 * so sink calls never overlap.
 */
#include "pellix/base/log.hpp"

#include <mutex>

namespace pellix::log {

namespace {
std::mutex sink_mutex;
Sink installed;
}  // namespace

namespace detail {
// Starts one past error, so no level passes `enabled` until a sink is installed.
std::atomic<int> min_level{static_cast<int>(Level::error) + 1};

void emit(Level level, std::string_view target, std::string_view text) {
    std::lock_guard lock(sink_mutex);
    if (installed) {
        installed(level, target, text);
    }
}
}  // namespace detail

std::string_view to_string(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return "INFO";
        case Level::warn: return "WARN";
        case Level::error: return "ERROR";
    }
    return "?";
}

void set_sink(Sink sink, Level min_level) {
    std::lock_guard lock(sink_mutex);
    installed = std::move(sink);
    detail::min_level.store(installed ? static_cast<int>(min_level)
                                      : static_cast<int>(Level::error) + 1);
}

}  // namespace pellix::log
