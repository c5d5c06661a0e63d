// Diagnostics of the blob package. Warnings and errors go to standard error,
// one line each with the target in front; debug and trace events are not
// recorded (the system installs no recorder for them).
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace pellix::blobs::log {

void write(std::string_view level, std::string_view target, std::string_view message);

template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write("WARN", target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
    write("ERROR", target, fmt::format(f, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view, fmt::format_string<Args...>, Args&&...) {}

}  // namespace pellix::blobs::log
