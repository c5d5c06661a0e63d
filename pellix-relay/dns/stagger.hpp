// Staggered calls: one attempt at once and one more at each offset of
// `delays_ms` (offsets from the start, not gaps: {200, 300} starts attempts at
// 0, 200 and 300 ms). The first attempt that succeeds ends the call and
// cancels the others; when every attempt fails the call fails with
// "no calls succeed: [ e1 e2 ... ]", the errors' messages in the order they
// failed. A failure never starts the next attempt early.
//
// Attempts run as tasks of the calling task's runtime; cancelling the call
// cancels them all. `make_attempt` is called once per attempt, at the start.
// Attempts may refer to what `make_attempt` holds (a member coroutine of a
// captured object does): it lives until the last attempt has ended, since a
// cancelled attempt still running on another thread ends only at its next
// wait, after the call has returned.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pellix/base/error.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/task_group.hpp"

namespace pellix {

template <class T>
selvras::rt::awaitable<std::expected<T, Error>> stagger_call(
    std::function<selvras::rt::awaitable<std::expected<T, Error>>()> make_attempt,
    std::vector<uint64_t> delays_ms, selvras::rt::Clock& clock) {
    namespace rt = selvras::rt;
    delays_ms.insert(delays_ms.begin(), 0);
    const std::size_t attempts = delays_ms.size();
    auto [results_tx, results_rx] = rt::channel<std::expected<T, Error>>(attempts);
    rt::TaskGroup<void> group;
    const auto maker = std::make_shared<decltype(make_attempt)>(std::move(make_attempt));
    for (uint64_t delay : delays_ms) {
        group.spawn([maker, attempt = (*maker)(), delay, &clock, tx = results_tx]() mutable -> rt::awaitable<void> {
            co_await clock.sleep(std::chrono::milliseconds(delay));
            auto result = co_await std::move(attempt);
            (void)tx.try_send(std::move(result));  // room for every attempt
        });
    }
    std::string errors;
    for (std::size_t i = 0; i < attempts; ++i) {
        auto result = co_await results_rx.recv();
        if (result && result->has_value()) {
            co_return std::move(*result);
        }
        if (result) {
            errors += result->error().message();
            errors += ' ';
        }
    }
    co_return std::unexpected(Error("no calls succeed: [ " + errors + "]"));
}

}  // namespace pellix
