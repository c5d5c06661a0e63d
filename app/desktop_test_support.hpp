// Helpers for the tests that run the application on a (virtual) desktop: they
// look at and poke the real X11 window from outside, as a window manager
// would, and call the tray icon over D-Bus, as a tray host would.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/shell/app_context.hpp"

namespace selvras::testing {

// A front end of one page ("/index.html") that runs `script` as a module.
class ScriptedPage final : public AssetStore {
public:
    explicit ScriptedPage(std::string script) : script_(std::move(script)) {}
    std::optional<std::string> get(std::string_view path) const override {
        if (path == "/index.html") {
            return R"(<!doctype html>
<html><head><meta charset="utf-8"><script type="module" src="/page.js"></script></head><body>test</body></html>)";
        }
        if (path == "/page.js") return script_;
        return std::nullopt;
    }
    std::vector<std::string> script_hashes(std::string_view) const override { return {}; }

private:
    std::string script_;
};

// Polls `condition` until it holds or `timeout` passes.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

class X11Probe {
public:
    X11Probe();
    ~X11Probe();
    X11Probe(const X11Probe&) = delete;
    X11Probe& operator=(const X11Probe&) = delete;

    // The windows below are the top-level windows whose WM_CLASS instance is
    // `instance` and, when `title` is given, whose title is `title`.

    // Whether such a window exists.
    bool exists(const std::string& instance);
    // Whether such a window is shown.
    bool is_viewable(const std::string& instance, std::optional<std::string> title = std::nullopt);
    // Sends WM_DELETE_WINDOW to each shown such window, as a title-bar close
    // button does.
    void request_close(const std::string& instance, std::optional<std::string> title = std::nullopt);
    // Minimises each shown such window as a window manager does: marks it
    // iconic (WM_STATE) and unmaps it.
    void minimise(const std::string& instance, std::optional<std::string> title = std::nullopt);

private:
    void* display_;
};

// Calls a method of the StatusNotifierItem at `bus_name` over the session
// bus; false when the call failed.
bool call_tray(const std::string& bus_name, const std::string& method);

// desktop-file-validate's verdict on a desktop entry file: empty when the
// file is valid, else the exit status and what the checker printed.
std::string validate_desktop_file(const std::string& path);

// The text of the tooltip the StatusNotifierItem at `bus_name` shows, or
// nothing when it cannot be read.
std::optional<std::string> tray_tooltip(const std::string& bus_name);

// A tray host's watcher of its own on the session bus, as a desktop panel
// runs one: it owns org.kde.StatusNotifierWatcher and keeps the items that
// register. It also listens, as a dock does, to the launcher-entry signals.
// Serves from a thread of its own; any thread may ask.
class TrayHostStandIn {
public:
    struct LauncherUpdate {
        std::string app_uri;
        std::int64_t count = 0;
        bool count_visible = false;
    };

    TrayHostStandIn();
    ~TrayHostStandIn();
    TrayHostStandIn(const TrayHostStandIn&) = delete;
    TrayHostStandIn& operator=(const TrayHostStandIn&) = delete;

    // Whether the watcher's name is owned (the items can see it).
    bool ready() const;
    std::vector<std::string> registered_items() const;
    std::vector<LauncherUpdate> launcher_updates() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace selvras::testing
