/*
 * Checks a free-text query, sends it as one search to the MusicBrainz service through a freshly
 * built HTTP client, and turns the first recording of the JSON answer into a RecordingLookup.
 * Query checking and answer decoding are plain functions that need no network. lookup_recording
 * calls the first before the single request and the second after it.
 */
#include "app/library/recording_lookup.hpp"

#include <fmt/format.h>

#include "app/records/service_answers.hpp"
#include "app/records/utf8.hpp"
#include "platform/http/http_client.hpp"

namespace selvras::library {

namespace {

// Counted in bytes, not characters, so 120 two-byte characters fill it exactly.
constexpr std::size_t max_query_bytes = 240;

// Covers C0 controls, DEL and C1 controls. Tab and newline are among them, so inside a query they
// refuse it, even though trimming removes them at the ends.
bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// The first `count` characters of well-formed UTF-8 `text`.
std::string first_characters(std::string_view text, std::size_t count) {
    std::size_t at = 0;
    // Steps by the byte length decode_utf8 reports for each character and stops early at the end
    // of the text, so a shorter text comes back whole. Four three-byte characters give 12 bytes.
    for (std::size_t taken = 0; taken < count && at < text.size(); ++taken) at += json::decode_utf8(text.substr(at)).second;
    return std::string(text.substr(0, at));
}

}  // namespace

std::optional<std::string> checked_metadata_query(std::string_view query) {
    // Validity comes first because the trimming and decoding below walk the text as UTF-8.
    if (!json::is_valid_utf8(query)) return std::nullopt;
    std::string_view trimmed = json::trim_white_space(query);
    // The limit applies after trimming, so white space around a 240-byte query does not count
    // against it.
    if (trimmed.empty() || trimmed.size() > max_query_bytes) return std::nullopt;
    for (std::size_t at = 0; at < trimmed.size();) {
        auto [scalar, length] = json::decode_utf8(trimmed.substr(at));
        if (is_control(scalar)) return std::nullopt;
        at += length;
    }
    return std::string(trimmed);
}

std::expected<std::optional<RecordingLookup>, std::string> recording_from_answer(std::string_view body,
                                                                                std::string_view musicbrainz_base) {
    auto answer = MusicBrainzResponse::from_json_text(body);
    if (!answer) return std::unexpected(http::Error::decode(answer.error().display()).text());
    // A list with no recordings is a success with no match, not an error.
    if (answer->recordings.empty()) return std::optional<RecordingLookup>{};
    const MusicBrainzRecording& recording = answer->recordings.front();
    RecordingLookup found;
    found.title = recording.title;
    for (std::size_t i = 0; i < recording.artist_credit.size(); ++i) {
        // Credit names are joined with ", ", and any join phrases in the answer are not used.
        if (i > 0) found.artist += ", ";
        found.artist += recording.artist_credit[i].name;
    }
    // Takes four characters, not bytes, so "1999-10-04" gives "1999". A date shorter than four
    // characters is kept whole.
    if (recording.first_release_date) found.year = first_characters(*recording.first_release_date, 4);
    if (recording.tags && !recording.tags->empty()) found.genre = recording.tags->front().name;
    found.score = recording.score;
    // The base has no trailing slash, so this yields base/recording/id.
    found.source_url = fmt::format("{}/recording/{}", musicbrainz_base, recording.id);
    return found;
}

rt::awaitable<std::expected<std::optional<RecordingLookup>, std::string>> lookup_recording(
    std::string query, RecordingLookupSettings settings) {
    auto checked = checked_metadata_query(query);
    if (!checked) co_return std::unexpected(std::string("invalid metadata query"));

    http::ClientOptions options;
    options.user_agent = fmt::format("Selvra/0.1 ({})", settings.contact_address);
    options.timeout = settings.timeout;
    options.trusted_roots_pem = settings.trusted_roots_pem;
    auto client = http::Client::build(std::move(options));
    // A build failure answers with the client's own text, for example "builder error" when the
    // contact address cannot go into a header.
    if (!client) co_return std::unexpected(client.error().text());

    std::string url = fmt::format("{}/ws/2/recording?{}", settings.musicbrainz_base,
                                  http::form_query({{"query", *checked}, {"fmt", "json"}, {"limit", "1"}}));
    http::Request request = http::Request::get(std::move(url));
    auto answer = co_await client->send(std::move(request));
    if (!answer) {
        // A body that breaks off cannot be decoded either.
        if (answer.error().kind() == http::ErrorKind::body) co_return std::unexpected(http::Error::decode().text());
        co_return std::unexpected(answer.error().text());
    }
    co_return recording_from_answer(answer->body, settings.musicbrainz_base);
}

}  // namespace selvras::library
