// Fuzz target for what the online services read from outside: the four chart
// parsers (Apple Music and Deezer JSON, Spotify and Beatport pages), the
// genre labels and the recording lookup's decoder. The first byte picks the
// parser, the rest is the answer's body. Whatever the bytes, a parser gives
// rows (or a lookup, or its error text) that write as well-formed JSON.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/library/recording_lookup.hpp"
#include "app/records/json_codec.hpp"
#include "app/records/utf8.hpp"
#include "app/services/chart_sources.hpp"

namespace {

using namespace selvras;

void check(bool ok) {
    if (!ok) std::abort();
}

void check_rows(const std::vector<ChartEntry>& rows) {
    for (const ChartEntry& row : rows) {
        check(row.rank > 0 || row.source_name == "Deezer Charts");
        check(json::is_valid_utf8(json::to_json(row)));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
    case 0:
        if (auto feed = parse_json(body)) check_rows(apple_music_rows(*feed, "Apple Music DO"));
        break;
    case 1: {
        auto rows = spotify_rows(decode_page_text(body, std::nullopt), "https://open.example");
        check(rows.size() <= 100);
        check_rows(rows);
        break;
    }
    case 2:
        if (auto chart = parse_json(body)) check_rows(deezer_rows(*chart));
        break;
    case 3: {
        auto rows = beatport_rows(decode_page_text(body, std::string_view("text/html; charset=windows-1252")),
                                  "House", "https://bp.example");
        check(rows.size() <= 15);
        check_rows(rows);
        break;
    }
    case 4: {
        auto found = library::recording_from_answer(body, "https://mb.example");
        if (!found) {
            check(found.error() == "error decoding response body");
        } else if (*found) {
            check(json::is_valid_utf8(json::to_json(**found)));
        }
        break;
    }
    case 5: {
        std::string label = normalize_genre(body);
        check(!label.empty() && json::is_valid_utf8(label));
        if (auto query = library::checked_metadata_query(body)) check(query->size() <= 240);
        break;
    }
    }
    return 0;
}
