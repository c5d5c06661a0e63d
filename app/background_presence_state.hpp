// The background presence's managed state, built once at start-up. The
// presence commands and the presence loop share it; the loop, which outlives
// the command that starts it, holds its own references to the four shared
// members.
//
// Any thread; every member guards itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/sync.hpp"

namespace selvras {

// What `configure_background_presence` gives the presence loop.
struct PresenceConfig {
    std::string supabase_url;
    std::string publishable_key;
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_at = 0;
    std::string endpoint_id;
    std::string session_id;
};

struct BackgroundPresenceState {
    std::shared_ptr<rt::RwLock<std::optional<PresenceConfig>>> config =
        std::make_shared<rt::RwLock<std::optional<PresenceConfig>>>(std::optional<PresenceConfig>{});
    std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
    // Unix seconds of the loop's last success; 0 means never.
    std::shared_ptr<std::atomic<std::uint64_t>> last_success_at = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<rt::RwLock<std::optional<std::string>>> last_error =
        std::make_shared<rt::RwLock<std::optional<std::string>>>(std::optional<std::string>{});
    // Set once, by the first configuration, when it starts the loop.
    std::atomic<bool> loop_started{false};
};

}  // namespace selvras
