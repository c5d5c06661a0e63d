/*
 * Reruns this test binary as a child restricted to one gtest filter, kills it with SIGKILL after a
 * delay and decodes what it reported. The child writes each number as 8 little-endian bytes to a
 * pipe whose descriptor it finds in an environment variable; the parent polls the read end without
 * blocking and accepts only a child killed by that signal.
 */
#include "platform/process/testing/kill_child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <thread>

extern char** environ;

namespace selvras::testing {
namespace {

using Clock = std::chrono::steady_clock;

// The child's environment: this process's, with the round's variables in
// place of any of the same name. Built before the fork, so the child only
// calls exec.
std::vector<std::string> child_environment(const KillRound& round, int report_fd) {
    std::vector<std::pair<std::string, std::string>> added = round.environment;
    added.emplace_back(round.report_fd_variable, std::to_string(report_fd));
    std::vector<std::string> out;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        bool replaced = false;
        for (const auto& [name, value] : added) {
            // Only an exact name followed by '=' is replaced; a longer name sharing the prefix is
            // kept.
            if (text.size() > name.size() && text.starts_with(name) && text[name.size()] == '=') replaced = true;
        }
        if (!replaced) out.emplace_back(text);
    }
    for (const auto& [name, value] : added) out.push_back(name + "=" + value);
    return out;
}

}  // namespace

std::expected<std::vector<uint64_t>, std::string> run_and_kill(const KillRound& round) {
    const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string filter = "--gtest_filter=" + round.gtest_filter;
    int pipe_fds[2];
    // pipe sets no close-on-exec, so the write end survives execve and the child can write to the
    // descriptor number named in its environment.
    if (::pipe(pipe_fds) != 0) return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    const std::vector<std::string> environment = child_environment(round, pipe_fds[1]);
    std::vector<char*> envp;
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(exe.c_str()), const_cast<char*>(filter.c_str()), nullptr};

    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return std::unexpected(std::string("fork: ") + std::strerror(errno));
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::execve(exe.c_str(), argv, envp.data());
        // Reached only when execve fails; the parent then sees exit status 127 and reports the
        // child as having ended on its own.
        std::_Exit(127);
    }
    ::close(pipe_fds[1]);
    ::fcntl(pipe_fds[0], F_SETFL, O_NONBLOCK);
    std::vector<uint8_t> bytes;
    auto drain = [&] {
        uint8_t buf[4096];
        for (ssize_t n; (n = ::read(pipe_fds[0], buf, sizeof buf)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    };
    auto run_until = [&](Clock::time_point deadline, bool stop_at_first_report) {
        while (Clock::now() < deadline && !(stop_at_first_report && bytes.size() >= 8)) {
            drain();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    };
    // With delay_from_first_report, the delay counts from the first complete report or from
    // first_report_limit running out, whichever comes first.
    if (round.delay_from_first_report) run_until(Clock::now() + round.first_report_limit, true);
    run_until(Clock::now() + round.delay, false);

    const bool killed = ::kill(child, SIGKILL) == 0;
    int status = 0;
    const bool reaped = ::waitpid(child, &status, 0) == child;
    drain();
    ::close(pipe_fds[0]);
    if (!killed || !reaped) return std::unexpected(std::string("the child could not be killed or reaped"));
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
        return std::unexpected("the child ended on its own with status " +
                               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1));
    }
    std::vector<uint64_t> reported;
    for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        uint64_t n = 0;
        // Byte at+0 is least significant, matching report_to_parent: 258 arrives as 02 01 00 00 00
        // 00 00 00. A trailing partial report of fewer than 8 bytes is dropped by the loop bound.
        for (int i = 7; i >= 0; --i) n = n << 8 | bytes[at + static_cast<std::size_t>(i)];
        reported.push_back(n);
    }
    return reported;
}

void report_to_parent(const char* fd_variable, uint64_t n, int failure_status) {
    const char* fd_text = std::getenv(fd_variable);
    // Any failure ends the process at once with failure_status, which run_and_kill then reports as
    // the child ending on its own.
    if (fd_text == nullptr) std::_Exit(failure_status);
    uint8_t report[8];
    for (int i = 0; i < 8; ++i) report[i] = static_cast<uint8_t>(n >> (8 * i));
    if (::write(std::atoi(fd_text), report, sizeof report) != sizeof report) std::_Exit(failure_status);
}

}  // namespace selvras::testing
