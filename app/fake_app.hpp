// An application handle without a display, for the command table's tests:
// it keeps scopes, managed state and the events sent, and answers calls into
// futures that remember which thread answered.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/shell/app_handle.hpp"

namespace selvras::testing {

class FakeApp final : public AppHandle {
public:
    ShellWindow* get_window(std::string_view) override { return nullptr; }
    ShellResult emit(std::string_view event, std::string payload) override {
        if (!is_valid_event_name(event)) return std::unexpected(std::string("invalid event name"));
        std::lock_guard lock(mutex_);
        events_.emplace_back(std::string(event), std::move(payload));
        return {};
    }
    PathScope& fs_scope() override { return fs_scope_; }
    PathScope& asset_scope() override { return asset_scope_; }
    std::expected<TrayIcon*, std::string> add_tray_icon(TrayIconSpec) override {
        return std::unexpected(std::string("no tray here"));
    }
    TrayIcon* tray_by_id(std::string_view) override { return nullptr; }
    const std::vector<std::string>& args() const override { return args_; }
    StateRegistry& states() override { return states_; }
    std::optional<ShellIcon> default_window_icon() const override { return std::nullopt; }
    std::expected<std::filesystem::path, std::string> app_data_dir() const override {
        if (data_dir_.empty()) return AppHandle::app_data_dir();
        return data_dir_;
    }

    std::expected<std::filesystem::path, std::string> app_config_dir() const override {
        if (config_dir_.empty()) return AppHandle::app_config_dir();
        return config_dir_;
    }
    std::string package_version() const override { return "0.2.33"; }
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
        exit_requested_.wait_for(lock, wait, [&] { return !exit_requests_.empty(); });
        if (exit_requests_.empty()) return std::nullopt;
        return exit_requests_.front();
    }
    std::size_t exit_request_count() {
        std::lock_guard lock(mutex_);
        return exit_requests_.size();
    }
    // The events sent so far, in order: (name, payload).
    std::vector<std::pair<std::string, std::string>> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<std::string, std::string>> events_;
    PathScope fs_scope_;
    PathScope asset_scope_;
    std::vector<std::string> args_{"selvras"};
    StateRegistry states_;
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
    auto promise = std::make_shared<std::promise<Answered>>();
    auto future = promise->get_future();
    IpcResolver resolver([promise](bool ok, std::string text) {
        promise->set_value(Answered{ok, std::move(text), std::this_thread::get_id()});
    });
    return PendingCall{IpcCall{std::move(command), std::move(payload), std::move(resolver)}, std::move(future)};
}

}  // namespace selvras::testing
