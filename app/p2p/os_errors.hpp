// The texts the transfer commands give the front end for failures of the
// operating system and of the blocking pool, and file work run on that pool.
#pragma once

#include <expected>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "platform/runtime/runtime.hpp"

namespace selvras::p2p {

inline constexpr const char* background_task_failed = "background task failed";

// "No such file or directory (os error 2)".
inline std::string os_error_text(const std::error_code& error) {
    return fmt::format("{} (os error {})", error.message(), error.value());
}

// Runs `job` (answering std::expected<T, std::string>) on the blocking pool.
template <class T, class Job>
rt::awaitable<std::expected<T, std::string>> run_blocking(Job job) {
    auto running = rt::spawn_blocking(std::move(job));
    auto done = co_await running.join();
    if (!done) co_return std::unexpected(std::string(background_task_failed));
    co_return std::move(*done);
}

}  // namespace selvras::p2p
