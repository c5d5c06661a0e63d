// Where the application keeps its per-user files on this desktop: the XDG
// base folders joined with the application's identifier.
//
//   data:   $XDG_DATA_HOME/<identifier>, else ~/.local/share/<identifier>
//   config: $XDG_CONFIG_HOME/<identifier>, else ~/.config/<identifier>
//
// A variable that is empty or not an absolute path is ignored, as the XDG
// rules say. The home folder is $HOME when absolute, else the password
// database's. Nothing is created here. Pure apart from reading the
// environment; any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace selvras {

struct AppDirs {
    std::filesystem::path data;
    std::filesystem::path config;
};

// `env` reads one environment variable (nullptr when unset).
using EnvReader = std::function<const char*(const char*)>;

std::expected<AppDirs, std::string> resolve_app_dirs(std::string_view identifier, const EnvReader& env);
std::expected<AppDirs, std::string> resolve_app_dirs(std::string_view identifier);

}  // namespace selvras
