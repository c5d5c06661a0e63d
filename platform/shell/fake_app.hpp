// An application handle without a display, for the tests of the command table
// and of the services: it keeps scopes, managed state, the events sent, fake
// windows and tray icons, and answers calls into futures that remember which
// thread answered. Test code only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/shell/app_handle.hpp"

namespace selvras::testing {

// A window that remembers what was done to it.
class FakeWindow final : public ShellWindow {
public:
    explicit FakeWindow(std::string label) : label_(std::move(label)) {}
    const std::string& label() const override { return label_; }
    // show and hide flip the visibility that is_visible reports, which starts as shown.
    ShellResult show() override {
        visible_ = true;
        return record("show");
    }
    ShellResult hide() override {
        visible_ = false;
        return record("hide");
    }
    ShellResult unminimize() override { return record("unminimize"); }
    ShellResult set_focus() override { return record("focus"); }
    ShellResult set_badge_count(std::optional<std::int64_t> count) override {
        // A set badge_failure makes the call fail before anything changes, leaving badge and
        // operations as they were.
        if (badge_failure) return std::unexpected(*badge_failure);
        badge = count;
        return record("badge");
    }
    bool is_visible() const override { return visible_; }

    std::vector<std::string> operations;
    std::optional<std::int64_t> badge;
    std::optional<std::string> badge_failure;

private:
    // Each successful operation is appended under a short name, e.g. set_focus records "focus", so
    // a test can check their order.
    ShellResult record(const char* operation) {
        operations.emplace_back(operation);
        return {};
    }
    std::string label_;
    bool visible_ = true;
};

class FakeTray final : public TrayIcon {
public:
    // The tray keeps its whole spec: set_tooltip overwrites the spec's tooltip, while set_title
    // keeps the title apart.
    explicit FakeTray(TrayIconSpec spec) : spec(std::move(spec)) {}
    const std::string& id() const override { return spec.id; }
    ShellResult set_title(std::string title) override {
        this->title = std::move(title);
        return {};
    }
    ShellResult set_tooltip(std::string tooltip) override {
        spec.tooltip = std::move(tooltip);
        return {};
    }
    TrayIconSpec spec;
    std::string title;
};

class FakeApp final : public AppHandle {
public:
    // Without `with_window`, there is no window; without `with_tray`, making
    // a tray icon fails.
    FakeWindow& with_window(std::string label) {
        // Each window sits behind its own unique_ptr, so the reference returned stays valid when
        // later windows grow the vector; with duplicate labels, get_window finds the first.
        windows_.push_back(std::make_unique<FakeWindow>(std::move(label)));
        return *windows_.back();
    }
    void with_tray() { trays_allowed_ = true; }
    void set_args(std::vector<std::string> args) { args_ = std::move(args); }

    ShellWindow* get_window(std::string_view label) override {
        for (auto& window : windows_) {
            if (window->label() == label) return window.get();
        }
        return nullptr;
    }
    ShellResult emit(std::string_view event, std::string payload) override {
        // A refused name is checked before the lock and never recorded; only the event list is
        // locked, since emit may come from any thread.
        if (!is_valid_event_name(event)) return std::unexpected(std::string("invalid event name"));
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload));
        return {};
    }
    PathScope& fs_scope() override { return fs_scope_; }
    PathScope& asset_scope() override { return asset_scope_; }
    std::expected<TrayIcon*, std::string> add_tray_icon(TrayIconSpec spec) override {
        // Without with_tray, every call fails, so tests can cover the path where no tray can be
        // made.
        if (!trays_allowed_) return std::unexpected(std::string("no tray here"));
        trays_.push_back(std::make_unique<FakeTray>(std::move(spec)));
        return trays_.back().get();
    }
    TrayIcon* tray_by_id(std::string_view id) override {
        for (auto& tray : trays_) {
            if (tray->id() == id) return tray.get();
        }
        return nullptr;
    }
    // Every tray here is made as a FakeTray, so the cast gives back the object add_tray_icon made;
    // nullptr for an unknown id.
    FakeTray* tray(std::string_view id) { return static_cast<FakeTray*>(tray_by_id(id)); }
    const std::vector<std::string>& args() const override { return args_; }
    StateRegistry& states() override { return states_; }
    std::optional<ShellIcon> default_window_icon() const override { return std::nullopt; }
    std::expected<std::filesystem::path, std::string> app_data_dir() const override {
        // An empty path defers to the base class, which fails with its text, so a test can cover
        // both the known and the unknown folder.
        if (data_dir_.empty()) return AppHandle::app_data_dir();
        return data_dir_;
    }

    std::expected<std::filesystem::path, std::string> app_config_dir() const override {
        if (config_dir_.empty()) return AppHandle::app_config_dir();
        return config_dir_;
    }
    std::string package_version() const override { return "0.2.33"; }
    // Records the code and time under the lock and wakes any wait_for_exit; nothing stops, so
    // several requests can pile up.
    void request_exit(int code) override {
        std::lock_guard lock(mutex_);
        exit_requests_.push_back(ExitRequest{code, std::chrono::steady_clock::now()});
        exit_requested_.notify_all();
    }

    // Where app_data_dir() points; empty: the folder is not known.
    void set_app_data_dir(std::filesystem::path dir) { data_dir_ = std::move(dir); }
    // Where app_config_dir() points; empty: the folder is not known.
    void set_app_config_dir(std::filesystem::path dir) { config_dir_ = std::move(dir); }

    struct ExitRequest {
        int code;
        std::chrono::steady_clock::time_point at;
    };
    // The first exit request, once one has arrived within `wait`.
    std::optional<ExitRequest> wait_for_exit(std::chrono::milliseconds wait) {
        std::unique_lock lock(mutex_);
        // The predicate also catches a request made before the wait began and ignores spurious
        // wakeups; after a timeout the list is checked once more.
        exit_requested_.wait_for(lock, wait, [&] { return !exit_requests_.empty(); });
        if (exit_requests_.empty()) return std::nullopt;
        // Only the first request is returned even when more arrived; exit_request_count tells how
        // many there were.
        return exit_requests_.front();
    }
    std::size_t exit_request_count() {
        std::lock_guard lock(mutex_);
        return exit_requests_.size();
    }
    // The events sent so far, in order: (name, payload).
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mutex_);
        // Returns a copy, so the caller can read it while other threads keep emitting.
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    PathScope fs_scope_;
    PathScope asset_scope_;
    // The argument list starts with the program name alone.
    std::vector<std::string> args_{"selvras"};
    StateRegistry states_;
    std::vector<std::unique_ptr<FakeWindow>> windows_;
    std::vector<std::unique_ptr<FakeTray>> trays_;
    bool trays_allowed_ = false;
    // An empty path is what marks the folder as not known.
    std::filesystem::path data_dir_;
    std::filesystem::path config_dir_;
    std::condition_variable exit_requested_;
    std::vector<ExitRequest> exit_requests_;
};

struct Answered {
    bool ok = false;
    std::string text;  // the answer's JSON text, or the failure text
    std::thread::id thread;
};

// A call whose answer lands in `answer`.
struct PendingCall {
    IpcCall call;
    std::future<Answered> answer;
};

inline PendingCall make_call(std::string command, IpcPayload payload) {
    // The promise is shared because the sink is a std::function, which needs a copyable callable,
    // and a promise is move-only.
    auto promise = std::make_shared<std::promise<Answered>>();
    auto future = promise->get_future();
    IpcResolver resolver([promise](bool ok, std::string text) {
        // Notes which thread answered, so tests can check where a command resolved; set_value runs
        // at most once, since the resolver calls its sink at most once.
        promise->set_value(Answered{ok, std::move(text), std::this_thread::get_id()});
    });
    // The resolver moves into the call; the future becomes ready once the command resolves,
    // rejects or drops it.
    return PendingCall{IpcCall{std::move(command), std::move(payload), std::move(resolver)}, std::move(future)};
}

}  // namespace selvras::testing
