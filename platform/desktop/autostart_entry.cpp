/*
 * Builds, writes, removes and inspects XDG autostart entries at "<folder>/<stem>.desktop".
 * autostart_entry_text checks every text first, then builds the Exec line: the program is always
 * quoted, and each argument is quoted unless it is plain. write_autostart_entry builds the text
 * before touching the disk, so a refused entry creates neither the folder nor a file.
 * autostart_entry_active parses an existing file by the desktop entry group and key rules.
 */
#include "platform/desktop/autostart_entry.hpp"

#include <cstdint>
#include <fstream>
#include <span>
#include <system_error>

#include "platform/fs/file_io.hpp"
#include "platform/fs/user_folders.hpp"

namespace selvras::desktop {

namespace fs = std::filesystem;

namespace {

// The lead byte gives the length: 0 means a stray continuation byte or a lead of F8 or above. The
// marker bits are masked off and each continuation byte adds 6 bits. Overlong forms, values past
// U+10FFFF and surrogates are refused. Example: C3 A1 gives 3 << 6 | 0x21 = 0xE1, which is
// accepted; C0 80 gives 0, below 0x80, which is refused.
bool is_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
        if (length == 0 || i + length > text.size()) return false;
        char32_t point = length == 1 ? lead : lead & (0xFF >> (length + 1));
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            point = (point << 6) | (next & 0x3F);
        }
        const char32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (point < smallest[length] || point > 0x10FFFF || (point >= 0xD800 && point <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}

bool holds_control(std::string_view text) {
    for (char c : text) {
        // Tab and newline count as control too, since any line break would end the key's value
        // early; bytes from 0x80 upward are left to the UTF-8 check.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return true;
    }
    return false;
}

bool fits_a_value(std::string_view text) { return is_valid_utf8(text) && !holds_control(text); }

// One argument of an Exec line: always in double quotes, where '"', '`', '$'
// and '\' take a backslash, and a literal '%' is doubled (it would start a
// field code). The line as a whole is then a string value, whose own rule
// doubles every backslash.
std::string exec_argument(std::string_view argument) {
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$') {
            // The source literal is two backslash characters, so `$HOME` is written in the file as
            // "\\$HOME".
            quoted += "\\\\";
            quoted += c;
        } else if (c == '\\') {
            // Four backslashes in the file: the Exec rule doubles the backslash, then the
            // string-value rule doubles each of those, so a\b becomes a\\\\b.
            quoted += "\\\\\\\\";
        } else if (c == '%') {
            // The percent escape is not touched by the string-value rule, so only this one
            // doubling applies.
            quoted += "%%";
        } else {
            quoted += c;
        }
    }
    return quoted + "\"";
}

// An argument made only of these needs no quotes.
bool is_plain(std::string_view argument) {
    // An empty argument must be quoted, or it would leave nothing on the line and vanish.
    if (argument.empty()) return false;
    for (char c : argument) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                  c == '.' || c == '/' || c == '=' || c == ',' || c == '+' || c == ':';
        if (!ok) return false;
    }
    return true;
}

// A view over the same bytes, with no copy; it is valid only while `text` lives.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

fs::path entry_path(const fs::path& folder, std::string_view stem) {
    return folder / (std::string(stem) + ".desktop");
}

std::string trim(std::string_view text) {
    const char* space = " \t";
    auto first = text.find_first_not_of(space);
    // An all-blank text trims to empty.
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(space);
    return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::expected<fs::path, std::string> autostart_folder() {
    auto config = user_config_folder();
    if (!config) return config;
    return *config / "autostart";
}

std::expected<fs::path, std::string> current_executable() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error) return std::unexpected("cannot find the running program: " + error.message());
    return path;
}

// The name and comment are checked first, then the program, then each argument in turn, and the
// first failure is returned. Example: program /usr/bin/selvras with argument --autostart gives
// Exec="/usr/bin/selvras" --autostart. The Comment line is left out when the comment is empty.
std::expected<std::string, std::string> autostart_entry_text(const AutostartEntry& entry) {
    if (!fits_a_value(entry.name) || !fits_a_value(entry.comment)) {
        return std::unexpected(std::string("the entry's name or comment cannot be written into an autostart entry"));
    }
    const std::string program = entry.program.string();
    if (!entry.program.is_absolute() || !fits_a_value(program)) {
        return std::unexpected("the program's path cannot be written into an autostart entry: " + program);
    }
    std::string exec = exec_argument(program);
    for (const std::string& argument : entry.arguments) {
        if (!fits_a_value(argument)) {
            return std::unexpected("an argument cannot be written into an autostart entry: " + argument);
        }
        exec += ' ';
        exec += is_plain(argument) ? argument : exec_argument(argument);
    }
    std::string text = "[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.0\n";
    text += "Name=" + entry.name + "\n";
    if (!entry.comment.empty()) text += "Comment=" + entry.comment + "\n";
    text += "Exec=" + exec + "\n";
    text += "Terminal=false\n"
            "StartupNotify=false\n";
    return text;
}

std::expected<void, std::string> write_autostart_entry(const fs::path& folder, std::string_view stem,
                                                       const AutostartEntry& entry) {
    auto text = autostart_entry_text(entry);
    if (!text) return std::unexpected(text.error());
    std::error_code error;
    // create_directories reports no error for a folder that already exists, so rewriting an entry
    // works.
    fs::create_directories(folder, error);
    if (error) return std::unexpected(folder.string() + ": " + error.message());
    const fs::path path = entry_path(folder, stem);
    if (std::error_code written = replace_file_contents(path.native(), as_bytes(*text))) {
        return std::unexpected(path.string() + ": " + written.message());
    }
    return {};
}

std::expected<void, std::string> remove_autostart_entry(const fs::path& folder, std::string_view stem) {
    std::error_code error;
    const fs::path path = entry_path(folder, stem);
    fs::remove(path, error);
    // A missing file, or a path component that is a file, means there is nothing to remove.
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
        return std::unexpected(path.string() + ": " + error.message());
    }
    return {};
}

bool autostart_entry_active(const fs::path& folder, std::string_view stem) {
    const fs::path path = entry_path(folder, stem);
    std::error_code error;
    // A missing path, or one that is not a regular file, counts as inactive.
    if (!fs::is_regular_file(path, error)) return false;
    std::ifstream in(path);
    std::string line;
    bool in_entry_group = false;
    while (std::getline(in, line)) {
        // Strips the carriage return of CRLF files, so "true\r" still matches.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.starts_with('[')) {
            // Any other group header turns matching off until [Desktop Entry] appears again.
            in_entry_group = line == "[Desktop Entry]";
            continue;
        }
        if (!in_entry_group || line.starts_with('#')) continue;
        auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        // Key and value are trimmed of spaces and tabs, so "Hidden = true" counts. A file with no
        // such line, even an empty one, is active.
        if (trim(line.substr(0, equals)) == "Hidden" && trim(line.substr(equals + 1)) == "true") return false;
    }
    return true;
}

}  // namespace selvras::desktop
