// Starting with the desktop session: the autostart entry and the member's
// preference about it.
//
// The entry is an XDG autostart file, "Selvras.desktop" in the session's
// autostart folder, that starts this program with "--autostart"; an entry
// named "Selvra.desktop" (left by earlier releases) counts as registered too
// and is removed whenever the entry is written or removed, never written.
// The preference is the file "autostart.preference" in the application's
// configuration folder, holding "enabled" or "disabled"; only "disabled"
// (white space around it aside) means off.
//
// Plain file work; any thread, one call at a time per file (a later writer
// wins). The setup hook and the two inline commands call it on the event-loop
// thread, the status command on the blocking pool.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <string>

namespace selvras {

inline constexpr const char* autostart_flag = "--autostart";
inline constexpr const char* autostart_entry_stem = "Selvras";
inline constexpr const char* legacy_autostart_entry_stem = "Selvra";
inline constexpr const char* autostart_preference_file = "autostart.preference";

// Where the autostart files go; either folder may be unknown (the
// environment names no home), with the reason.
struct AutostartPlaces {
    std::expected<std::filesystem::path, std::string> config_dir;     // the application's configuration folder
    std::expected<std::filesystem::path, std::string> autostart_dir;  // the session's autostart folder

    // The folders of this user's desktop session, for the application
    // `identifier`.
    static AutostartPlaces from_environment(std::string_view identifier);
};

class Autostart {
public:
    using ExecutableLookup = std::function<std::expected<std::filesystem::path, std::string>()>;

    // `executable` answers the path that the entry starts, asked afresh each
    // time the entry is written (so the entry follows a moved program).
    explicit Autostart(AutostartPlaces places, ExecutableLookup executable);

    // The preference file's path; creates the configuration folder first.
    std::expected<std::filesystem::path, std::string> preference_path() const;

    // Writes or removes the entry; removing also removes the earlier name.
    std::expected<void, std::string> set_registration(bool enabled) const;
    bool is_registered() const;

    // The setup hook's part: unless the preference says "disabled", write the
    // entry and the preference "enabled", ignoring failures of either.
    void apply_preference() const;

    // The body of `set_autostart_enabled`: the entry first, then the
    // preference (left alone when the entry could not be changed).
    std::expected<void, std::string> set_enabled(bool enabled) const;

private:
    AutostartPlaces places_;
    ExecutableLookup executable_;
};

}  // namespace selvras
