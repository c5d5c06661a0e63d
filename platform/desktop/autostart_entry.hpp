// XDG autostart entries: desktop entry files ("<stem>.desktop") in the
// folder that the desktop session reads at login ($XDG_CONFIG_HOME/autostart)
// and starts each entry of, unless the entry says Hidden=true.
//
// Plain file operations; any thread. No lock guards an entry: a later writer
// wins.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace selvras::desktop {

// The session's autostart folder: the user's configuration folder (see
// platform/fs/user_folders.hpp) and "autostart".
std::expected<std::filesystem::path, std::string> autostart_folder();

// The full path of the running program, links resolved, asked afresh.
std::expected<std::filesystem::path, std::string> current_executable();

struct AutostartEntry {
    std::string name;                  // what the session's settings list shows
    std::string comment;               // one line about it
    std::filesystem::path program;     // absolute path of the program to start
    std::vector<std::string> arguments;
};

// The entry's file text: a [Desktop Entry] group of type Application whose
// Exec line quotes the program and each argument by the desktop entry rules.
// Fails for texts an entry cannot carry: a program or argument that is not
// UTF-8 or holds a control character, or a name or comment that does.
std::expected<std::string, std::string> autostart_entry_text(const AutostartEntry& entry);

// Writes "<folder>/<stem>.desktop" whole (creating the folder), replacing an
// entry of that name. Fails with the system's text.
std::expected<void, std::string> write_autostart_entry(const std::filesystem::path& folder, std::string_view stem,
                                                       const AutostartEntry& entry);

// Removes "<folder>/<stem>.desktop". An entry that is not there is no
// failure; any other failure answers the system's text.
std::expected<void, std::string> remove_autostart_entry(const std::filesystem::path& folder, std::string_view stem);

// Whether "<folder>/<stem>.desktop" exists and its [Desktop Entry] group does
// not say Hidden=true (the session then skips it).
bool autostart_entry_active(const std::filesystem::path& folder, std::string_view stem);

}  // namespace selvras::desktop
