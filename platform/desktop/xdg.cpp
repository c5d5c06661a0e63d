/*
 * Resolves the XDG config and data folders from the environment, falling back to HOME, and finds
 * the running program through /proc/self/exe. replace_file writes a temporary file beside the
 * target, syncs it and renames it over the target. On each failure path the temporary is closed
 * and unlinked before the error is returned.
 */
#include "platform/desktop/xdg.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace selvras::desktop {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> base_folder(const char* variable, const char* below_home) {
    // A relative or empty value is ignored, as if unset. Example: XDG_CONFIG_HOME unset and
    // HOME=/home/u gives /home/u/.config.
    if (const char* set = std::getenv(variable); set && *set && fs::path(set).is_absolute()) return fs::path(set);
    const char* home = std::getenv("HOME");
    if (!home || !*home || !fs::path(home).is_absolute()) {
        return std::unexpected(std::string("neither ") + variable + " nor HOME names a folder");
    }
    return fs::path(home) / below_home;
}

std::string system_text(const fs::path& path, int error) { return path.string() + ": " + std::strerror(error); }

}  // namespace

std::expected<fs::path, std::string> xdg_config_home() { return base_folder("XDG_CONFIG_HOME", ".config"); }
std::expected<fs::path, std::string> xdg_data_home() { return base_folder("XDG_DATA_HOME", ".local/share"); }

std::expected<fs::path, std::string> xdg_autostart_dir() {
    auto config = xdg_config_home();
    if (!config) return config;
    return *config / "autostart";
}

std::expected<fs::path, std::string> current_executable() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("cannot find the running program: " + error.message());
    return path;
}

std::expected<void, std::string> replace_file(const fs::path& path, std::string_view contents) {
    // The temporary lives in the target's own folder, so the rename stays within one file system.
    // Its name starts with a dot: /x/a.desktop gives /x/.a.desktop.XXXXXX.
    std::string temporary = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
    int fd = mkstemp(temporary.data());
    if (fd < 0) return std::unexpected(system_text(path, errno));
    auto fail = [&](int error) {
        close(fd);
        unlink(temporary.c_str());
        return std::unexpected(system_text(path, error));
    };
    // mkstemp makes the file private; these files are ordinary user files.
    if (fchmod(fd, 0644) != 0) return fail(errno);
    // write may accept fewer bytes than asked, so the loop resumes at the offset reached; EINTR
    // retries without advancing.
    for (std::size_t written = 0; written < contents.size();) {
        ssize_t n = write(fd, contents.data() + written, contents.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(errno);
        written += static_cast<std::size_t>(n);
    }
    // Syncing before the rename means the name never points at a file whose data has not reached
    // the disk.
    if (fsync(fd) != 0) return fail(errno);
    if (close(fd) != 0) {
        int error = errno;
        unlink(temporary.c_str());
        return std::unexpected(system_text(path, error));
    }
    // rename swaps the name atomically; if it fails, the old file stays and the temporary is
    // removed.
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        unlink(temporary.c_str());
        return std::unexpected(system_text(path, error));
    }
    return {};
}

}  // namespace selvras::desktop
