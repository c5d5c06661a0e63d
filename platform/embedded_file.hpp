// A file built into the executable (see cmake/SelvrasEmbed.cmake): its path
// with a leading "/" and its bytes, both with static storage.
#pragma once

#include <span>
#include <string_view>

namespace selvras {

struct EmbeddedFile {
    std::string_view path;
    std::string_view bytes;
};

}  // namespace selvras
