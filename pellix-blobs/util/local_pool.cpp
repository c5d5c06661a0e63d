#include "pellix-blobs/util/local_pool.hpp"

#include <fmt/format.h>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <thread>

#include "pellix-blobs/util/log.hpp"
#include "platform/runtime/thread.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

namespace {

constexpr std::string_view TARGET = "pellix_blobs::util::local_pool";

thread_local const std::string* worker_name = nullptr;

// A wake-up with a memory of one: a notice sent while one is pending is
// folded into it.
struct Notify {
    Notify() {
        auto [tx, rx] = rt::channel<std::monostate>(1);
        sender.emplace(std::move(tx));
        receiver.emplace(std::move(rx));
    }
    std::optional<rt::Sender<std::monostate>> sender;
    std::optional<rt::Receiver<std::monostate>> receiver;
};

void notify(const rt::Sender<std::monostate>& target) { (void)target.try_send(std::monostate{}); }

}  // namespace

// ------------------------------------------------------------------ queue

namespace detail {

// The pool's task queue: many senders (the handles), many receivers (the
// workers). It closes for good when every sending side or every receiving
// side is gone; what is still queued then is dropped uncalled.
class PoolQueue {
public:
    enum class Took { Factory, Empty, Closed };

    // Fails when closed; the factory is then dropped here.
    bool push(PoolTaskFactory factory) {
        std::optional<rt::Sender<std::monostate>> wake;
        {
            std::lock_guard lock(mutex_);
            if (closed_) return false;
            items_.push_back(std::move(factory));
            if (!waiters_.empty()) {
                wake.emplace(std::move(waiters_.front().wake));
                waiters_.pop_front();
            }
        }
        if (wake) notify(*wake);
        return true;
    }

    // The next factory; otherwise registers `worker` (once) to be woken
    // through `waiter` by the next push.
    Took take(std::optional<PoolTaskFactory>& out, const void* worker, const rt::Sender<std::monostate>& waiter) {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
            out.emplace(std::move(items_.front()));
            items_.pop_front();
            return Took::Factory;
        }
        if (closed_) return Took::Closed;
        for (const auto& w : waiters_) {
            if (w.worker == worker) return Took::Empty;
        }
        waiters_.push_back(Waiter{worker, waiter});
        return Took::Empty;
    }

    // A worker that ends withdraws, so no push wakes it in vain while a
    // live worker sleeps.
    void leave(const void* worker) {
        std::lock_guard lock(mutex_);
        std::erase_if(waiters_, [&](const Waiter& w) { return w.worker == worker; });
    }

    void close() {
        std::deque<PoolTaskFactory> dropped;
        std::deque<Waiter> woken;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            dropped.swap(items_);
            woken.swap(waiters_);
        }
        for (auto& w : woken) notify(w.wake);
        // `dropped` goes here, outside the lock: a factory's captures may do
        // anything when destroyed (a result's sender answers Cancelled).
    }

    // Closing by the senders keeps what is queued: workers drain it first.
    void close_for_senders() {
        std::deque<Waiter> woken;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            woken.swap(waiters_);
        }
        for (auto& w : woken) notify(w.wake);
    }

    bool take_closed_and_empty() {
        std::lock_guard lock(mutex_);
        return closed_ && items_.empty();
    }

private:
    struct Waiter {
        const void* worker;
        rt::Sender<std::monostate> wake;
    };
    std::mutex mutex_;
    std::deque<PoolTaskFactory> items_;
    std::deque<Waiter> waiters_;
    bool closed_ = false;
};

}  // namespace detail

// Shared by every copy of a pool's handle: the last copy closes the queue.
struct LocalPoolHandle::SendSide {
    explicit SendSide(std::shared_ptr<detail::PoolQueue> q) : queue(std::move(q)) {}
    ~SendSide() { queue->close_for_senders(); }
    std::shared_ptr<detail::PoolQueue> queue;
};

// Shared by the workers: the last one closes the queue.
struct ReceiveSide {
    explicit ReceiveSide(std::shared_ptr<detail::PoolQueue> q) : queue(std::move(q)) {}
    ~ReceiveSide() { queue->close(); }
    std::shared_ptr<detail::PoolQueue> queue;
};

std::expected<void, PoolSpawnError> LocalPoolHandle::try_spawn_boxed(PoolTaskFactory factory) const {
    if (!send_->queue->push(std::move(factory))) return std::unexpected(PoolSpawnError::Cancelled);
    return {};
}

// ------------------------------------------------------------ cancel token

void PoolCancelToken::cancel() {
    if (flag_.exchange(true, std::memory_order_acq_rel)) return;
    std::vector<rt::Sender<std::monostate>> woken;
    {
        std::lock_guard lock(mutex_);
        woken.swap(waiters_);
    }
    for (auto& w : woken) notify(w);
}

void PoolCancelToken::subscribe(rt::Sender<std::monostate> target) {
    {
        std::lock_guard lock(mutex_);
        // Registered first, then the flag read: a cancel in between still
        // finds the waiter or is seen here.
        if (!flag_.load(std::memory_order_acquire)) {
            waiters_.push_back(std::move(target));
            return;
        }
    }
    notify(target);
}

rt::awaitable<void> PoolCancelToken::cancelled() {
    Notify n;
    subscribe(*n.sender);
    while (!is_cancelled()) (void)co_await n.receiver->recv();
}

// ----------------------------------------------------------------- workers

std::string current_thread_name() { return worker_name ? *worker_name : "unnamed"; }

std::string panic_payload_text(const std::exception_ptr& payload) {
    try {
        std::rethrow_exception(payload);
    } catch (const std::exception& e) {
        return e.what();
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return s;
    } catch (...) {
        return "Panic info unavailable";
    }
}

LocalPoolConfig LocalPoolConfig::default_() {
    LocalPoolConfig c;
    c.thread_count = std::max(1u, std::thread::hardware_concurrency());
    return c;
}

struct WorkerThread {
    rt::ThreadHandle<void> handle;
    std::shared_ptr<std::atomic<std::thread::id>> id;
    std::string name;
};

struct LocalPool::Core : std::enable_shared_from_this<LocalPool::Core> {
    LocalPoolConfig config;
    PoolCancelToken cancel_token;
    std::mutex mutex;
    std::vector<WorkerThread> threads;  // creation order; replacements appended
    bool dropping = false;

    // Starts the worker `name`; false when the system refuses a thread.
    bool start_worker(std::string name, std::shared_ptr<ReceiveSide> receive, std::string& error);
    void replace_worker(const std::string& name, std::shared_ptr<ReceiveSide> receive);
};

namespace {

// What one worker keeps on its own thread.
struct Worker {
    std::shared_ptr<LocalPool::Core> core;
    std::shared_ptr<ReceiveSide> receive;
    Notify wake;
    std::deque<std::optional<std::string>> ended;  // per ended task: its panic, if any
    bool ending = false;
    bool stopped_by_panic = false;
    std::optional<std::string> last_panic;
};

// `factory` lives as long as its task: a coroutine lambda's captures live in
// the lambda, not in the coroutine.
rt::awaitable<void> guard_task(rt::awaitable<void> task, std::unique_ptr<PoolTaskFactory> factory, Worker* w) {
    std::optional<std::string> panic;
    try {
        co_await std::move(task);
    } catch (const boost::system::system_error& e) {
        if (w->ending && e.code() == boost::asio::error::operation_aborted) co_return;
        panic = panic_payload_text(std::current_exception());
    } catch (...) {
        panic = panic_payload_text(std::current_exception());
    }
    if (w->ending) co_return;
    {
        auto done = std::move(factory);
    }
    w->ended.push_back(std::move(panic));
    notify(*w->wake.sender);
}

// False when the worker must end.
bool panic_report(Worker& w, std::optional<std::string> panic) {
    if (panic) {
        log::error(TARGET, "Panic in local pool thread: {}\n{}", current_thread_name(), *panic);
        w.last_panic = std::move(panic);
    }
    return w.core->config.panic_policy == WorkerPanicPolicy::KeepRunning || !w.last_panic;
}

rt::awaitable<void> worker_run(Worker& w) {
    auto runtime = rt::Handle::current();
    auto& queue = *w.receive->queue;
    for (;;) {
        while (!w.ended.empty()) {
            auto panic = std::move(w.ended.front());
            w.ended.pop_front();
            if (!panic_report(w, std::move(panic))) {
                w.stopped_by_panic = true;
                co_return;
            }
        }
        if (w.core->cancel_token.is_cancelled()) co_return;
        std::optional<PoolTaskFactory> factory;
        switch (queue.take(factory, &w, *w.wake.sender)) {
            case detail::PoolQueue::Took::Factory: {
                // Called here, on this thread, at an address it keeps until
                // its task has ended.
                auto holder = std::make_unique<PoolTaskFactory>(std::move(*factory));
                std::optional<rt::awaitable<void>> task;
                try {
                    task.emplace((*holder)());
                } catch (...) {
                    w.ended.push_back(panic_payload_text(std::current_exception()));
                }
                if (task) (void)runtime.spawn(guard_task(std::move(*task), std::move(holder), &w));
                continue;
            }
            case detail::PoolQueue::Took::Closed:
                co_return;
            case detail::PoolQueue::Took::Empty:
                (void)co_await w.wake.receiver->recv();
                break;
        }
    }
}

void worker_main(std::shared_ptr<LocalPool::Core> core, std::shared_ptr<ReceiveSide> receive, std::string name) {
    worker_name = &name;
    bool replace = false;
    {
        Worker w{core, receive, {}, {}, false, false, {}};
        core->cancel_token.subscribe(*w.wake.sender);
        {
            auto runtime = rt::Runtime::current_thread({.thread_name = name});
            runtime.block_on(worker_run(w));
            receive->queue->leave(&w);
            // Every task still here is dropped: cancelled and awaited.
            w.ending = true;
            runtime.shutdown();
        }
        replace = w.stopped_by_panic;
    }
    if (replace) core->replace_worker(name, std::move(receive));
    worker_name = nullptr;
}

}  // namespace

bool LocalPool::Core::start_worker(std::string name, std::shared_ptr<ReceiveSide> receive, std::string& error) {
    auto id = std::make_shared<std::atomic<std::thread::id>>();
    auto thread = rt::spawn_thread(rt::ThreadOptions{name},
                                   [core = shared_from_this(), receive = std::move(receive), name, id]() mutable {
                                       id->store(std::this_thread::get_id());
                                       worker_main(std::move(core), std::move(receive), std::move(name));
                                   });
    if (!thread) {
        error = thread.error().message();
        return false;
    }
    threads.push_back(WorkerThread{std::move(*thread), std::move(id), std::move(name)});
    return true;
}

// A worker stopped by a task's panic hands its place to a fresh one, so the
// pool does not shrink with every fault (and die with the last worker).
void LocalPool::Core::replace_worker(const std::string& name, std::shared_ptr<ReceiveSide> receive) {
    std::lock_guard lock(mutex);
    if (dropping || cancel_token.is_cancelled() || receive->queue->take_closed_and_empty()) return;
    // Handles of workers that ended go (detached), so faults do not pile them up.
    std::erase_if(threads, [](const WorkerThread& t) { return t.handle.is_finished(); });
    std::string error;
    if (!start_worker(name, std::move(receive), error)) {
        log::error(TARGET, "cannot replace pool thread {}: {}", name, error);
    }
}

LocalPool::LocalPool(LocalPoolConfig config)
    : core_(std::make_shared<Core>()),
      handle_(std::make_shared<LocalPoolHandle::SendSide>(std::make_shared<detail::PoolQueue>())) {
    core_->config = std::move(config);
    auto receive = std::make_shared<ReceiveSide>(handle_.send_->queue);
    std::lock_guard lock(core_->mutex);
    for (std::size_t i = 0; i < core_->config.thread_count; ++i) {
        std::string error;
        if (!core_->start_worker(fmt::format("{}-{}", core_->config.name_prefix, i), receive, error)) {
            selvras::panic(fmt::format("invalid thread name: {}", error));
        }
    }
    // The constructor's own receiving side goes now: with no worker left the
    // queue is closed (a pool of zero threads refuses every spawn).
}

LocalPool::LocalPool(LocalPool&&) noexcept = default;

LocalPool::~LocalPool() {
    if (!core_) return;
    core_->cancel_token.cancel();
    const auto self = std::this_thread::get_id();
    for (;;) {
        std::vector<WorkerThread> threads;
        {
            std::lock_guard lock(core_->mutex);
            core_->dropping = true;
            threads.swap(core_->threads);
        }
        if (threads.empty()) break;
        for (auto& t : threads) {
            if (t.id->load() == self) {
                log::error(TARGET, "Dropping LocalPool from within a pool thread.");
                continue;  // released without waiting: it ends once its task returns
            }
            if (auto r = t.handle.join(); !r && r.error().is_panic()) {
                log::error(TARGET, "Error joining thread: {}\n{}", t.name, r.error().panic_message());
            }
        }
    }
}

}  // namespace pellix::blobs
