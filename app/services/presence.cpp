/*
 * Keeps one background task that signs a device's presence in to the backend at intervals.
 * Configuring checks the settings, stores them in a shared slot and starts the task once. If the
 * slot's rotation record shows the refresh token was already exchanged, the newer tokens are
 * stored instead and sent to the front end. Each pass of the task copies the slot, refreshes the
 * session when it is near expiry or a heartbeat is refused, and sends the heartbeat. It then
 * writes any renewed tokens back to the slot and records connected, last success and last error,
 * which the status call reads. Stopping empties the slot, and the task keeps waiting until a new
 * configuration arrives.
 */
#include "app/services/presence.hpp"

#include <limits>

#include "app/records/json_writer.hpp"
#include "app/records/service_answers.hpp"
#include "platform/runtime/runtime.hpp"

namespace selvras {

namespace {

// ASCII whitespace, tested without locale lookups.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Empty text counts as blank, because `all_of` over an empty range is true.
bool is_blank(std::string_view text) {
    return std::ranges::all_of(text, is_space);
}

// Strips every trailing slash, so "host//" becomes "host" and appending a path starting with "/"
// never gives a double slash.
std::string base_of(std::string_view url) {
    while (!url.empty() && url.back() == '/') url.remove_suffix(1);
    return std::string(url);
}

// One compact JSON object with one text member.
std::string one_member_object(std::string_view key, std::string_view value) {
    // The key and value are escaped by the writer; for example, the key p_endpoint_id with the
    // value ab gives {"p_endpoint_id":"ab"}.
    std::string body = "{";
    json::write_string(body, key);
    body += ':';
    json::write_string(body, value);
    body += '}';
    return body;
}

void emit_tokens(AppHandle& app, const std::string& access_token, const std::string& refresh_token) {
    SessionTokens tokens{access_token, refresh_token};
    // The front end learns of the tokens at its next configuration anyway
    // (it is brought up to them): a failed emit costs nothing more.
    (void)app.emit(SessionTokens::event_name, json::to_json(tokens));
}

// Only the three token fields change; the endpoint, session and backend settings stay as they
// were.
void adopt(PresenceConfig& config, const RotatedSession& rotated) {
    config.access_token = rotated.access_token;
    config.refresh_token = rotated.refresh_token;
    config.expires_at = rotated.expires_at;
}

// After a pass that renewed the session: keeps the rotation, and puts the new
// tokens in place of the spent ones wherever the slot still holds them (this
// session, or another presence session of the same sign-in). Answers whether
// the front end must be told.
bool keep_renewed_tokens(BackgroundPresenceState::Slot& slot, const std::string& spent, const PresenceConfig& renewed) {
    // The rotation is remembered even when the slot no longer holds the spent token, so a later
    // configure that still carries it can be brought up to date.
    RotatedSession rotated{spent, renewed.access_token, renewed.refresh_token, renewed.expires_at};
    slot.rotations.remember(rotated);
    // A slot emptied by a stop stays empty; a slot the front end filled with
    // tokens of its own since keeps them.
    if (!slot.config || slot.config->refresh_token != spent) return false;
    adopt(*slot.config, rotated);
    return true;
}

}  // namespace

std::shared_ptr<PresenceEnvironment> PresenceEnvironment::system(std::string backend_url) {
    auto environment = std::make_shared<PresenceEnvironment>();
    environment->backend_url = std::move(backend_url);
    environment->clock = std::make_shared<rt::SystemClock>();
    // Each call builds a new client; the running task calls it only once, at its start.
    environment->connect = []() -> std::expected<PresenceSender, std::string> {
        auto client = http::Client::build({.user_agent = presence_user_agent, .timeout = presence_request_timeout});
        if (!client) return std::unexpected(client.error().text());
        return PresenceSender([client = std::move(*client)](http::Request request) {
            return client.send(std::move(request));
        });
    };
    return environment;
}

bool is_valid_presence_config(const PresenceConfig& config, std::string_view backend_url) {
    // The backend URL must match exactly, with no trailing-slash tolerance. The other fields have
    // fixed limits: for example, a session id of 19 or 81 bytes is refused, and so is a refresh
    // token made only of whitespace.
    return config.supabase_url == backend_url && config.publishable_key.size() >= 40 &&
           config.access_token.size() >= 40 && config.refresh_token.size() <= max_refresh_token_bytes &&
           !is_blank(config.refresh_token) && !config.endpoint_id.empty() && config.endpoint_id.size() <= 500 &&
           config.session_id.size() >= 20 && config.session_id.size() <= 80;
}

rt::awaitable<std::expected<void, std::string>> configure_background_presence(AppHandle& app,
                                                                              BackgroundPresenceState& state,
                                                                              const PresenceEnvironment& environment,
                                                                              PresenceConfig config) {
    if (!is_valid_presence_config(config, environment.backend_url)) {
        co_return std::unexpected(std::string(invalid_presence_config));
    }
    bool brought_up = false;
    {
        // The successor lookup and the store happen under one write guard, so the task cannot read
        // the slot between them.
        auto slot = co_await state.config->write();
        // When the incoming refresh token was already exchanged by the task, its recorded
        // successor replaces it, so the slot never holds a spent token.
        if (auto successor = slot->rotations.successor_of(config.refresh_token)) {
            adopt(config, *successor);
            brought_up = true;
        }
        slot->config = config;
    }
    // The emit happens after the guard is released.
    if (brought_up) emit_tokens(app, config.access_token, config.refresh_token);

    // `exchange` returns the previous value, so only the first successful configure spawns the
    // task; later ones just replace the slot.
    if (!state.task_started.exchange(true)) {
        PresenceHandles handles{state.config, state.connected, state.last_success_at, state.last_error};
        // Nobody keeps the handle: the task runs as long as the runtime.
        rt::Handle::current().spawn([&app, &environment, handles = std::move(handles)] {
            return run_background_presence(app, environment, handles);
        });
    }
    co_return std::expected<void, std::string>{};
}

rt::awaitable<void> stop_background_presence(BackgroundPresenceState& state, std::string session_id) {
    auto slot = co_await state.config->write();
    // The session id must match, so a stop for an older session does not clear a newer
    // configuration.
    if (slot->config && slot->config->session_id == session_id) slot->config.reset();
}

rt::awaitable<BackgroundServiceStatus> background_service_status(const BackgroundPresenceState& state,
                                                                 bool autostart_enabled) {
    BackgroundServiceStatus status;
    status.connected = state.connected->load();
    status.last_success_at = state.last_success_at->load();
    {
        // The error text is copied out while the read guard is held.
        auto last_error = co_await state.last_error->read();
        status.last_error = *last_error;
    }
    status.autostart_enabled = autostart_enabled;
    co_return status;
}

rt::awaitable<std::expected<void, http::Error>> send_presence_heartbeat(const PresenceSender& send,
                                                                      const PresenceConfig& config) {
    auto request = http::Request::post_json(base_of(config.supabase_url) + "/rest/v1/rpc/heartbeat_dj_presence",
                                            one_member_object("p_endpoint_id", config.endpoint_id))
                       .with_header("apikey", config.publishable_key)
                       .with_header("Authorization", "Bearer " + config.access_token);
    auto answer = co_await send(std::move(request));
    // Only a failed send counts as a failure; the body of a successful answer is not read.
    if (!answer) co_return std::unexpected(answer.error());
    co_return std::expected<void, http::Error>{};
}

rt::awaitable<std::expected<void, std::string>> refresh_backend_session(const PresenceSender& send,
                                                                      PresenceConfig& config, std::uint64_t now) {
    // This is checked before any request, so an unusable token never reaches the network.
    if (config.refresh_token.size() > max_refresh_token_bytes || is_blank(config.refresh_token)) {
        co_return std::unexpected(std::string(session_needs_app));
    }
    auto request = http::Request::post_json(base_of(config.supabase_url) + "/auth/v1/token?grant_type=refresh_token",
                                            one_member_object("refresh_token", config.refresh_token))
                       .with_header("apikey", config.publishable_key);
    auto answer = co_await send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error().text());
    auto tokens = SupabaseRefreshResponse::from_json_text(answer->body);
    // Decode failures are passed through `http::Error::decode`, so they take the same text form as
    // transport errors.
    if (!tokens) co_return std::unexpected(http::Error::decode(tokens.error().display()).text());
    config.access_token = std::move(tokens->access_token);
    config.refresh_token = std::move(tokens->refresh_token);
    const std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    // Saturates instead of wrapping. For example, now=1000 and expires_in=3600 give 4600; an
    // `expires_in` larger than max−now gives the maximum value.
    config.expires_at = tokens->expires_in > most - now ? most : now + tokens->expires_in;
    co_return std::expected<void, std::string>{};
}

rt::awaitable<void> run_background_presence(AppHandle& app, const PresenceEnvironment& environment,
                                            PresenceHandles handles) {
    auto connected = environment.connect();
    // When no sender can be built, the task ends without making a single pass.
    if (!connected) co_return;
    const PresenceSender send = std::move(*connected);
    rt::Clock& clock = *environment.clock;

    for (;;) {
        std::optional<PresenceConfig> copy;
        {
            // The slot is copied and its guard released before any request, so configure and stop
            // are not blocked by network time.
            auto slot = co_await handles.config->read();
            copy = slot->config;
        }
        if (!copy) {
            handles.connected->store(false);
            co_await clock.sleep(pause_after_failure);
            continue;
        }

        // Kept so the slot can later be checked for whether it still holds the token this pass
        // spent.
        const std::string spent = copy->refresh_token;
        bool renewed = false;
        // Why the pass failed, when it did; and whether that failure calls for
        // a refresh and a second heartbeat: a refresh that failed (tried once
        // more at once), or a heartbeat refused for the access token. Other
        // failures (the backend down, a server error) gain nothing from
        // spending the refresh token and only race the front end for it.
        std::optional<std::string> failure;
        bool retry = false;

        // The session is refreshed ahead of expiry, by `refresh_margin_seconds`.
        if (copy->expires_at <= clock.unix_seconds() + refresh_margin_seconds) {
            auto refreshed = co_await refresh_backend_session(send, *copy, clock.unix_seconds());
            if (refreshed) {
                renewed = true;
            } else {
                failure = refreshed.error();
                retry = true;
            }
        }
        if (!failure) {
            auto beat = co_await send_presence_heartbeat(send, *copy);
            if (!beat) {
                failure = beat.error().text();
                // Only a 401 calls for a refresh and a second attempt.
                retry = beat.error().status_code() == 401;
            }
        }
        if (failure && retry) {
            // After a failed first refresh, this retries with the same token. After a refused
            // heartbeat, it refreshes with the token currently held.
            auto refreshed = co_await refresh_backend_session(send, *copy, clock.unix_seconds());
            if (refreshed) {
                renewed = true;
                auto beat = co_await send_presence_heartbeat(send, *copy);
                if (beat) failure.reset();
                else failure = beat.error().text();
            }
        }

        if (renewed) {
            bool tell = false;
            {
                auto slot = co_await handles.config->write();
                // `copy` holds the newest tokens whichever refresh succeeded.
                tell = keep_renewed_tokens(*slot, spent, *copy);
            }
            if (tell) emit_tokens(app, copy->access_token, copy->refresh_token);
        }

        const std::uint64_t now = clock.unix_seconds();
        if (!failure) {
            handles.connected->store(true);
            handles.last_success_at->store(now);
            {
                auto last_error = co_await handles.last_error->write();
                last_error->reset();
            }
            co_await clock.sleep(pause_after_success);
        } else {
            const std::uint64_t last = handles.last_success_at->load();
            // A clock that has gone back gives an age of 0 instead of wrapping around.
            const std::uint64_t age = now > last ? now - last : 0;
            // A failure keeps the status connected only while the last success lies within the
            // online window; a zero `last_success_at` means there has never been a success.
            handles.connected->store(last != 0 && age < online_window_seconds);
            {
                auto last_error = co_await handles.last_error->write();
                *last_error = std::move(*failure);
            }
            co_await clock.sleep(pause_after_failure);
        }
    }
}

}  // namespace selvras
