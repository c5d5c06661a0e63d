// Starting a program that must outlive us: it runs in a session of its own
// (no controlling terminal, not in our process group, so nothing sent to us
// reaches it), with none of our file descriptors (standard input, output and
// error read and write /dev/null), default signal handling and an empty
// signal mask. Nothing of it is kept: it is never waited for.
//
// Stateless; any thread.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <system_error>

namespace selvras {

// Starts `program` (a path, not looked up in PATH) with `args` after its own
// name, with our environment. Fails with the system's error when it cannot
// be started (missing, not executable, no resources).
std::error_code spawn_detached(const std::filesystem::path& program, std::span<const std::string> args);

}  // namespace selvras
