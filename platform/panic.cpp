#include "platform/panic.hpp"

#include <fmt/format.h>

namespace selvras {

void panic(std::string_view what, std::source_location where) {
    throw Panic(fmt::format("{} ({}:{})", what, where.file_name(), where.line()));
}

namespace detail {
std::string assert_text(std::string_view condition, std::string_view message) {
    return fmt::format("assertion failed: {}: {}", message, condition);
}
}  // namespace detail

}  // namespace selvras
