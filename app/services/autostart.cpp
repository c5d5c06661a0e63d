/*
 * Keeps a desktop autostart entry and a preference file in step. set_enabled changes the entry
 * first and records the choice only when that succeeds. apply_preference registers the entry and
 * records "enabled" unless the file says "disabled". Registering or unregistering also tries to
 * remove an entry under the legacy name, and is_registered accepts either name.
 */
#include "app/services/autostart.hpp"

#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <system_error>

#include "platform/desktop/autostart_entry.hpp"
#include "platform/fs/file_io.hpp"
#include "platform/fs/user_folders.hpp"

namespace selvras {

namespace fs = std::filesystem;

namespace {

constexpr const char* entry_name = "Selvras";
constexpr const char* entry_comment = "Selvras activo en segundo plano";

// The same six characters the C locale treats as white space.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Whether the preference's text switches autostart off: exactly "disabled"
// once white space is trimmed from both ends.
bool says_disabled(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text == "disabled";
}

// The whole file is replaced, and a failure is reported with the path in front of the error's
// message.
std::expected<void, std::string> write_preference(const fs::path& path, std::string_view text) {
    std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
    if (std::error_code error = replace_file_contents(path.native(), bytes)) {
        return std::unexpected(path.string() + ": " + error.message());
    }
    return {};
}

}  // namespace

// A failed lookup of the user configuration folder stays as the error; otherwise the identifier is
// appended.
AutostartPlaces AutostartPlaces::from_environment(std::string_view identifier) {
    auto config_home = user_config_folder();
    AutostartPlaces places{config_home, desktop::autostart_folder()};
    if (config_home) places.config_dir = *config_home / std::string(identifier);
    return places;
}


Autostart::Autostart(AutostartPlaces places, ExecutableLookup executable)
    : places_(std::move(places)), executable_(std::move(executable)) {}

// Creates the folder on every call, so a write that follows has somewhere to go.
std::expected<fs::path, std::string> Autostart::preference_path() const {
    if (!places_.config_dir) return std::unexpected(places_.config_dir.error());
    std::error_code error;
    fs::create_directories(*places_.config_dir, error);
    if (error) return std::unexpected(places_.config_dir->string() + ": " + error.message());
    return *places_.config_dir / autostart_preference_file;
}

std::expected<void, std::string> Autostart::set_registration(bool enabled) const {
    if (!places_.autostart_dir) return std::unexpected(places_.autostart_dir.error());
    const fs::path& folder = *places_.autostart_dir;
    if (enabled) {
        // The executable is looked up only when enabling.
        auto program = executable_();
        if (!program) return std::unexpected(program.error());
        auto written = desktop::write_autostart_entry(folder, autostart_entry_stem,
                                                      desktop::AutostartEntry{entry_name, entry_comment, *program,
                                                                              {autostart_flag}});
        // When the entry cannot be written, the legacy entry is left as it was.
        if (!written) return written;
        (void)desktop::remove_autostart_entry(folder, legacy_autostart_entry_stem);
        return {};
    }
    // A switch that stays on is worse than one that says it failed: a file
    // that cannot be removed is reported.
    auto removed = desktop::remove_autostart_entry(folder, autostart_entry_stem);
    (void)desktop::remove_autostart_entry(folder, legacy_autostart_entry_stem);
    return removed;
}

bool Autostart::is_registered() const {
    // Without an autostart folder, autostart counts as off.
    if (!places_.autostart_dir) return false;
    return desktop::autostart_entry_active(*places_.autostart_dir, autostart_entry_stem) ||
           desktop::autostart_entry_active(*places_.autostart_dir, legacy_autostart_entry_stem);
}

// All failures are ignored. For example, " disabled\n" trims to "disabled" and changes nothing,
// while a missing, empty or other text registers the entry and rewrites the file as "enabled".
void Autostart::apply_preference() const {
    auto path = preference_path();
    if (!path) return;
    std::ifstream in(*path, std::ios::binary);
    std::stringstream text;
    if (in) text << in.rdbuf();
    if (in && says_disabled(text.str())) return;
    (void)set_registration(true);
    (void)write_preference(*path, "enabled");
}

std::expected<void, std::string> Autostart::set_enabled(bool enabled) const {
    // A failed registration returns before the preference is touched, so the file keeps its
    // earlier choice.
    if (auto registered = set_registration(enabled); !registered) return registered;
    auto path = preference_path();
    if (!path) return std::unexpected(path.error());
    return write_preference(*path, enabled ? "enabled" : "disabled");
}

}  // namespace selvras
