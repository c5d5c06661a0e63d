/*
 * Builds the data and config folders from the XDG variables. A variable is used only when it is
 * set, non-empty and absolute. The home folder is looked up only when one of the two is missing,
 * from HOME or else the password database. Each result is the base folder joined with the
 * identifier.
 */
#include "platform/shell/app_dirs.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <vector>

namespace selvras {

namespace {

std::optional<std::filesystem::path> absolute_from(const EnvReader& env, const char* name) {
    const char* value = env(name);
    if (value == nullptr || *value == '\0') return std::nullopt;
    std::filesystem::path path(value);
    if (!path.is_absolute()) return std::nullopt;
    return path;
}

std::expected<std::filesystem::path, std::string> home_folder(const EnvReader& env) {
    if (auto home = absolute_from(env, "HOME")) return *home;
    // sysconf may give -1 when there is no fixed limit, so 16384 bytes are used instead.
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // Success also needs a found entry whose home folder is an absolute path.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return std::filesystem::path(found->pw_dir);
    }
    return std::unexpected(std::string("the home folder could not be determined"));
}

}  // namespace

std::expected<AppDirs, std::string> resolve_app_dirs(std::string_view identifier, const EnvReader& env) {
    // The identifier becomes a single path component, so a slash, "." or ".." would point outside
    // the base folder.
    if (identifier.empty() || identifier.find('/') != std::string_view::npos || identifier == "." ||
        identifier == "..") {
        return std::unexpected(std::string("invalid application identifier"));
    }
    auto data_base = absolute_from(env, "XDG_DATA_HOME");
    auto config_base = absolute_from(env, "XDG_CONFIG_HOME");
    // A home folder that cannot be found is an error only when one of the two variables is
    // missing.
    if (!data_base || !config_base) {
        auto home = home_folder(env);
        if (!home) return std::unexpected(home.error());
        if (!data_base) data_base = *home / ".local" / "share";
        if (!config_base) config_base = *home / ".config";
    }
    return AppDirs{*data_base / identifier, *config_base / identifier};
}

std::expected<AppDirs, std::string> resolve_app_dirs(std::string_view identifier) {
    // Reads the real environment through std::getenv.
    return resolve_app_dirs(identifier, [](const char* name) { return std::getenv(name); });
}

}  // namespace selvras
