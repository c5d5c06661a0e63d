// The scaffolding of the tests that kill a real process: the test binary runs
// itself again as a child that does work in a loop and reports a number
// through a pipe each time its work is durable; the parent kills it with
// SIGKILL at a moment of its choosing and answers every number reported, so
// the test can reopen what the child wrote and look for each one.
//
// Test support only: never linked into the application.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace selvras::testing {

struct KillRound {
    // The child: the one test of this binary that it runs.
    std::string gtest_filter;
    // Variables set in the child's environment, besides `report_fd_variable`.
    std::vector<std::pair<std::string, std::string>> environment;
    // The variable that names the pipe's write end in the child.
    std::string report_fd_variable;
    // How long the child runs before the kill; counted from its first report
    // (so a slow start on a loaded machine still leaves work to check) or
    // from its start (so kills also land in its start-up).
    std::chrono::milliseconds delay{0};
    bool delay_from_first_report = true;
    // How long a first report is waited for at the most.
    std::chrono::milliseconds first_report_limit = std::chrono::seconds(60);
};

// Runs the child, kills it with SIGKILL and answers the numbers it reported,
// in order; a text when it could not be started or ended on its own.
std::expected<std::vector<uint64_t>, std::string> run_and_kill(const KillRound& round);

// In the child: reports `n` on the pipe `fd_variable` names. Never returns
// on failure: the child ends with `failure_status`.
void report_to_parent(const char* fd_variable, uint64_t n, int failure_status);

}  // namespace selvras::testing
