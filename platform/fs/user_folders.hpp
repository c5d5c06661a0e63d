// Where per-user application files live on this system.
//
// Stateless; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace selvras {

// The user's home folder: $HOME when it is an absolute path, else the one the
// user database names; empty when neither is known.
std::string home_folder();

// The user's data folder for applications: $XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share. Fails when neither can be determined.
std::expected<std::filesystem::path, std::string> user_data_folder();

// The user's configuration folder: $XDG_CONFIG_HOME when it is an absolute
// path, else ~/.config. Fails when neither can be determined.
std::expected<std::filesystem::path, std::string> user_config_folder();

}  // namespace selvras
