#include "pellix-blobs/util/log.hpp"

#include <cstdio>

namespace pellix::blobs::log {

void write(std::string_view level, std::string_view target, std::string_view message) {
    // One call per line, so lines of several threads do not interleave.
    const std::string line = fmt::format("{} {}: {}\n", level, target, message);
    (void)std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace pellix::blobs::log
