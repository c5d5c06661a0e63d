// The count badge on the application's launcher (dock or task bar icon) on a
// Linux desktop: the "Update" signal of com.canonical.Unity.LauncherEntry on
// the session bus, which docks and task bars listen to (Dash to Dock, Plank,
// KDE's task manager among them), naming the application by its desktop file
// id. A dock that starts later asks with "Query" and gets the current state.
//
// Without a session bus there is nobody to tell: setting a count then does
// nothing and is no failure.
//
// Event-loop thread only (D-Bus calls are dispatched on the main context).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace selvras {

class LauncherEntry {
public:
    // `desktop_id` is the application's desktop file id ("<identifier>.desktop").
    explicit LauncherEntry(std::string desktop_id);
    ~LauncherEntry();
    LauncherEntry(const LauncherEntry&) = delete;
    LauncherEntry& operator=(const LauncherEntry&) = delete;

    // Shows `count` on the launcher, or no badge for nothing.
    void set_count(std::optional<std::int64_t> count);

    // The application URI the signal names: "application://" and the id.
    const std::string& app_uri() const;
    static constexpr const char* object_path = "/com/selvra/desktop/LauncherEntry";
    static constexpr const char* interface_name = "com.canonical.Unity.LauncherEntry";

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace selvras
