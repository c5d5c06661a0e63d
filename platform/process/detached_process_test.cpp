#include "platform/process/detached_process.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace selvras {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class DetachedProcessTest : public ::testing::Test {
protected:
    DetachedProcessTest() {
        char pattern[] = "/tmp/detached-XXXXXX";
        dir_ = ::mkdtemp(pattern);
    }
    ~DetachedProcessTest() override { fs::remove_all(dir_); }

    std::string read_when_done(const fs::path& marker) {
        for (int i = 0; i < 200; ++i) {
            std::ifstream in(marker);
            std::stringstream text;
            text << in.rdbuf();
            if (text.str().find("done\n") != std::string::npos) return text.str();
            std::this_thread::sleep_for(25ms);
        }
        return {};
    }

    fs::path dir_;
};

// The child writes its arguments, its session, whether its session is ours,
// and the descriptors it holds open.
TEST_F(DetachedProcessTest, StartsInItsOwnSessionWithOnlyTheStandardDescriptorsOnDevNull) {
    fs::path marker = dir_ / "marker";
    fs::path script = dir_ / "installer.sh";
    {
        // Plain commands inherit exactly what the child was given (the
        // shell's own script descriptor is close-on-exec).
        std::ofstream out(script);
        out << "#!/bin/sh\n"
               "ls /proc/self/fd | tr '\\n' ' ' > '" << (dir_ / "fds").string() << "'\n"
               "readlink /proc/self/fd/0 /proc/self/fd/2 | tr '\\n' ' ' > '" << (dir_ / "std").string() << "'\n"
               "{ printf '%s|' \"$@\"; echo; echo \"sid=$(cut -d' ' -f6 /proc/$$/stat) pid=$$\"; echo done; } > '"
            << marker.string() << "'\n";
    }
    fs::permissions(script, fs::perms::owner_all);
    // A descriptor of ours without close-on-exec must not reach the child.
    int leaked = ::open("/dev/zero", O_RDONLY);
    ASSERT_GE(leaked, 3);
    std::vector<std::string> args{"/S", "two words"};
    std::error_code started = spawn_detached(script, args);
    ::close(leaked);
    ASSERT_FALSE(started) << started.message();

    std::string report = read_when_done(marker);
    ASSERT_FALSE(report.empty()) << "the child never wrote its marker";
    std::istringstream lines(report);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ(line, "/S|two words|");
    std::getline(lines, line);
    // A new session is led by the child itself: its session id is its pid.
    auto sid = line.substr(4, line.find(' ') - 4);
    auto pid = line.substr(line.find("pid=") + 4);
    EXPECT_EQ(sid, pid);
    EXPECT_NE(sid, std::to_string(::getsid(0)));
    auto slurp = [](const fs::path& path) {
        std::ifstream in(path);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };
    // 0, 1 and 2, and the one ls opens for the listing.
    EXPECT_EQ(slurp(dir_ / "fds"), "0 1 2 3 ");
    EXPECT_EQ(slurp(dir_ / "std"), "/dev/null /dev/null ");
}

TEST_F(DetachedProcessTest, AProgramThatCannotStartIsTheSystemsError) {
    std::vector<std::string> args{"/S"};
    EXPECT_EQ(spawn_detached(dir_ / "missing", args), std::errc::no_such_file_or_directory);
    fs::path not_executable = dir_ / "plain.txt";
    std::ofstream(not_executable) << "not a program";
    EXPECT_EQ(spawn_detached(not_executable, args), std::errc::permission_denied);
}

}  // namespace
}  // namespace selvras
