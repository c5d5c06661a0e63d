// Background presence: while the member is signed in (and the window may be
// hidden for hours), a task on the runtime keeps calling the backend's
// heartbeat with the member's P2P endpoint, renews the session's tokens
// before they expire, hands renewed tokens to the front end through the event
// "slv-background-session-refreshed", and keeps a status the front end shows.
//
// The front end owns the session and passes it with every configuration; the
// task refreshes only when the access token is about to expire (or the
// heartbeat was refused for it). Refresh tokens rotate, so tokens the task
// renewed are never dropped: they replace the stored session's spent ones
// whatever becomes of the pass, and a configuration that arrives with a spent
// refresh token is brought up to its successor (and the front end told).
//
// Time: every pause and every "now" comes from the environment's clock, so
// tests move it by hand. Threads: the commands and the task run on the
// runtime; they share BackgroundPresenceState (presence_state.hpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/records/command_results.hpp"
#include "app/services/presence_state.hpp"
#include "platform/http/http_client.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/shell/app_handle.hpp"

namespace selvras {

using namespace std::chrono_literals;

inline constexpr const char* presence_user_agent = "Selvra/background-presence";
inline constexpr std::chrono::milliseconds presence_request_timeout = 12s;
inline constexpr std::chrono::milliseconds pause_after_success = 10s;
inline constexpr std::chrono::milliseconds pause_after_failure = 3s;
// A refresh is due when the access token expires within this many seconds.
inline constexpr std::uint64_t refresh_margin_seconds = 120;
// After failures the member still counts as online while the last success is
// younger than this many seconds.
inline constexpr std::uint64_t online_window_seconds = 181;
inline constexpr std::size_t max_refresh_token_bytes = 4096;

inline constexpr const char* invalid_presence_config = "La configuración de presencia no es válida.";
inline constexpr const char* session_needs_app = "La sesión necesita abrir Selvras para renovarse.";

// Sends one request; the presence task's only way out.
using PresenceSender = std::function<rt::awaitable<std::expected<http::Response, http::Error>>(http::Request)>;

// What the presence service needs of the world, fixed at start-up and held
// as managed state.
struct PresenceEnvironment {
    // The backend's base URL: the only supabaseUrl a configuration may name.
    std::string backend_url;
    std::shared_ptr<rt::Clock> clock;
    // Builds the sender the task uses (once, when it starts); a failure ends
    // the task at once.
    std::function<std::expected<PresenceSender, std::string>()> connect;

    // The real thing: the system clock and an HTTP client with the presence
    // user agent and time-out.
    static std::shared_ptr<PresenceEnvironment> system(std::string backend_url);
};

// Whether a configuration may be stored: the byte lengths and the backend
// URL of `configure_background_presence`.
bool is_valid_presence_config(const PresenceConfig& config, std::string_view backend_url);

// `configure_background_presence`: stores the configuration (brought up to
// the newest tokens when it carries a spent refresh token) and starts the
// task on the calling runtime the first time. Fails with
// invalid_presence_config, changing nothing.
rt::awaitable<std::expected<void, std::string>> configure_background_presence(AppHandle& app,
                                                                              BackgroundPresenceState& state,
                                                                              const PresenceEnvironment& environment,
                                                                              PresenceConfig config);

// `stop_background_presence`: empties the slot when it holds that session.
rt::awaitable<void> stop_background_presence(BackgroundPresenceState& state, std::string session_id);

// `get_background_service_status`; `autostart_enabled` is asked by the
// caller (it reads files).
rt::awaitable<BackgroundServiceStatus> background_service_status(const BackgroundPresenceState& state,
                                                                 bool autostart_enabled);

// The presence task's two requests, on a copy of the configuration.
rt::awaitable<std::expected<void, http::Error>> send_presence_heartbeat(const PresenceSender& send,
                                                                      const PresenceConfig& config);
// On success `config` carries the new tokens and expiry (`now` plus their
// lifetime, held at the largest value).
rt::awaitable<std::expected<void, std::string>> refresh_backend_session(const PresenceSender& send,
                                                                      PresenceConfig& config, std::uint64_t now);

// The task's own references to the shared members of the state.
struct PresenceHandles {
    std::shared_ptr<rt::RwLock<BackgroundPresenceState::Slot>> config;
    std::shared_ptr<std::atomic<bool>> connected;
    std::shared_ptr<std::atomic<std::uint64_t>> last_success_at;
    std::shared_ptr<rt::RwLock<std::optional<std::string>>> last_error;
};

// The presence task; returns only when the sender cannot be built (or the
// runtime cancels it). `app` and `environment` must outlive it (both live as
// long as the application).
rt::awaitable<void> run_background_presence(AppHandle& app, const PresenceEnvironment& environment,
                                            PresenceHandles handles);

}  // namespace selvras
