// Where per-user application files live on this system.
//
// Stateless; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace selvras {

// The user's data folder for applications: $XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share. Fails when neither can be determined.
std::expected<std::filesystem::path, std::string> user_data_folder();

}  // namespace selvras
