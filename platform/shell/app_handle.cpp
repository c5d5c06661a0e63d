/*
 * Gives the base AppHandle's folder queries an answer that always fails with a text, so handles
 * without folders need not override them, and defines the shared event-name rule.
 */
#include "platform/shell/app_handle.hpp"

#include <algorithm>

namespace selvras {

std::expected<std::filesystem::path, std::string> AppHandle::app_data_dir() const {
    return std::unexpected(std::string("the application data folder is not known"));
}

std::expected<std::filesystem::path, std::string> AppHandle::app_config_dir() const {
    return std::unexpected(std::string("the application configuration folder is not known"));
}

bool is_valid_event_name(std::string_view name) {
    // Byte by byte, ASCII only: any byte of a non-ASCII character falls outside every accepted
    // range and fails the name.
    return !name.empty() && std::ranges::all_of(name, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
               c == '/' || c == ':' || c == '_';
    });
}

}  // namespace selvras
