// Helpers for the transfer service's tests: DJs with their own data,
// music and download folders and a node each, meeting through a record
// server of the test's own on loopback.
#pragma once

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/library/library_test_support.hpp"
#include "app/p2p/node.hpp"
#include "app/p2p/share.hpp"
#include "pellix/discovery/testing/record_server.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/shell/fake_app.hpp"

namespace selvras::p2p::testing {

namespace fs = std::filesystem;
using library::testing::TempFolder;
using selvras::testing::FakeApp;

inline std::string random_bytes(std::size_t length, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(length, '\0');
    for (auto& c : out) c = static_cast<char>(random());
    return out;
}

// One DJ: a data folder, a music folder, a download folder, a node.
struct Dj {
    TempFolder home;
    FakeApp app;
    P2pState state;

    Dj(pellix::testing::RecordServer& records, rt::Runtime& runtime) {
        app.set_app_data_dir(home.path() / "data");
        fs::create_directories(home.path() / "Music");
        fs::create_directories(home.path() / "Downloads");
        *state.authorized_roots.write_blocking() = {fs::canonical(home.path() / "Music")};
        *state.download_root.write_blocking() = fs::canonical(home.path() / "Downloads");
        const auto [address, port] = records.dns_server();
        state.network = NodeNetworkSettings{false, records.pkarr_url(), records.origin(),
                                            fmt::format("{}:{}", address.to_string(), port), "127.0.0.1:0"};
        auto started = runtime.block_on([&] { return start_p2p_node(app, state); });
        EXPECT_TRUE(started) << started.error();
    }

    std::string track(std::string_view name, const std::string& content) {
        return home.write("Music/" + std::string(name), content);
    }

    std::vector<std::string> phases(std::string_view transfer) {
        std::vector<std::string> out;
        for (const auto& [event, payload] : app.events()) {
            auto json = nlohmann::json::parse(payload);
            if (json["transferId"] == transfer) out.push_back(json["phase"]);
        }
        return out;
    }
};

// A runtime, a record server, and sharing as the command does it.
class NodesTest : public ::testing::Test {
protected:
    std::expected<SharedFileTicket, std::string> share(Dj& dj, std::string path) {
        return runtime_.block_on([&] { return p2p_share_file(dj.state, path); });
    }

    rt::Runtime runtime_ = rt::Runtime::multi_thread({.worker_threads = 2});
    std::unique_ptr<pellix::testing::RecordServer> records_ = pellix::testing::RecordServer::start();
};

}  // namespace selvras::p2p::testing
