// The texts the transfer commands give the front end for failures of the
// operating system and of the blocking pool.
#pragma once

#include <string>
#include <system_error>

#include <fmt/format.h>

namespace selvras::p2p {

inline constexpr const char* background_task_failed = "background task failed";

// "No such file or directory (os error 2)".
inline std::string os_error_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

}  // namespace selvras::p2p
