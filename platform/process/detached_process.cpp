/*
 * Starts a program detached: SpawnSetup fills a posix_spawn file-action set and attribute set,
 * then posix_spawn runs with an argv built from copies of the arguments. SpawnSetup owns both
 * objects and destroys them when spawn_detached returns, and prepare must succeed before they are
 * used.
 */
#include "platform/process/detached_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <vector>

// Declared here because the child is handed this process's environment explicitly.
extern char** environ;

namespace selvras {

namespace {

class SpawnSetup {
public:
    SpawnSetup() {
        ok_ = posix_spawn_file_actions_init(&actions_) == 0;
        // Either init failing leaves ok_ false, and prepare then reports ENOMEM without touching
        // the objects.
        ok_ = posix_spawnattr_init(&attributes_) == 0 && ok_;
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attributes_);
    }

    // 0, or the first error.
    int prepare() {
        if (!ok_) return ENOMEM;
        for (int fd = 0; fd < 3; ++fd) {
            int flags = fd == 0 ? O_RDONLY : O_WRONLY;
            if (int rc = posix_spawn_file_actions_addopen(&actions_, fd, "/dev/null", flags, 0); rc != 0) return rc;
        }
        // File actions run in order in the child: descriptors 0 to 2 are reopened on /dev/null
        // first, then every descriptor from 3 up is closed, including ones without close-on-exec.
        if (int rc = posix_spawn_file_actions_addclosefrom_np(&actions_, 3); rc != 0) return rc;
        sigset_t none;
        sigset_t all;
        sigemptyset(&none);
        sigfillset(&all);
        if (int rc = posix_spawnattr_setsigmask(&attributes_, &none); rc != 0) return rc;
        if (int rc = posix_spawnattr_setsigdefault(&attributes_, &all); rc != 0) return rc;
        short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
        return posix_spawnattr_setflags(&attributes_, flags);
    }

    const posix_spawn_file_actions_t* actions() const { return &actions_; }
    const posix_spawnattr_t* attributes() const { return &attributes_; }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool ok_ = false;
};

}  // namespace

std::error_code spawn_detached(const std::filesystem::path& program, std::span<const std::string> args) {
    SpawnSetup setup;
    if (int rc = setup.prepare(); rc != 0) return {rc, std::system_category()};
    std::string path = program.string();
    std::vector<char*> argv;
    argv.push_back(path.data());
    // posix_spawn takes mutable char pointers, so the arguments are copied into strings that live
    // until the call returns.
    std::vector<std::string> copies(args.begin(), args.end());
    for (std::string& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    pid_t child = 0;
    int rc = posix_spawn(&child, path.c_str(), setup.actions(), setup.attributes(), argv.data(), environ);
    if (rc != 0) return {rc, std::system_category()};
    return {};
}

}  // namespace selvras
