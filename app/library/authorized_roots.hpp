// The DJ's authorised music folders as the library commands see them: the
// list of canonical folder paths that the folder settings replace whole
// under the write side of this lock. The library only reads it, copying the
// list out under the shared side and letting go before touching any file.
#pragma once

#include <filesystem>
#include <vector>

#include "platform/runtime/awaitable.hpp"
#include "platform/runtime/sync.hpp"

namespace selvras::library {

using AuthorizedRoots = rt::RwLock<std::vector<std::filesystem::path>>;

// A copy of the list, taken under the shared lock.
inline rt::awaitable<std::vector<std::filesystem::path>> snapshot(AuthorizedRoots& roots) {
    auto guard = co_await roots.read();
    co_return *guard;
}

}  // namespace selvras::library
