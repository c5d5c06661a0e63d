// The background presence's managed state, built once at start-up. The
// presence commands and the presence task share it; the task, which outlives
// the command that starts it, holds its own references to the shared members.
//
// Any thread; every member guards itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "platform/runtime/sync.hpp"

namespace selvras {

// What `configure_background_presence` gives the presence task.
struct PresenceConfig {
    std::string supabase_url;
    std::string publishable_key;
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_at = 0;  // Unix seconds at which the access token expires
    std::string endpoint_id;
    std::string session_id;  // the front end's presence session: who owns this configuration
};

// A refresh token the task spent, and the tokens the backend gave for it.
// Refresh tokens rotate: once spent, the old one is worth nothing, so a
// configuration that still carries it is brought up to these.
struct RotatedSession {
    std::string spent_refresh_token;
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_at = 0;
};

// The last few rotations, oldest first.
struct Rotations {
    static constexpr std::size_t kept = 8;
    std::deque<RotatedSession> entries;

    void remember(RotatedSession rotated) {
        entries.push_back(std::move(rotated));
        if (entries.size() > kept) entries.pop_front();
    }
    // The newest tokens that `refresh_token` was rotated into, following the
    // chain; nothing when it was never spent here. A chain's links are kept
    // in the order they were made, so one pass follows it.
    std::optional<RotatedSession> successor_of(const std::string& refresh_token) const {
        std::optional<RotatedSession> found;
        std::string wanted = refresh_token;
        for (const RotatedSession& entry : entries) {
            if (entry.spent_refresh_token != wanted) continue;
            found = entry;
            wanted = entry.refresh_token;
        }
        return found;
    }
};

struct BackgroundPresenceState {
    // The session the task works for; empty before the first configuration
    // and after a stop. Rotations are kept under the same lock.
    struct Slot {
        std::optional<PresenceConfig> config;
        Rotations rotations;
    };
    std::shared_ptr<rt::RwLock<Slot>> config = std::make_shared<rt::RwLock<Slot>>(Slot{});
    std::shared_ptr<std::atomic<bool>> connected = std::make_shared<std::atomic<bool>>(false);
    // Unix seconds of the task's last successful pass; 0 means never.
    std::shared_ptr<std::atomic<std::uint64_t>> last_success_at = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<rt::RwLock<std::optional<std::string>>> last_error =
        std::make_shared<rt::RwLock<std::optional<std::string>>>(std::optional<std::string>{});
    // Set for good by the first valid configuration, which starts the task.
    std::atomic<bool> task_started{false};
};

}  // namespace selvras
