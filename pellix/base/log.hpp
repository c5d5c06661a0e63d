// Diagnostic events of the networking stack: a level, a target (the module
// that raised it) and a text. Nothing is recorded unless a sink is installed
// (the application installs none, so it writes no log); tests install one to
// watch for events and the pellix-node tool prints them to standard error.
// Texts are only formatted when a sink wants the level. Any thread may emit.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <functional>
#include <string_view>

namespace pellix::log {

enum class Level { trace, debug, info, warn, error };

std::string_view to_string(Level level);

using Sink = std::function<void(Level, std::string_view target, std::string_view text)>;

// Installs `sink` for events at `min_level` and above; an empty sink removes
// it. Meant for start-up and tests: not while events are being emitted.
void set_sink(Sink sink, Level min_level = Level::trace);

namespace detail {
extern std::atomic<int> min_level;  // one past error when no sink is installed
void emit(Level level, std::string_view target, std::string_view text);
}  // namespace detail

inline bool enabled(Level level) {
    return static_cast<int>(level) >= detail::min_level.load(std::memory_order_relaxed);
}

template <class... Args>
void event(Level level, std::string_view target, fmt::format_string<Args...> format,
           Args&&... args) {
    if (enabled(level)) {
        detail::emit(level, target, fmt::format(format, std::forward<Args>(args)...));
    }
}

}  // namespace pellix::log
