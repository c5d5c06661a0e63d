// The public charts the DJ community follows, gathered into one flat list of
// `ChartEntry` rows: two Apple Music RSS feeds (Dominican Republic, Mexico),
// the Spotify embed page of the Dominican Top 50, the Deezer chart and three
// Beatport chart listings (Afro House, Tech House, House), read in that
// order, one request after another. A source that fails or answers something
// unexpected contributes nothing; the others still run.
//
// The parsers are pure functions over the answers (JSON values or page text)
// and never fail: a missing or ill-typed field gives an empty text, a null or
// the fallback the row rules name. Every outside answer is untrusted: JSON
// nested deeper than `max_json_depth` and bodies over the client's limit are
// refused like any other bad answer.
//
// Stateless; any thread. `collect_chart_entries` runs on a runtime task.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/command_results.hpp"
#include "platform/http/http_client.hpp"
#include "platform/runtime/awaitable.hpp"

namespace selvras {

// Where the chart services are and how they are asked.
struct ChartSourceSettings {
    // Scheme and host of each service, no trailing "/".
    std::string apple_music_rss_base;
    std::string spotify_web_base;
    std::string deezer_api_base;
    std::string beatport_web_base;
    // The e-mail address the user agent carries.
    std::string contact_address;
    // Each request's time-out: connection, answer and body together.
    std::chrono::milliseconds timeout = std::chrono::seconds(20);
    // Roots trusted instead of the system's (tests); empty: the system's.
    std::string trusted_roots_pem;
};

inline constexpr std::size_t max_json_depth = 256;

// JSON text as a value, or nothing when it is not JSON (or nests deeper than
// max_json_depth).
std::optional<nlohmann::json> parse_json(std::string_view text);

// The JSON value a server-rendered page carries in its
// <script id="__NEXT_DATA__" type="application/json"> element, or nothing.
std::optional<nlohmann::json> extract_page_data(std::string_view page);

// An answer's body as text, in the character set its content type declares
// (UTF-8 when it declares none or one not known here), with bytes that do
// not decode replaced by U+FFFD.
std::string decode_page_text(std::string_view body, std::optional<std::string_view> content_type);

// A genre name as the Apple Music feeds write it, mapped to the community's
// label.
std::string normalize_genre(std::string_view genre);

// Rows of one source's answer.
std::vector<ChartEntry> apple_music_rows(const nlohmann::json& feed, std::string_view source_name);
std::vector<ChartEntry> spotify_rows(std::string_view page, std::string_view spotify_web_base);
std::vector<ChartEntry> deezer_rows(const nlohmann::json& chart);
std::vector<ChartEntry> beatport_rows(std::string_view page, std::string_view genre_label,
                                      std::string_view beatport_web_base);

// One GET whose answer must be JSON; the client's or parser's text on failure.
rt::awaitable<std::expected<nlohmann::json, std::string>> fetch_chart_json(const http::Client& client,
                                                                          std::string url);

// Reads the seven sources in order. Fails with the client's text when the
// client cannot be built, and with "No chart source responded" when no row
// was collected at all.
rt::awaitable<std::expected<std::vector<ChartEntry>, std::string>> collect_chart_entries(
    ChartSourceSettings settings);

}  // namespace selvras
