/*
 * Keeps one GIO directory monitor for each watched folder path. When recursive, it also keeps one
 * for every subfolder that is not a symlink, whether found at start or created or moved in later.
 * Every monitor's "changed" signal reaches one handler that restarts a single GLib timeout, so a
 * burst of events yields one on_change call once no event has arrived for the delay. start checks
 * each folder and registers it through watch, and hands out a FolderWatch only when every folder
 * succeeds. Impl's destructor removes the pending timeout, then disconnects, cancels and releases
 * each monitor.
 */
#include "platform/shell/folder_watch.hpp"

#include <map>
#include <system_error>

#include <gio/gio.h>

namespace selvras {

namespace fs = std::filesystem;

struct FolderWatch::Impl {
    bool recursive = false;
    std::chrono::milliseconds delay{0};
    std::function<void()> on_change;
    // Keyed by the folder's path string, so a second watch of the same path does nothing; the map
    // holds the one reference to each monitor that the destructor releases.
    std::map<std::string, GFileMonitor*> monitors;
    // Id of the pending quiet-period timeout, 0 when none; changed and quiet keep it current so
    // the destructor removes only a live source.
    guint timer = 0;

    ~Impl() {
        if (timer) g_source_remove(timer);
        for (auto& [path, monitor] : monitors) {
            // Handlers are disconnected before cancelling so no "changed" callback can reach this
            // Impl once it is gone.
            g_signal_handlers_disconnect_by_data(monitor, this);
            g_file_monitor_cancel(monitor);
            g_object_unref(monitor);
        }
    }

    // Walks depth-first when recursive. A subfolder that cannot be watched is skipped and its
    // error discarded, and a directory-read error quietly ends that level's walk, so only the
    // given folder's own failure reaches the caller.
    std::expected<void, std::string> watch(const fs::path& folder) {
        // A folder reached twice, e.g. given to start and also found below another given folder,
        // keeps its single monitor.
        if (monitors.contains(folder.string())) return {};
        GFile* file = g_file_new_for_path(folder.c_str());
        GError* error = nullptr;
        // With G_FILE_MONITOR_WATCH_MOVES, a move into the folder is reported as MOVED_IN rather
        // than CREATED, which is why changed checks both kinds.
        GFileMonitor* monitor = g_file_monitor_directory(file, G_FILE_MONITOR_WATCH_MOVES, nullptr, &error);
        g_object_unref(file);
        if (!monitor) {
            // A generic text stands in when GIO gave no error object.
            std::string text = error ? error->message : "cannot watch " + folder.string();
            g_clear_error(&error);
            return std::unexpected(text);
        }
        g_signal_connect(monitor, "changed", G_CALLBACK(&Impl::changed), this);
        monitors.emplace(folder.string(), monitor);
        if (!recursive) return {};
        std::error_code walk_error;
        // Errors go into error_code objects, so an unreadable or vanishing folder ends the walk
        // instead of throwing.
        for (fs::directory_iterator it(folder, walk_error), end; !walk_error && it != end; it.increment(walk_error)) {
            std::error_code type_error;
            // Symlinked folders are not followed, so a link back up the tree cannot make the walk
            // loop.
            if (it->is_directory(type_error) && !it->is_symlink(type_error)) (void)watch(it->path());
        }
        return {};
    }

    // Runs on the GLib main context for each event of each monitor. The event kind matters only
    // for finding new subfolders; every kind restarts the timer.
    static void changed(GFileMonitor*, GFile* file, GFile*, GFileMonitorEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // A folder made below a watched one is watched from now on.
        if (self->recursive && (event == G_FILE_MONITOR_EVENT_CREATED || event == G_FILE_MONITOR_EVENT_MOVED_IN)) {
            if (char* path = g_file_get_path(file)) {
                std::error_code error;
                if (fs::is_directory(path, error) && !fs::is_symlink(path, error)) (void)self->watch(path);
                g_free(path);
            }
        }
        if (self->timer) g_source_remove(self->timer);
        // Restarting the timeout on each event is what merges a burst: with a 200 ms delay, events
        // at 0, 50 and 120 ms leave one timeout that fires at 320 ms.
        self->timer = g_timeout_add(static_cast<guint>(self->delay.count()), &Impl::quiet, self);
    }

    // Clears timer before calling on_change so the destructor never removes an already finished
    // source; returning G_SOURCE_REMOVE makes the timeout one-shot.
    static gboolean quiet(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->timer = 0;
        self->on_change();
        return G_SOURCE_REMOVE;
    }
};

FolderWatch::FolderWatch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderWatch::~FolderWatch() = default;

std::expected<std::unique_ptr<FolderWatch>, std::string> FolderWatch::start(std::vector<fs::path> folders,
                                                                           bool recursive,
                                                                           std::chrono::milliseconds delay,
                                                                           std::function<void()> on_change) {
    // The first folder that is not a directory, or cannot be monitored, fails the whole start, and
    // this partly built Impl is destroyed along with the monitors it already made.
    auto impl = std::make_unique<Impl>();
    impl->recursive = recursive;
    impl->delay = delay;
    impl->on_change = std::move(on_change);
    for (const fs::path& folder : folders) {
        std::error_code error;
        if (!fs::is_directory(folder, error)) return std::unexpected("not a folder: " + folder.string());
        if (auto watched = impl->watch(folder); !watched) return std::unexpected(watched.error());
    }
    // The constructor is private, so make_unique cannot reach it.
    return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(impl)));
}

}  // namespace selvras
