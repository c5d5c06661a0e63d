// Faults of the downloader's tasks as values.
//
// Racing awaitables with `||` waits for the first branch that *succeeds*: a
// branch that throws is set aside until another one finishes. A fetch or
// dial that throws would so hold its slot until the race's other branch
// (a cancel, a time-out) fires. Each such branch is wrapped here first, so
// that its fault ends the race at once.
#pragma once

#include <exception>
#include <expected>
#include <string>

#include "platform/runtime/awaitable.hpp"

namespace pellix::blobs::downloader {

template <class T>
selvras::rt::awaitable<std::expected<T, std::string>> catch_fault(selvras::rt::awaitable<T> op) {
    try {
        co_return co_await std::move(op);
    } catch (const std::exception& e) {
        co_return std::unexpected(std::string(e.what()));
    }
}

}  // namespace pellix::blobs::downloader
