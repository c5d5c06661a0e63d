/*
 * Finds per-user folders by the XDG convention: an absolute environment variable wins, else a
 * fixed path below the home folder, which comes from $HOME or the user database. Each call reads
 * the environment again.
 */
#include "platform/fs/user_folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace selvras {

std::string home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf returns -1 when the limit is indeterminate; a 16384-byte buffer is used then.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry;
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
        return found->pw_dir;
    }
    return {};
}

namespace {

std::expected<std::filesystem::path, std::string> xdg_folder(const char* variable, const char* below_home) {
    // A relative value such as "data" is ignored, like an unset one.
    if (const char* set = std::getenv(variable); set != nullptr && set[0] == '/') return set;
    std::string home = home_folder();
    if (home.empty()) return std::unexpected(std::string("the user's home folder is not known"));
    return std::filesystem::path(home) / below_home;
}

}  // namespace

std::expected<std::filesystem::path, std::string> user_data_folder() {
    return xdg_folder("XDG_DATA_HOME", ".local/share");
}

std::expected<std::filesystem::path, std::string> user_config_folder() { return xdg_folder("XDG_CONFIG_HOME", ".config"); }

}  // namespace selvras
