/*
 * Parses the raw HTTP answer bodies of the recording search and the token refresh into their
 * records through the codec's text reader, failing with its read error.
 */
#include "app/records/service_answers.hpp"

namespace selvras {

std::expected<MusicBrainzResponse, json::ReadError> MusicBrainzResponse::from_json_text(
    std::string_view body) {
    return json::from_json_text<MusicBrainzResponse>(body);
}

std::expected<SupabaseRefreshResponse, json::ReadError> SupabaseRefreshResponse::from_json_text(
    std::string_view body) {
    return json::from_json_text<SupabaseRefreshResponse>(body);
}

}  // namespace selvras
