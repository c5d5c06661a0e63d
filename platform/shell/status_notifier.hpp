// The tray icon on a Linux desktop: a StatusNotifierItem object exported on
// the session bus, announced to the desktop's StatusNotifierWatcher (the tray
// host) whenever one is present.
//
// A desktop without a tray host still gets the object (a host that starts
// later picks it up), so its absence never stops the application; only a
// missing session bus makes `create` fail.
//
// Activation (a primary click on the icon) arrives as a left-button release;
// the context-menu request as a right-button release and the secondary
// activation as a middle-button release.
//
// Event-loop thread only: D-Bus calls are dispatched on the main context.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "platform/shell/app_handle.hpp"

namespace selvras {

class StatusNotifierItem final : public TrayIcon {
public:
    using EventSink = std::function<void(const TrayEvent&)>;

    static std::expected<std::unique_ptr<StatusNotifierItem>, std::string> create(std::string id, std::string title,
                                                                                  std::string tooltip,
                                                                                  std::optional<ShellIcon> icon,
                                                                                  EventSink on_event);
    ~StatusNotifierItem() override;
    StatusNotifierItem(const StatusNotifierItem&) = delete;
    StatusNotifierItem& operator=(const StatusNotifierItem&) = delete;

    const std::string& id() const override;
    ShellResult set_title(std::string title) override;
    ShellResult set_tooltip(std::string tooltip) override;

    // The well-known bus name the item owns ("org.kde.StatusNotifierItem-<pid>-<n>").
    const std::string& bus_name() const;
    static constexpr const char* object_path = "/StatusNotifierItem";

    struct Impl;

private:
    explicit StatusNotifierItem(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace selvras
