// Answers of outside services, read from the bodies of their HTTP answers:
// the metadata service's recording search and the hosted backend's token
// refresh. Only the fields below are kept; every other key is skipped (but
// must still be JSON). Plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "app/records/json_codec.hpp"

namespace selvras {

struct ArtistCredit {
    std::string name;

    static constexpr std::string_view json_name = "ArtistCredit";
    static constexpr auto json_fields() {
        return std::tuple{json::field("name", &ArtistCredit::name)};
    }
    bool operator==(const ArtistCredit&) const = default;
};

struct MusicTag {
    std::string name;

    static constexpr std::string_view json_name = "MusicTag";
    static constexpr auto json_fields() { return std::tuple{json::field("name", &MusicTag::name)}; }
    bool operator==(const MusicTag&) const = default;
};

struct MusicBrainzRecording {
    std::string id;
    std::string title;
    std::uint32_t score = 0;
    std::vector<ArtistCredit> artist_credit;
    std::optional<std::string> first_release_date;
    std::optional<std::vector<MusicTag>> tags;

    static constexpr std::string_view json_name = "MusicBrainzRecording";
    static constexpr auto json_fields() {
        using R = MusicBrainzRecording;
        return std::tuple{json::field("id", &R::id),
                          json::field("title", &R::title),
                          json::field("score", &R::score),
                          json::field("artist-credit", &R::artist_credit),
                          json::field("first-release-date", &R::first_release_date),
                          json::field("tags", &R::tags)};
    }
    bool operator==(const MusicBrainzRecording&) const = default;
};

// The recording search's answer. Every recording is read in full, also those
// no caller uses: one bad recording fails the whole answer.
struct MusicBrainzResponse {
    std::vector<MusicBrainzRecording> recordings;

    static constexpr std::string_view json_name = "MusicBrainzResponse";
    static constexpr auto json_fields() {
        return std::tuple{json::field("recordings", &MusicBrainzResponse::recordings)};
    }

    // Reads the whole answer body.
    static std::expected<MusicBrainzResponse, json::ReadError> from_json_text(
        std::string_view body);
    bool operator==(const MusicBrainzResponse&) const = default;
};

// The token-refresh answer of the hosted backend's authentication service.
struct SupabaseRefreshResponse {
    std::string access_token;
    std::string refresh_token;
    std::uint64_t expires_in = 0;  // the access token's lifetime in seconds

    static constexpr std::string_view json_name = "SupabaseRefreshResponse";
    static constexpr auto json_fields() {
        using R = SupabaseRefreshResponse;
        return std::tuple{json::field("access_token", &R::access_token),
                          json::field("refresh_token", &R::refresh_token),
                          json::field("expires_in", &R::expires_in)};
    }

    // Reads the whole answer body.
    static std::expected<SupabaseRefreshResponse, json::ReadError> from_json_text(
        std::string_view body);
    bool operator==(const SupabaseRefreshResponse&) const = default;
};

}  // namespace selvras
