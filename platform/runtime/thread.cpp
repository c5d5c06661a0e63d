/*
 * Starts and joins POSIX threads for the kit. start_thread passes the name and body to thread_main
 * on the heap and wraps the pthread_t in a NativeThread shared through StartedThread. join_thread
 * joins at most once. When the last reference goes, a thread that was never joined is detached, so
 * its resources are still released.
 */
#include "platform/runtime/thread.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

#include "platform/runtime/detail/internal.hpp"

namespace selvras::rt::detail {

namespace {

struct NativeThread {
    pthread_t id{};
    bool joined = false;
    // Detaching is skipped once the thread was joined, because a pthread may not be both joined
    // and detached.
    ~NativeThread() {
        if (!joined) {
            pthread_detach(id);
        }
    }
};

struct StartArgs {
    std::string name;
    std::move_only_function<void()> body;
};

void* thread_main(void* arg) {
    // Takes ownership of the StartArgs that start_thread allocated, so they are freed when the
    // thread returns.
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(arg));
    if (!args->name.empty()) {
        set_thread_name(args->name);
    }
    args->body();  // catches what the callable throws
    return nullptr;
}

}  // namespace

void set_thread_name(const std::string& name) {
    // pthread names hold at most 16 bytes including the terminator, so longer names are cut to 15.
    std::string shortened = name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortened.c_str());
}

std::expected<StartedThread, std::error_code> start_thread(const ThreadOptions& options,
                                                           std::move_only_function<void()> body) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (options.stack_size != 0) {
        long page = sysconf(_SC_PAGESIZE);
        std::size_t size = std::max<std::size_t>(options.stack_size, PTHREAD_STACK_MIN);
        // Rounds up to whole pages: a 100000-byte request with 4096-byte pages becomes 102400.
        size = (size + page - 1) / page * page;
        if (int rc = pthread_attr_setstacksize(&attr, size); rc != 0) {
            pthread_attr_destroy(&attr);
            return std::unexpected(std::error_code(rc, std::system_category()));
        }
    }
    auto native = std::make_shared<NativeThread>();
    auto* args = new StartArgs{options.name, std::move(body)};
    int rc = pthread_create(&native->id, &attr, &thread_main, args);
    pthread_attr_destroy(&attr);
    // The thread never started, so ownership of args stayed here and they must be freed.
    if (rc != 0) {
        delete args;
        native->joined = true;  // nothing to detach
        return std::unexpected(std::error_code(rc, std::system_category()));
    }
    return StartedThread{std::move(native)};
}

void join_thread(StartedThread& thread) {
    auto* native = static_cast<NativeThread*>(thread.native.get());
    if (!native->joined) {
        pthread_join(native->id, nullptr);
        native->joined = true;
    }
}

bool is_current_thread(const StartedThread& thread) {
    auto* native = static_cast<NativeThread*>(thread.native.get());
    return pthread_equal(native->id, pthread_self()) != 0;
}

}  // namespace selvras::rt::detail
