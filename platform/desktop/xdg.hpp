// Where a Linux desktop keeps a user's files, by the XDG Base Directory
// rules, and where the running program itself lies.
//
// Read fresh from the environment and the system at each call; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace selvras::desktop {

// $XDG_CONFIG_HOME when it holds an absolute path, else $HOME/.config.
std::expected<std::filesystem::path, std::string> xdg_config_home();
// $XDG_DATA_HOME when it holds an absolute path, else $HOME/.local/share.
std::expected<std::filesystem::path, std::string> xdg_data_home();
// The folder the desktop session starts entries from at login:
// xdg_config_home() / "autostart".
std::expected<std::filesystem::path, std::string> xdg_autostart_dir();

// The full path of the running program, links resolved.
std::expected<std::filesystem::path, std::string> current_executable();

// Replaces the file at `path` with `contents` as a whole: written to a
// temporary file beside it, flushed to disk, then renamed over it, so a
// reader sees either the old file or the new one. The folder must exist.
// Fails with "<path>: <the system's text>".
std::expected<void, std::string> replace_file(const std::filesystem::path& path, std::string_view contents);

}  // namespace selvras::desktop
