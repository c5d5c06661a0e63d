// Test support: runs a body in a forked child inside a network namespace of
// its own (only a loopback interface, set up), so that a test may change
// links, addresses and firewall rules freely. The child's exit code is the
// body's; `kNetnsRefused` when the system refuses the namespace. The body
// reports its failures on standard error and must not use gtest assertions.
// Call from the test's main thread with no runtime alive.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace pellix::testing {

inline constexpr int kNetnsRefused = 77;

// The child's exit code, or -1 when it ended by a signal.
inline int run_in_new_netns(const std::function<int()>& body) {
    std::fflush(nullptr);
    const pid_t child = ::fork();
    if (child < 0) {
        return kNetnsRefused;
    }
    if (child == 0) {
        if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up") != 0) {
            ::_exit(kNetnsRefused);
        }
        const int code = body();
        std::fflush(nullptr);
        ::_exit(code);
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

}  // namespace pellix::testing
