// Looks a recording up on the public music-metadata service (MusicBrainz)
// by free text: one search asking for the single best match, answered as a
// small description (title, artist, year, genre, the service's score and the
// recording's page), or nothing when the service found no recording.
//
// Keeps no state and touches no file. `lookup_recording` runs on a runtime
// task; the rest is pure and any thread may call it.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "app/records/command_results.hpp"
#include "platform/runtime/awaitable.hpp"

namespace selvras::library {

struct RecordingLookupSettings {
    // Scheme and host of the service, no trailing "/".
    std::string musicbrainz_base;
    // The publisher's e-mail address, which the user agent carries as the
    // service asks of its clients.
    std::string contact_address;
    std::chrono::milliseconds timeout = std::chrono::seconds(8);
    // Roots trusted instead of the system's (tests); empty: the system's.
    std::string trusted_roots_pem;
};

// The query as it is sent (White_Space trimmed at both ends), or nothing when
// it is empty, longer than 240 bytes or holds a control character.
std::optional<std::string> checked_metadata_query(std::string_view query);

// The first recording of a search answer's body, nothing when it lists none,
// or the HTTP client's decode error text when the body is not such an answer.
std::expected<std::optional<RecordingLookup>, std::string> recording_from_answer(std::string_view body,
                                                                                std::string_view musicbrainz_base);

// Answers "invalid metadata query", the HTTP client's error text, nothing
// (no match) or the match.
rt::awaitable<std::expected<std::optional<RecordingLookup>, std::string>> lookup_recording(
    std::string query, RecordingLookupSettings settings);

}  // namespace selvras::library
