// A time limit measured on a `Clock` (the runtime's `timeout` uses the real
// timers): the task's value, or Elapsed after it has been cancelled and
// awaited. A value that arrives together with the deadline wins.
#pragma once

#include <chrono>
#include <expected>

#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {

template <class T>
selvras::rt::awaitable<std::expected<T, selvras::rt::Elapsed>> clock_timeout(
    selvras::rt::Clock& clock, std::chrono::steady_clock::duration duration, selvras::rt::awaitable<T> task) {
    namespace rt = selvras::rt;
    rt::detail::Outcome<T> out;
    co_await rt::detail::race(rt::detail::run_into(std::move(task), out), out.done,
                              clock.sleep_until(clock.now() + duration));
    co_return rt::detail::take_outcome<T, rt::Elapsed>(out);
}

}  // namespace pellix
