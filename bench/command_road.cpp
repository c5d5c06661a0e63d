/*
 * Runs two DJs in one process on a four-worker runtime, each a p2p node that finds the other
 * through a loopback record server. The constructor starts the sender, then the receiver. share
 * hands a file to the sender's node; download runs all tickets at once at the receiver and times
 * the whole batch. Each result's BLAKE3 is checked against its ticket before the cost is returned,
 * and the downloaded files are then deleted so the next call fetches them again.
 */
#include "bench/command_road.hpp"

#include <fmt/format.h>

#include "app/p2p/download.hpp"
#include "app/p2p/node.hpp"
#include "app/p2p/share.hpp"
#include "pellix/discovery/testing/record_server.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/task_group.hpp"
#include "platform/shell/fake_app.hpp"

namespace bench {

namespace {

namespace fs = std::filesystem;
namespace p2p = selvras::p2p;
namespace rt = selvras::rt;

// The shell of one DJ: a fake one whose events are dropped, so a gigabyte's
// progress events do not pile up in the measured memory.
class QuietApp final : public selvras::AppHandle {
public:
    explicit QuietApp(const fs::path& data) { app_.set_app_data_dir(data); }
    selvras::ShellWindow* get_window(std::string_view label) override { return app_.get_window(label); }
    // Every event is dropped and answered with an empty result; each other override forwards to
    // the FakeApp.
    selvras::ShellResult emit(std::string_view, std::string) override { return {}; }
    selvras::PathScope& fs_scope() override { return app_.fs_scope(); }
    selvras::PathScope& asset_scope() override { return app_.asset_scope(); }
    std::expected<selvras::TrayIcon*, std::string> add_tray_icon(selvras::TrayIconSpec spec) override {
        return app_.add_tray_icon(std::move(spec));
    }
    selvras::TrayIcon* tray_by_id(std::string_view id) override { return app_.tray_by_id(id); }
    const std::vector<std::string>& args() const override { return app_.args(); }
    selvras::StateRegistry& states() override { return app_.states(); }
    std::optional<selvras::ShellIcon> default_window_icon() const override { return app_.default_window_icon(); }
    std::expected<fs::path, std::string> app_data_dir() const override { return app_.app_data_dir(); }
    std::expected<fs::path, std::string> app_config_dir() const override { return app_.app_config_dir(); }
    std::string package_version() const override { return app_.package_version(); }
    void request_exit(int code) override { app_.request_exit(code); }

private:
    selvras::testing::FakeApp app_;
};

struct Dj {
    fs::path home;
    QuietApp app;
    selvras::P2pState state;

    // The app's data folder is "data" under the DJ's home; home is kept so music() can rebuild the
    // Music path.
    explicit Dj(const fs::path& folder) : home(folder), app(folder / "data") {}
};

}  // namespace

struct CommandRoad::Inner {
    // Declared before the record server and the DJs, so it is destroyed after them.
    rt::Runtime runtime = rt::Runtime::multi_thread({.worker_threads = 4});
    std::unique_ptr<pellix::testing::RecordServer> records = pellix::testing::RecordServer::start();
    std::unique_ptr<Dj> sender, receiver;
    // Runs across calls, so each download in every round gets a distinct id ("bench-0", "bench-1",
    // ...).
    int next_id = 0;

    std::unique_ptr<Dj> start(const fs::path& home) {
        auto dj = std::make_unique<Dj>(home);
        // The folders must exist before fs::canonical below, which resolves only existing paths.
        fs::create_directories(home / "Music");
        fs::create_directories(home / "Downloads");
        *dj->state.authorized_roots.write_blocking() = {fs::canonical(home / "Music")};
        *dj->state.download_root.write_blocking() = fs::canonical(home / "Downloads");
        const auto [address, port] = records->dns_server();
        dj->state.network = selvras::NodeNetworkSettings{false, records->pkarr_url(), records->origin(),
                                                         fmt::format("{}:{}", address.to_string(), port),
                                                         "127.0.0.1:0"};
        // Blocks until the node has started; any failure ends the process.
        auto started = runtime.block_on([&] { return p2p::start_p2p_node(dj->app, dj->state); });
        if (!started) {
            fmt::print(stderr, "transfer_bench: p2p_start: {}\n", started.error());
            std::exit(1);
        }
        return dj;
    }
};

CommandRoad::CommandRoad(const fs::path& dir) : inner_(std::make_unique<Inner>()) {
    inner_->sender = inner_->start(dir / "sender");
    inner_->receiver = inner_->start(dir / "receiver");
}

CommandRoad::~CommandRoad() = default;

fs::path CommandRoad::music() const { return inner_->sender->home / "Music"; }

std::expected<selvras::SharedFileTicket, std::string> CommandRoad::share(const fs::path& file) {
    return inner_->runtime.block_on([&] { return p2p::p2p_share_file(inner_->sender->state, file.string()); });
}

std::expected<Cost, std::string> CommandRoad::download(const std::vector<selvras::SharedFileTicket>& tickets) {
    Dj& dj = *inner_->receiver;
    std::vector<p2p::DownloadResult> results(tickets.size());
    std::vector<std::string> ids;
    // Ids are made before the clocks start, so their formatting is not measured.
    for (std::size_t i = 0; i < tickets.size(); ++i) ids.push_back(fmt::format("bench-{}", inner_->next_id++));
    const double cpu0 = self_cpu();
    const auto start = Clock::now();
    inner_->runtime.block_on([&]() -> rt::awaitable<void> {
        rt::TaskGroup<void> group;
        for (std::size_t i = 0; i < tickets.size(); ++i) {
            // Captures by reference are safe because block_on waits for the whole group; each task
            // writes only its own slot results[i].
            group.spawn([&dj, &tickets, &results, &ids, i]() -> rt::awaitable<void> {
                p2p::DownloadBody body = [&dj](const p2p::TransferRequest& request, p2p::TransferSignal& signal) {
                    return p2p::download_transfer(dj.app, dj.state, request, signal);
                };
                auto calling = p2p::p2p_download_file(
                    dj.app, dj.state, p2p::TransferRequest{ids[i], tickets[i].ticket, tickets[i].file_name}, body);
                results[i] = co_await std::move(calling);
            });
        }
        // Drains the group so every download has finished before the time is read.
        while (co_await group.join_next()) {
        }
    });
    // Taken before the hash checks, so verification is not counted in the cost.
    const Cost cost{std::chrono::duration<double>(Clock::now() - start).count(), self_cpu() - cpu0};
    for (std::size_t i = 0; i < results.size(); ++i) {
        // The first failed or mismatched download returns its error; in that case no file is
        // removed.
        if (!results[i]) return std::unexpected(results[i].error());
        if (results[i]->blake3 != tickets[i].blake3) return std::unexpected(std::string("wrong content"));
    }
    // The next round downloads anew, not through the reuse road.
    for (const auto& result : results) fs::remove(result->path);
    return cost;
}

}  // namespace bench
