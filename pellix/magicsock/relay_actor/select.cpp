/*
 * wait_any spawns every wait as a deferred coroutine on the caller's executor and runs them as a
 * parallel group that finishes as soon as one completes, cancelling the rest. Results and
 * exceptions of the waits are discarded. A caller cancelled during the wait gets operation_aborted
 * instead of a normal return.
 */
#include "pellix/magicsock/relay_actor/select.hpp"

namespace pellix::relay_actor {

namespace asio = boost::asio;
namespace rt = selvras::rt;

rt::awaitable<void> wait_any(std::vector<rt::awaitable<void>> waits) {
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, rt::awaitable<void>{}, asio::deferred));
    std::vector<Op> ops;
    ops.reserve(waits.size());
    for (auto& w : waits) {
        ops.push_back(asio::co_spawn(ex, std::move(w), asio::deferred));
    }
    (void)co_await asio::experimental::make_parallel_group(std::move(ops))
        .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
        throw boost::system::system_error(asio::error::operation_aborted, "wait_any");
    }
}

rt::awaitable<void> forever() {
    // Nothing else can reach this local token, so only cancellation of the caller ends the wait.
    rt::CancellationToken never;
    co_await never.cancelled();
}

}  // namespace pellix::relay_actor
