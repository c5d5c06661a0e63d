/*
 * Gathers chart rows from several music services over HTTP and turns each answer into ChartEntry
 * rows. collect_chart_entries builds one client, then fetches, one after another, the Apple Music
 * feeds, the Spotify playlist page, the Deezer chart and one Beatport page per genre. JSON answers
 * go through parse_json, HTML pages through decode_page_text and extract_page_data, and a function
 * per source maps the result to rows. A source that fails or yields nothing is skipped, and only
 * an empty total is an error.
 */
#include "app/services/chart_sources.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "app/records/utf8.hpp"

namespace selvras {

namespace {

using Json = nlohmann::json;
namespace utf8 = selvras::json;

// The feed's path under the configured base, and the source name stamped on every row from that
// feed.
struct AppleFeed {
    std::string_view path;
    std::string_view source_name;
};

constexpr std::array<AppleFeed, 2> apple_music_feeds{{
    {"/api/v2/do/music/most-played/100/songs.json", "Apple Music DO"},
    {"/api/v2/mx/music/most-played/25/songs.json", "Apple Music MX"},
}};

// Beatport's genre id for the query string, and the label given to every row from that genre's
// page.
struct BeatportGenre {
    std::string_view id;
    std::string_view label;
};

constexpr std::array<BeatportGenre, 3> beatport_genres{{
    {"89", "Afro House"},
    {"11", "Tech House"},
    {"5", "House"},
}};

struct GenreRule {
    std::string_view fragment;
    std::string_view label;
};

// The first rule whose fragment occurs in the folded genre wins, so longer fragments come before
// the shorter ones they contain: "tech house", "afro house" and "latin house" before "house", and
// "musica tipica" before "tipica".
constexpr std::array<GenreRule, 13> genre_label_rules{{
    {"musica tipica", "Música Típica"},
    {"tipica", "Música Típica"},
    {"merengue", "Merengue"},
    {"bachata", "Bachata"},
    {"dembow", "Dembow"},
    {"reggaeton", "Reggaetón"},
    {"urbano latino", "Reggaetón"},
    {"latin house", "Latin House"},
    {"afro house", "Afro House"},
    {"tech house", "Tech House"},
    {"guaracha", "Guaracha"},
    {"salsa", "Salsa"},
    {"house", "House"},
}};

constexpr std::string_view spotify_playlist_path = "/embed/playlist/37i9dQZEVXbKAbrMR8uuf7";
constexpr std::string_view spotify_track_prefix = "spotify:track:";
constexpr std::string_view page_data_open = R"(<script id="__NEXT_DATA__" type="application/json">)";
constexpr std::string_view page_data_close = "</script>";
// This limit counts every track examined, including those skipped for lacking an id or a title.
constexpr std::size_t spotify_walk_limit = 100;
constexpr std::size_t beatport_walk_limit = 15;

// The value a JSON Pointer (RFC 6901) finds in `value`, or nothing.
const Json* find(const Json& value, const char* pointer) {
    Json::json_pointer path(pointer);
    // Checking with contains before calling at means a missing key gives null rather than an
    // exception from at.
    return value.contains(path) ? &value.at(path) : nullptr;
}

// "text at": the string found there, else the empty text.
std::string text_at(const Json& value, const char* pointer) {
    const Json* found = find(value, pointer);
    // A number, object or null at the pointer also yields empty text.
    return found != nullptr && found->is_string() ? found->get<std::string>() : std::string();
}

// "optional text at": the string found there unless empty, else null.
std::optional<std::string> optional_text_at(const Json& value, const char* pointer) {
    std::string text = text_at(value, pointer);
    if (text.empty()) return std::nullopt;
    return text;
}

// "as JSON text": the value found there written as compact JSON.
std::string json_text_at(const Json& value, const char* pointer) {
    const Json* found = find(value, pointer);
    if (found == nullptr) return {};
    // An indent of -1 writes compact JSON, and the replace handler substitutes invalid UTF-8 in
    // strings instead of throwing. For example, the number 42 becomes "42".
    return found->dump(-1, ' ', false, Json::error_handler_t::replace);
}

// The genre an Apple Music element names: the first genre name that is not
// the catalogue-wide "Music" (even an empty one), else "Latino".
std::string apple_genre(const Json& item) {
    const Json* genres = find(item, "/genres");
    if (genres != nullptr && genres->is_array()) {
        for (const Json& genre : *genres) {
            std::string name = text_at(genre, "/name");
            // Both the English and the Spanish catalogue-wide names are skipped. An element with
            // no name gives "", which normalize_genre later turns into "General".
            if (name == "Music" || name == "Música") continue;
            return name;
        }
    }
    return "Latino";
}

// Lower case as far as the genre rules can see it: the letters that lower
// into ASCII or into the accented vowels the fold maps (ASCII, Latin-1, the
// dotted capital I and the Kelvin sign); other characters never meet a rule's
// fragment, whatever their case.
void append_lower(std::string& out, char32_t c) {
    // Adding 0x20 maps A to Z and the Latin-1 capitals onto their lower-case forms; for example, É
    // (0xC9) becomes é (0xE9). 0xD7, the multiplication sign, is left alone.
    if ((c >= U'A' && c <= U'Z') || (c >= 0xC0 && c <= 0xDE && c != 0xD7)) {
        utf8::append_utf8(out, c + 0x20);
    } else if (c == 0x130) {
        out += "i\u0307";
    } else if (c == 0x212A) {
        out += 'k';
    } else if (c == 0x212B) {
        out += "\u00E5";
    } else {
        utf8::append_utf8(out, c);
    }
}

// Only lower-case accented vowels and ñ are mapped, which is why fold_genre lowers everything
// first.
char32_t fold_accent(char32_t c) {
    switch (c) {
    case U'á': case U'à': case U'ä': return U'a';
    case U'é': case U'è': case U'ë': return U'e';
    case U'í': case U'ì': case U'ï': return U'i';
    case U'ó': case U'ò': case U'ö': return U'o';
    case U'ú': case U'ù': case U'ü': return U'u';
    case U'ñ': return U'n';
    default: return c;
    }
}

// Works in two passes, first lowering and then stripping accents, so "MÚSICA Típica" becomes
// "música típica" and then "musica tipica".
std::string fold_genre(std::string_view text) {
    std::string lowered;
    for (std::size_t at = 0; at < text.size();) {
        auto [scalar, length] = utf8::decode_utf8(text.substr(at));
        append_lower(lowered, scalar);
        at += length;
    }
    std::string folded;
    for (std::size_t at = 0; at < lowered.size();) {
        auto [scalar, length] = utf8::decode_utf8(std::string_view(lowered).substr(at));
        utf8::append_utf8(folded, fold_accent(scalar));
        at += length;
    }
    return folded;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The charset parameter of a content type, lower-cased, or empty.
std::string charset_of(std::string_view content_type) {
    // The whole header is lowered, so the parameter name and its value both match regardless of
    // case.
    std::string lowered = ascii_lower(content_type);
    std::size_t at = lowered.find("charset=");
    if (at == std::string::npos) return {};
    // 8 is the length of "charset=". For example, text/html; Charset="ISO-8859-1" yields
    // iso-8859-1 after cutting at the next ';' and trimming spaces and quotes.
    std::string_view value = std::string_view(lowered).substr(at + 8);
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.front() == ' ' || value.front() == '"' || value.front() == '\'')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '"' || value.back() == '\'')) {
        value.remove_suffix(1);
    }
    return std::string(value);
}

// windows-1252 (which the web also reads for iso-8859-1 and us-ascii labels).
constexpr std::array<char16_t, 32> cp1252_high{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Bytes below 0x80 are copied, 0x80 to 0x9F go through the table above, and 0xA0 to 0xFF stand for
// the code point of the same value, so 0xE9 becomes the two UTF-8 bytes of é. The output can be
// longer than the input; reserve only sets a starting size.
std::string decode_cp1252(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char c : bytes) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x80) {
            out += c;
        } else if (b < 0xA0) {
            utf8::append_utf8(out, cp1252_high[b - 0x80]);
        } else {
            utf8::append_utf8(out, b);
        }
    }
    return out;
}

bool is_cp1252_label(std::string_view charset) {
    constexpr std::string_view labels[] = {"windows-1252", "cp1252",   "x-cp1252", "iso-8859-1", "iso8859-1",
                                           "iso_8859-1",   "latin1",   "l1",       "us-ascii",   "ascii",
                                           "iso-ir-100",   "cp819",    "ibm819",   "csisolatin1"};
    // Matches exactly against the label that charset_of has already lowered and trimmed. Any other
    // charset, UTF-8 included, is read through lossy_utf8 instead.
    return std::ranges::find(labels, charset) != std::end(labels);
}

void append(std::vector<ChartEntry>& rows, std::vector<ChartEntry> more) {
    rows.insert(rows.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

// A transport failure returns the error's text. A body that arrives is decoded according to the
// response's content-type header.
rt::awaitable<std::expected<std::string, std::string>> fetch_page(const http::Client& client, std::string url) {
    http::Request request = http::Request::get(std::move(url));
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error().text());
    co_return decode_page_text(answer->body, answer->head.header("content-type"));
}

}  // namespace

std::optional<nlohmann::json> parse_json(std::string_view text) {
    bool too_deep = false;
    // The parser calls this for each parse event with the current depth. Returning false only
    // drops the element being parsed, so the flag is what rejects the whole text once any part
    // goes deeper than max_json_depth; after that the callback keeps returning false.
    Json::parser_callback_t limit = [&too_deep](int depth, Json::parse_event_t, Json&) {
        if (depth > static_cast<int>(max_json_depth)) too_deep = true;
        return !too_deep;
    };
    // With exceptions turned off, malformed text yields a discarded value instead of throwing.
    Json value = Json::parse(text.begin(), text.end(), limit, false);
    if (too_deep || value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<nlohmann::json> extract_page_data(std::string_view page) {
    // Only this exact opening tag, with its attributes in this order, is recognised. The payload
    // runs up to the first closing script tag after it.
    std::size_t open = page.find(page_data_open);
    if (open == std::string_view::npos) return std::nullopt;
    std::size_t start = open + page_data_open.size();
    std::size_t close = page.find(page_data_close, start);
    if (close == std::string_view::npos) return std::nullopt;
    return parse_json(page.substr(start, close - start));
}

std::string decode_page_text(std::string_view body, std::optional<std::string_view> content_type) {
    // A charset from the windows-1252 family is decoded byte by byte; anything else, including a
    // missing header, goes through lossy_utf8.
    if (content_type && is_cp1252_label(charset_of(*content_type))) return decode_cp1252(body);
    return utf8::lossy_utf8(body);
}

std::string normalize_genre(std::string_view genre) {
    // The original spelling is kept in `text` for the fallback label; only the folded copy is
    // matched against the rules.
    std::string text = utf8::lossy_utf8(genre);
    std::string folded = fold_genre(text);
    for (const GenreRule& rule : genre_label_rules) {
        if (folded.find(rule.fragment) != std::string::npos) return std::string(rule.label);
    }
    // For example, "Música Tropical" folds to "musica tropical", matches no rule above, and
    // becomes "Latino" here. "Latin House" has already matched its own rule before reaching this
    // line.
    if (folded.find("latin") != std::string::npos || folded.find("tropical") != std::string::npos) return "Latino";
    std::string_view trimmed = utf8::trim_white_space(text);
    // An unmatched genre keeps its own trimmed spelling, so " K-Pop " becomes "K-Pop"; a blank one
    // becomes "General".
    if (!trimmed.empty()) return std::string(trimmed);
    return "General";
}

std::vector<ChartEntry> apple_music_rows(const nlohmann::json& feed, std::string_view source_name) {
    std::vector<ChartEntry> rows;
    const Json* results = find(feed, "/feed/results");
    if (results == nullptr || !results->is_array()) return rows;
    // Ranks follow position in the feed, starting at 1. An element with missing fields still
    // produces a row, with empty text and a null image or date.
    std::uint64_t rank = 0;
    for (const Json& item : *results) {
        ChartEntry row;
        row.genre = normalize_genre(apple_genre(item));
        row.rank = ++rank;
        row.title = text_at(item, "/name");
        row.artist = text_at(item, "/artistName");
        row.source_name = std::string(source_name);
        row.source_url = text_at(item, "/url");
        row.source_item_id = text_at(item, "/id");
        row.image_url = optional_text_at(item, "/artworkUrl100");
        row.published_at = optional_text_at(item, "/releaseDate");
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<ChartEntry> spotify_rows(std::string_view page, std::string_view spotify_web_base) {
    std::vector<ChartEntry> rows;
    auto data = extract_page_data(page);
    if (!data) return rows;
    // The playlist's own cover, from the first listed source, is used as the image of every row.
    std::optional<std::string> cover = optional_text_at(*data, "/props/pageProps/state/data/entity/coverArt/sources/0/url");
    const Json* tracks = find(*data, "/props/pageProps/state/data/entity/trackList");
    if (tracks == nullptr || !tracks->is_array()) return rows;
    std::uint64_t count = 0;
    for (const Json& item : *tracks) {
        if (count == spotify_walk_limit) break;
        ++count;
        std::string uri = text_at(item, "/uri");
        // "spotify:track:abc" gives "abc"; a URI without that prefix is used whole.
        std::string id = uri.starts_with(spotify_track_prefix) ? uri.substr(spotify_track_prefix.size()) : uri;
        std::string title = text_at(item, "/title");
        // A skipped track has already taken its rank, so the ranks can have gaps that keep the
        // playlist's order.
        if (id.empty() || title.empty()) continue;
        ChartEntry row;
        row.genre = "República Dominicana";
        row.rank = count;
        row.title = std::move(title);
        row.artist = text_at(item, "/subtitle");
        row.source_name = "Spotify Top 50 DO";
        row.source_url = fmt::format("{}/track/{}", spotify_web_base, id);
        row.source_item_id = std::move(id);
        row.image_url = cover;
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<ChartEntry> deezer_rows(const nlohmann::json& chart) {
    std::vector<ChartEntry> rows;
    const Json* data = find(chart, "/data");
    if (data == nullptr || !data->is_array()) return rows;
    std::uint64_t position = 0;
    for (const Json& item : *data) {
        ++position;
        ChartEntry row;
        row.genre = "Global";
        const Json* stated = find(item, "/position");
        // Deezer's own position is used when it is an unsigned integer; otherwise the rank is the
        // element's place in the list, counting from 1.
        row.rank = stated != nullptr && stated->is_number_unsigned() ? stated->get<std::uint64_t>() : position;
        row.title = text_at(item, "/title");
        row.artist = text_at(item, "/artist/name");
        row.source_name = "Deezer Charts";
        row.source_url = text_at(item, "/link");
        // The id is kept as JSON text, so a numeric id 3135556 becomes "3135556".
        row.source_item_id = json_text_at(item, "/id");
        row.image_url = optional_text_at(item, "/album/cover_medium");
        rows.push_back(std::move(row));
    }
    return rows;
}

std::vector<ChartEntry> beatport_rows(std::string_view page, std::string_view genre_label,
                                      std::string_view beatport_web_base) {
    std::vector<ChartEntry> rows;
    auto data = extract_page_data(page);
    if (!data) return rows;
    const Json* queries = find(*data, "/props/pageProps/dehydratedState/queries");
    if (queries == nullptr || !queries->is_array()) return rows;
    const Json* results = nullptr;
    // The first query whose data holds a results array is used; any later queries are ignored.
    for (const Json& query : *queries) {
        const Json* found = find(query, "/state/data/results");
        if (found != nullptr && found->is_array()) {
            results = found;
            break;
        }
    }
    if (results == nullptr) return rows;
    std::uint64_t rank = 0;
    for (const Json& item : *results) {
        if (rank == beatport_walk_limit) break;
        ChartEntry row;
        row.genre = std::string(genre_label);
        row.rank = ++rank;
        row.title = text_at(item, "/name");
        row.artist = text_at(item, "/artist/name");
        // A chart with no artist takes the owner's name instead.
        if (row.artist.empty()) row.artist = text_at(item, "/person/owner_name");
        row.source_name = "Beatport DJ Charts";
        row.source_item_id = json_text_at(item, "/id");
        // For example, slug "summer-hits" and id 123 give the base followed by
        // "/chart/summer-hits/123".
        row.source_url = fmt::format("{}/chart/{}/{}", beatport_web_base, text_at(item, "/slug"), row.source_item_id);
        row.image_url = optional_text_at(item, "/image/uri");
        row.published_at = optional_text_at(item, "/publish_date");
        rows.push_back(std::move(row));
    }
    return rows;
}

rt::awaitable<std::expected<nlohmann::json, std::string>> fetch_chart_json(const http::Client& client,
                                                                          std::string url) {
    http::Request request = http::Request::get(std::move(url));
    auto answer = co_await client.send(std::move(request));
    if (!answer) co_return std::unexpected(answer.error().text());
    auto parsed = parse_json(answer->body);
    // An unparseable or too-deep body is reported with the text of http::Error::decode(), not as a
    // transport error.
    if (!parsed) co_return std::unexpected(http::Error::decode().text());
    co_return std::move(*parsed);
}

// g++ 12 takes this coroutine's frame, allocated and freed by Asio's frame
// allocator (aligned_alloc and free), for a mismatched new/delete pair.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
rt::awaitable<std::expected<std::vector<ChartEntry>, std::string>> collect_chart_entries(
    ChartSourceSettings settings) {
    http::ClientOptions options;
    options.user_agent = fmt::format("Selvra/0.1 ({})", settings.contact_address);
    options.timeout = settings.timeout;
    options.trusted_roots_pem = settings.trusted_roots_pem;
    // If the client cannot be built, the whole collection stops, since no source can be reached
    // without it.
    auto client = http::Client::build(std::move(options));
    if (!client) co_return std::unexpected(client.error().text());

    std::vector<ChartEntry> rows;
    for (const AppleFeed& feed : apple_music_feeds) {
        // The requests run one after another, and a source that fails leaves no trace in the
        // result.
        auto answer = co_await fetch_chart_json(*client, fmt::format("{}{}", settings.apple_music_rss_base, feed.path));
        if (answer) append(rows, apple_music_rows(*answer, feed.source_name));
    }
    auto spotify = co_await fetch_page(*client, fmt::format("{}{}", settings.spotify_web_base, spotify_playlist_path));
    if (spotify) append(rows, spotify_rows(*spotify, settings.spotify_web_base));
    auto deezer = co_await fetch_chart_json(*client, settings.deezer_api_base + "/chart/0/tracks?limit=25");
    if (deezer) append(rows, deezer_rows(*deezer));
    for (const BeatportGenre& genre : beatport_genres) {
        auto page = co_await fetch_page(
            *client, fmt::format("{}/charts/all?genres={}&page=1&per_page=25", settings.beatport_web_base, genre.id));
        if (page) append(rows, beatport_rows(*page, genre.label, settings.beatport_web_base));
    }
    // This is an error only when every source failed or yielded no rows.
    if (rows.empty()) co_return std::unexpected(std::string("No chart source responded"));
    co_return rows;
}
#pragma GCC diagnostic pop

}  // namespace selvras
