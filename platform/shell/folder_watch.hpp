// Watches folders for changes (with every folder below them when recursive)
// and reports each burst of changes once it has been quiet for a delay. The
// page's "plugin:fs|watch" runs on it.
//
// Event-loop thread only (GLib's default main context): start, the report
// and the destructor.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace selvras {

class FolderWatch {
public:
    // Fails with a text when a folder cannot be watched (missing, not a
    // folder, unreadable).
    static std::expected<std::unique_ptr<FolderWatch>, std::string> start(std::vector<std::filesystem::path> folders,
                                                                         bool recursive, std::chrono::milliseconds delay,
                                                                         std::function<void()> on_change);
    ~FolderWatch();
    FolderWatch(const FolderWatch&) = delete;
    FolderWatch& operator=(const FolderWatch&) = delete;

    struct Impl;

private:
    explicit FolderWatch(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace selvras
