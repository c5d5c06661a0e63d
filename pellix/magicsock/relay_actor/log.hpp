// The diagnostic events of the relay actors, under their module's target.
#pragma once

#include <string_view>

#include "pellix/base/log.hpp"

namespace pellix::relay_actor {

inline constexpr std::string_view kTarget = "pellix::magicsock::relay_actor";

template <class... Args>
void debug(fmt::format_string<Args...> f, Args&&... args) {
    log::event(log::Level::debug, kTarget, f, std::forward<Args>(args)...);
}
template <class... Args>
void warn(fmt::format_string<Args...> f, Args&&... args) {
    log::event(log::Level::warn, kTarget, f, std::forward<Args>(args)...);
}

}  // namespace pellix::relay_actor
