// Small helpers for the relay code's texts and variant visits.
#pragma once

#include <chrono>
#include <string>

namespace pellix::relay {

// Durations as the relay path's messages print them: "3s", "60s", "1.5s",
// "12ms", "23.4ms".
std::string short_duration(std::chrono::nanoseconds d);

// A visitor made of lambdas, one per alternative.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace pellix::relay
