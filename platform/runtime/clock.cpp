#include "platform/runtime/clock.hpp"

#include "platform/runtime/runtime.hpp"

namespace selvras::rt {

std::uint64_t SystemClock::unix_seconds() const {
    auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
    return seconds > 0 ? static_cast<std::uint64_t>(seconds) : 0;
}

awaitable<void> SystemClock::sleep(std::chrono::milliseconds duration) { return rt::sleep(duration); }

}  // namespace selvras::rt
