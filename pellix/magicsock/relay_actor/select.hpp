// Waiting on several sources in a fixed order of priority, the way every
// wait of the relay actors is written:
//
//   for (;;) {
//       if (stop.is_cancelled()) ...          // check each source in order,
//       if (auto q = queries.try_recv()) ...  // taking from the first ready
//       ...
//       co_await wait_any(stop.cancelled(), queries.ready(), ...);
//   }
//
// `wait_any` only waits for readiness and takes nothing, so a source that
// was ready together with another loses nothing: the next pass takes from
// the first ready source in the loop's own order.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <vector>

#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/channel.hpp"

namespace pellix::relay_actor {

// Returns once any of `waits` has completed; the others are cancelled.
selvras::rt::awaitable<void> wait_any(std::vector<selvras::rt::awaitable<void>> waits);

template <class... W>
selvras::rt::awaitable<void> wait_any(W... waits) {
    std::vector<selvras::rt::awaitable<void>> list;
    (list.push_back(std::move(waits)), ...);
    co_await wait_any(std::move(list));
}

// A wait that never completes by itself.
selvras::rt::awaitable<void> forever();

// Runs `op`, hands its result to `into`, then waits for ever: a helper that
// makes an operation a source of a priority wait (the result is read with
// try_recv), run beside the loop with `||`.
template <class T>
selvras::rt::awaitable<void> feed(selvras::rt::awaitable<T> op, selvras::rt::Sender<T> into) {
    auto value = co_await std::move(op);
    (void)into.try_send(std::move(value));
    co_await forever();
}

}  // namespace pellix::relay_actor
