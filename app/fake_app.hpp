// An application handle without a display, for the command table's tests:
// it keeps scopes, managed state and the events sent, and answers calls into
// futures that remember which thread answered.
#pragma once

#include <filesystem>
#include <future>
#include <mutex>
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

    // Where app_data_dir() points; empty: the folder is not known.
    void set_app_data_dir(std::filesystem::path dir) { data_dir_ = std::move(dir); }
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
