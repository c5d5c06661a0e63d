// Starts the real program (and a probe with a failing context builder) as
// child processes and watches them from outside.
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/desktop_test_support.hpp"

extern char** environ;

namespace selvras {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Child {
public:
    Child(std::vector<std::string> args, const std::vector<std::string>& unset_env = {}) {
        stderr_path_ = fs::temp_directory_path() /
                       ("selvras-child-" + std::to_string(getpid()) + "-" + std::to_string(counter_++) + ".err");
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string entry = *e;
            bool drop = false;
            for (const auto& name : unset_env) drop = drop || entry.rfind(name + "=", 0) == 0;
            if (!drop) env.push_back(entry);
        }
        std::vector<char*> argv, envp;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        if (failed) pid_ = -1;
    }
    ~Child() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        fs::remove(stderr_path_);
    }
    pid_t pid() const { return pid_; }
    bool alive() {
        if (exited_) return false;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            exited_ = true;
            status_ = status;
        }
        return !exited_;
    }
    // The exit code, or -1 when the child did not exit by itself in time.
    int wait_exit(std::chrono::milliseconds timeout) {
        if (!testing::wait_until([&] { return !alive(); }, timeout)) return -1;
        return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
    }
    std::string error_output() const {
        std::ifstream in(stderr_path_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static inline int counter_ = 0;
    pid_t pid_ = -1;
    bool exited_ = false;
    int status_ = 0;
    fs::path stderr_path_;
};

TEST(StartupProcess, ContextBuilderFailureExitsWith101) {
    Child child({SELVRAS_STARTUP_PANIC_PROBE, "context"});
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(child.wait_exit(60s), 101);
    EXPECT_NE(child.error_output().find("the application context panicked during creation"), std::string::npos)
        << child.error_output();
}

// A panic on the event-loop thread, in one of the application's handlers or
// in a bare main-loop callback, and one that escapes a bare thread end the
// process with 101 and say what broke (never an abort).
TEST(StartupProcess, MainThreadPanicsExitWith101) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run through scripts/with-desktop";
    {
        Child child({SELVRAS_STARTUP_PANIC_PROBE, "tray"});
        ASSERT_GT(child.pid(), 0);
        std::string bus = "org.kde.StatusNotifierItem-" + std::to_string(child.pid()) + "-1";
        ASSERT_TRUE(testing::wait_until([&] { return testing::call_tray(bus, "Activate"); }, 30s))
            << child.error_output();
        EXPECT_EQ(child.wait_exit(30s), 101);
        EXPECT_NE(child.error_output().find("the tray handler was told to fail"), std::string::npos)
            << child.error_output();
    }
    for (auto [mode, message] : {std::pair{"raw", "a bare main-loop callback was told to fail"},
                                 std::pair{"thread", "a bare thread was told to fail"}}) {
        Child child({SELVRAS_STARTUP_PANIC_PROBE, mode});
        ASSERT_GT(child.pid(), 0);
        EXPECT_EQ(child.wait_exit(60s), 101) << mode;
        EXPECT_NE(child.error_output().find(message), std::string::npos) << child.error_output();
    }
}

// The program keeps its own copies of library templates to itself. Exported,
// they stand in for the web engine's (its JavaScript engine calls its inline
// std::shared_ptr code through the dynamic linker), and ours, instrumented by
// the sanitizers, check types on the engine's objects, which are built
// without type information: the application then dies at a random moment.
TEST(StartupProcess, TheWebEngineRunsItsOwnTemplateCode) {
    static const int in_the_program = 0;
    Dl_info program{};
    ASSERT_NE(dladdr(&in_the_program, &program), 0);
    for (const char* symbol : {"_ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EE24_M_release_last_use_coldEv",
                               "_ZNSt16_Sp_counted_baseILN9__gnu_cxx12_Lock_policyE2EED2Ev"}) {
        void* found = dlsym(RTLD_DEFAULT, symbol);
        ASSERT_NE(found, nullptr) << symbol;
        Dl_info owner{};
        ASSERT_NE(dladdr(found, &owner), 0) << symbol;
        EXPECT_NE(owner.dli_fbase, program.dli_fbase) << symbol << " resolves into the program";
    }
}

TEST(StartupProcess, NoDisplaySaysSoAndExitsWith101) {
    Child child({SELVRAS_BINARY}, {"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_GT(child.pid(), 0);
    EXPECT_EQ(child.wait_exit(60s), 101);
    EXPECT_NE(child.error_output().find("error while building Selvras: cannot open a display"), std::string::npos)
        << child.error_output();
}

TEST(StartupDesktop, CloseHidesTheWindowAndTheTrayBringsItBack) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run through scripts/with-desktop";
    Child child({SELVRAS_BINARY});
    ASSERT_GT(child.pid(), 0);
    testing::X11Probe x11;
    const std::string window = "com.selvra.desktop";
    ASSERT_TRUE(testing::wait_until([&] { return x11.is_viewable(window); }, 30s)) << child.error_output();
    x11.request_close(window);
    EXPECT_TRUE(testing::wait_until([&] { return !x11.is_viewable(window); }, 10s));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(child.alive()) << child.error_output();
    std::string bus = "org.kde.StatusNotifierItem-" + std::to_string(child.pid()) + "-1";
    EXPECT_TRUE(testing::call_tray(bus, "Activate"));
    EXPECT_TRUE(testing::wait_until([&] { return x11.is_viewable(window); }, 10s));
    EXPECT_TRUE(child.alive());
}

TEST(StartupDesktop, AutostartStartsHiddenUntilTheTrayIsClicked) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run through scripts/with-desktop";
    Child child({SELVRAS_BINARY, "--autostart"});
    ASSERT_GT(child.pid(), 0);
    std::string bus = "org.kde.StatusNotifierItem-" + std::to_string(child.pid()) + "-1";
    // The tray icon exists once the setup hook has run, and the hook hides the window.
    ASSERT_TRUE(testing::wait_until([&] { return testing::call_tray(bus, "ContextMenu"); }, 30s))
        << child.error_output();
    testing::X11Probe x11;
    const std::string window = "com.selvra.desktop";
    ASSERT_TRUE(x11.exists(window));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(x11.is_viewable(window));
    EXPECT_TRUE(testing::call_tray(bus, "Activate"));
    EXPECT_TRUE(testing::wait_until([&] { return x11.is_viewable(window); }, 10s));
}

// One instance per session: a second launch shows the first one's window and
// ends; a second launch by the autostart entry leaves the window as it is.
TEST(StartupDesktop, ASecondLaunchShowsTheFirstWindowAndEnds) {
    ASSERT_NE(getenv("DISPLAY"), nullptr) << "run through scripts/with-desktop";
    Child first({SELVRAS_BINARY});
    ASSERT_GT(first.pid(), 0);
    testing::X11Probe x11;
    const std::string window = "com.selvra.desktop";
    ASSERT_TRUE(testing::wait_until([&] { return x11.is_viewable(window); }, 30s)) << first.error_output();
    x11.request_close(window);
    ASSERT_TRUE(testing::wait_until([&] { return !x11.is_viewable(window); }, 10s));

    {
        Child second({SELVRAS_BINARY});
        EXPECT_EQ(second.wait_exit(30s), 0) << second.error_output();
        EXPECT_TRUE(testing::wait_until([&] { return x11.is_viewable(window); }, 10s));
    }
    x11.request_close(window);
    ASSERT_TRUE(testing::wait_until([&] { return !x11.is_viewable(window); }, 10s));
    {
        Child at_login({SELVRAS_BINARY, "--autostart"});
        EXPECT_EQ(at_login.wait_exit(30s), 0) << at_login.error_output();
        std::this_thread::sleep_for(500ms);
        EXPECT_FALSE(x11.is_viewable(window));
    }
    EXPECT_TRUE(first.alive()) << first.error_output();
}

}  // namespace
}  // namespace selvras
