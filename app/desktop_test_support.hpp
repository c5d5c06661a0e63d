// Helpers for the tests that run the application on a (virtual) desktop: they
// look at and poke the real X11 window from outside, as a window manager
// would, and call the tray icon over D-Bus, as a tray host would.
#pragma once

#include <chrono>
#include <functional>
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

    // Whether a top-level window whose WM_CLASS instance is `instance` exists.
    bool exists(const std::string& instance);
    // Whether such a window is shown.
    bool is_viewable(const std::string& instance);
    // Sends WM_DELETE_WINDOW to each shown such window, as a title-bar close
    // button does.
    void request_close(const std::string& instance);

private:
    void* display_;
};

// Calls a method of the StatusNotifierItem at `bus_name` over the session
// bus; false when the call failed.
bool call_tray(const std::string& bus_name, const std::string& method);

}  // namespace selvras::testing
