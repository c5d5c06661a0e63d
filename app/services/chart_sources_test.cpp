/*
 * Tests each chart parser on fixture files and on hand-built JSON, then runs
 * `collect_chart_entries` against a loopback HTTPS server. `ChartServer` answers each request
 * target with the reply stored for it in its `replies` map, so a test can swap any single source's
 * answer before collecting. `rows_by_source` holds the expected row count per source in answer
 * order, and `runs_of` folds the collected rows into runs in the same shape, so one comparison
 * checks both order and counts. The collection tests also read back the server's request log to
 * check the targets, their order, the method and the user agent.
 */
#include "app/services/chart_sources.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/fs/file_io.hpp"
#include "platform/http/testing/loopback_server.hpp"
#include "platform/http/testing/test_certificates.hpp"
#include "platform/runtime/runtime.hpp"

namespace selvras {
namespace {

using http::testing::FixtureReply;
using http::testing::FixtureRequest;
using http::testing::LoopbackServer;
using namespace std::chrono_literals;

// Reads a file from the `CHART_FIXTURES` directory. A missing or empty file marks the test failed
// but still returns empty text, so the test runs on instead of stopping here.
std::string fixture(const std::string& name) {
    auto text = read_whole_file(std::string(CHART_FIXTURES) + "/" + name);
    EXPECT_TRUE(text.has_value() && !text->empty()) << name;
    return text.value_or("");
}

// `parse` throws on text that is not JSON, so a broken fixture ends the test with an exception
// rather than a quiet empty value.
nlohmann::json json_fixture(const std::string& name) { return nlohmann::json::parse(fixture(name)); }

// Wraps a value in the exact script element that `extract_page_data` looks for, so the Spotify and
// Beatport parsers can be fed built data without a fixture file.
std::string page_with(const nlohmann::json& data) {
    return R"(<html><body><script id="__NEXT_DATA__" type="application/json">)" + data.dump() + "</script></body></html>";
}

// ---- the parsers ----

TEST(NormalizeGenre, FoldsAndMapsByTheFirstMatchingRule) {
    struct Case {
        std::string_view genre;
        std::string_view label;
    };
    // Matching ignores case, including accented capitals such as Í and Ñ, and ASCII, no-break and
    // ideographic spaces are trimmed. A name no rule matches comes back trimmed but otherwise as
    // given, and a blank name becomes General.
    const Case cases[] = {
        {"Urbano latino", "Reggaetón"},
        {"Música Tropical", "Latino"},
        {"Tropical House", "House"},  // "house" comes before the tropical test
        {"MERENGUE TÍPICO", "Merengue"},
        {"Música Típica", "Música Típica"},
        {"TÍPICA MODERNA", "Música Típica"},
        {"Reggaetón", "Reggaetón"},
        {"REGGAETON", "Reggaetón"},
        {"Latin House", "Latin House"},
        {"Afro House", "Afro House"},
        {"tech house", "Tech House"},
        {"Guaracha Aleteo", "Guaracha"},
        {"Salsa Brava", "Salsa"},
        {"Deep House", "House"},
        {"Dembow", "Dembow"},
        {"Latin", "Latino"},
        {"Pop Latino", "Latino"},
        {"  K-Pop  ", "K-Pop"},
        {"\u00A0Jazz\u3000", "Jazz"},
        {"   ", "General"},
        {"", "General"},
        {"Musique Électronique", "Musique Électronique"},  // kept as given, not folded
        {"BACHATA ÑOÑA", "Bachata"},
        {"Tİpica", "Tİpica"},  // the dotted capital I lowers to i and a combining dot
        {"\u212Aizomba", "\u212Aizomba"},
    };
    // The input genre is printed with a failure, so the failing case is named in the output.
    for (const Case& c : cases) EXPECT_EQ(normalize_genre(c.genre), c.label) << c.genre;
    // The lone 0xE9 byte is not UTF-8 and becomes U+FFFD, which breaks the word Merengue, so only
    // the salsa rule can still match.
    EXPECT_EQ(normalize_genre("Salsa y M\xE9rengue"), "Salsa");  // stray bytes are replaced, not fatal
}

TEST(ChartParsers, AppleMusicRowsTakeTheirGenreFromTheFirstNameThatIsNotMusic) {
    auto rows = apple_music_rows(json_fixture("apple_do.json"), "Apple Music DO");
    // Asserted rather than expected, so the indexed reads below stay in range.
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].genre, "Merengue");
    EXPECT_EQ(rows[1].genre, "Reggaetón");
    EXPECT_EQ(rows[2].genre, "Bachata");
    EXPECT_EQ(rows[3].genre, "Pop");
    EXPECT_EQ(rows[4].genre, "Latino");  // no genres at all
    const ChartEntry& first = rows[0];
    EXPECT_EQ(first.rank, 1u);
    EXPECT_EQ(first.title, "Bailando en la Playa");
    EXPECT_EQ(first.artist, "Los Primos del Sur");
    EXPECT_EQ(first.source_name, "Apple Music DO");
    EXPECT_EQ(first.source_url, "https://music.apple.com/do/album/t/1600000000?i=1700000000");
    EXPECT_EQ(first.source_item_id, "1700000000");
    EXPECT_EQ(first.image_url, "https://is1-ssl.mzstatic.com/image/thumb/Music/0/100x100bb.jpg");
    EXPECT_EQ(first.published_at, "2024-01-10");
    EXPECT_EQ(rows[4].rank, 5u);

    // Builds a feed with a single result that has only a name and the given genres. When no row
    // comes back it returns a marker, so a lost row shows up as a mismatch instead of an
    // out-of-range read.
    auto genre_of = [](nlohmann::json genres) {
        nlohmann::json feed = {{"feed", {{"results", {{{"name", "x"}, {"genres", genres}}}}}}};
        auto parsed = apple_music_rows(feed, "Apple Music MX");
        return parsed.empty() ? std::string("<no row>") : parsed[0].genre;
    };
    EXPECT_EQ(genre_of({{{"name", "Music"}}, {{"name", "Pop"}}}), "Pop");
    // Música counts as the generic name too; with nothing else named, the Latino fallback applies.
    EXPECT_EQ(genre_of({{{"name", "Música"}}}), "Latino");
    EXPECT_EQ(genre_of(nlohmann::json::array()), "Latino");
    EXPECT_EQ(genre_of("Pop"), "Latino");  // not an array
    // Only the first genre that is not the generic name is looked at; when it has no usable name
    // it normalizes to the empty text, which gives General instead of moving on to Pop.
    EXPECT_EQ(genre_of({{{"id", 3}}, {{"name", "Pop"}}}), "General");  // an unnamed first genre counts
    EXPECT_EQ(genre_of({42, {{"name", "Pop"}}}), "General");

    // Fields of the wrong type give empty texts and nulls, never a lost row.
    nlohmann::json odd = {{"feed",
                           {{"results",
                             {{{"name", 7}, {"artistName", nullptr}, {"artworkUrl100", ""}, {"releaseDate", false}},
                              "not an object"}}}}};
    // The second result is a plain string and still becomes a row, so a result of the wrong shape
    // costs its fields, not its place.
    auto odd_rows = apple_music_rows(odd, "Apple Music DO");
    ASSERT_EQ(odd_rows.size(), 2u);
    EXPECT_EQ(odd_rows[0].title, "");
    EXPECT_EQ(odd_rows[0].image_url, std::nullopt);
    EXPECT_EQ(odd_rows[0].published_at, std::nullopt);
    // The rank follows the element's position in `results`, counted from 1.
    EXPECT_EQ(odd_rows[1].rank, 2u);
    // Covers a `results` that is not an array, a `feed` that is not an object, and top-level
    // values that are not objects at all; each gives no rows.
    for (const char* shape : {R"({"feed":{"results":{}}})", R"({"feed":[]})", R"([1,2])", R"("text")", "null"}) {
        EXPECT_TRUE(apple_music_rows(nlohmann::json::parse(shape), "Apple Music DO").empty()) << shape;
    }
}

TEST(ChartParsers, SpotifyRowsCountSkippedElementsAndCarryThePlaylistCover) {
    // Links are built from the base passed in plus `/track/` and the track id, so the fixture's
    // own host never appears in them.
    auto rows = spotify_rows(fixture("spotify_embed.html"), "https://open.example");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].rank, 1u);
    EXPECT_EQ(rows[0].source_item_id, "4uLU6hMCjMI75M1A2tKUQC");
    EXPECT_EQ(rows[0].source_url, "https://open.example/track/4uLU6hMCjMI75M1A2tKUQC");
    EXPECT_EQ(rows[0].title, "Dembow del Barrio");
    EXPECT_EQ(rows[0].artist, "El Flow RD");
    EXPECT_EQ(rows[0].genre, "República Dominicana");
    EXPECT_EQ(rows[0].source_name, "Spotify Top 50 DO");
    EXPECT_EQ(rows[0].published_at, std::nullopt);
    EXPECT_EQ(rows[1].rank, 3u);  // the element with just the prefix was walked and skipped
    EXPECT_EQ(rows[2].rank, 5u);  // an untitled element too
    // A local-file URI is kept whole as the item id; it is not cut down to a track id.
    EXPECT_EQ(rows[2].source_item_id, "local:file:xyz");
    // The playlist's cover is copied onto every row, because the track elements carry no image of
    // their own.
    for (const ChartEntry& row : rows) {
        EXPECT_EQ(row.image_url, "https://image-cdn-ak.spotifycdn.com/image/ab67706c0000da84top50do");
    }

    // Builds 150 well-formed tracks so that only the cap can limit the output.
    nlohmann::json many = nlohmann::json::array();
    for (int i = 0; i < 150; ++i) many.push_back({{"uri", "spotify:track:t" + std::to_string(i)}, {"title", "x"}});
    nlohmann::json data;
    data["props"]["pageProps"]["state"]["data"]["entity"]["trackList"] = many;
    auto capped = spotify_rows(page_with(data), "https://s");
    // Only the first hundred elements become rows; the remaining fifty are dropped.
    ASSERT_EQ(capped.size(), 100u);
    EXPECT_EQ(capped.back().rank, 100u);
    EXPECT_EQ(capped.back().image_url, std::nullopt);  // no cover
}

TEST(ChartParsers, PageDataNeedsTheExactScriptTagAndItsEnd) {
    std::string good = page_with({{"a", 1}});
    ASSERT_TRUE(extract_page_data(good).has_value());
    EXPECT_EQ((*extract_page_data(good))["a"], 1);
    // These cover a page with no element, an element that is never closed, the same attributes in
    // another order (the opening tag is matched as exact text), cut-off JSON, an empty element and
    // an empty page.
    const std::string bad[] = {
        "<html>no data</html>",
        R"(<script id="__NEXT_DATA__" type="application/json">{"a":1})",  // never closed
        R"(<script type="application/json" id="__NEXT_DATA__">{"a":1}</script>)",
        R"(<script id="__NEXT_DATA__" type="application/json">{"a":</script>)",
        R"(<script id="__NEXT_DATA__" type="application/json"></script>)",
        "",
    };
    // Both page parsers give no rows for each of these pages, just as `extract_page_data` gives
    // nothing.
    for (const std::string& page : bad) {
        EXPECT_FALSE(extract_page_data(page).has_value()) << page;
        EXPECT_TRUE(spotify_rows(page, "https://s").empty());
        EXPECT_TRUE(beatport_rows(page, "House", "https://b").empty());
    }
    // The first closing tag after the opening one ends the data.
    std::string two = R"(<script id="__NEXT_DATA__" type="application/json">{"a":2}</script><script>{"b":</script>)";
    // The broken JSON inside the second script element is never read, so the parse still succeeds.
    EXPECT_EQ((*extract_page_data(two))["a"], 2);
}

TEST(ChartParsers, DeezerRowsRankByPositionWhenItIsAnUnsignedInteger) {
    auto rows = deezer_rows(json_fixture("deezer_chart.json"));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].genre, "Global");
    EXPECT_EQ(rows[0].source_name, "Deezer Charts");
    EXPECT_EQ(rows[0].source_item_id, "3135556");
    EXPECT_EQ(rows[0].source_url, "https://www.deezer.com/track/3135556");
    EXPECT_EQ(rows[0].artist, "Artiste Un");
    EXPECT_EQ(rows[0].image_url, "https://e-cdns-images.dzcdn.net/images/cover/0/250x250.jpg");
    EXPECT_EQ(rows[2].rank, 3u);

    // Each element tests one position shape. Traced below: 7 is an unsigned integer and is used as
    // the rank. The missing, negative, fractional and string positions fall back to the 1-based
    // index (2, 3, 4, 5), so "4" becomes rank 5. A position of 0 is an unsigned integer and is
    // kept as 0.
    nlohmann::json data = nlohmann::json::parse(R"({"data":[
        {"position":7,"id":987},
        {"id":"abc"},
        {"position":-1},
        {"position":2.5},
        {"position":"4"},
        {"position":0}
    ]})");
    auto odd = deezer_rows(data);
    ASSERT_EQ(odd.size(), 6u);
    EXPECT_EQ(odd[0].rank, 7u);
    // A numeric id is written out as its digits.
    EXPECT_EQ(odd[0].source_item_id, "987");
    EXPECT_EQ(odd[1].rank, 2u);
    EXPECT_EQ(odd[1].source_item_id, "\"abc\"");  // a string id keeps its quotation marks
    EXPECT_EQ(odd[2].rank, 3u);
    // A missing id gives the empty text, not a lost row.
    EXPECT_EQ(odd[2].source_item_id, "");
    EXPECT_EQ(odd[3].rank, 4u);
    EXPECT_EQ(odd[4].rank, 5u);
    EXPECT_EQ(odd[5].rank, 0u);
}

TEST(ChartParsers, BeatportRowsWalkFifteenResultsOfTheFirstQueryWithResults) {
    // The genre label comes from the caller, not from the page; the collector passes one label per
    // Beatport listing.
    auto rows = beatport_rows(fixture("beatport_89.html"), "Afro House", "https://bp.example");
    // The walk stops after fifteen results.
    ASSERT_EQ(rows.size(), 15u);
    EXPECT_EQ(rows[0].rank, 1u);
    EXPECT_EQ(rows[14].rank, 15u);
    EXPECT_EQ(rows[0].genre, "Afro House");
    EXPECT_EQ(rows[0].source_name, "Beatport DJ Charts");
    EXPECT_EQ(rows[0].title, "Afro House Selections 1");
    EXPECT_EQ(rows[0].artist, "DJ Afro 1");
    EXPECT_EQ(rows[1].artist, "curator2");  // no artist: the owner's name
    EXPECT_EQ(rows[0].source_item_id, "778900");
    // The link is built from the base passed in, plus `/chart/`, the chart's slug and its id.
    EXPECT_EQ(rows[0].source_url, "https://bp.example/chart/afro-house-selections-1/778900");
    EXPECT_EQ(rows[0].image_url, "https://geo-media.beatport.com/image_size/1400x1400/40000.jpg");
    EXPECT_EQ(rows[0].published_at, "2024-01-01");

    // Places the given `queries` value at `props.pageProps.dehydratedState.queries` in a built
    // page and counts the resulting rows.
    auto shapes = [](std::string queries) {
        return beatport_rows(page_with(nlohmann::json::parse(
                                 R"({"props":{"pageProps":{"dehydratedState":{"queries":)" + queries + "}}}}")),
                             "House", "https://b")
            .size();
    };
    EXPECT_EQ(shapes("[]"), 0u);
    // `queries` must be an array; an object gives nothing.
    EXPECT_EQ(shapes("{}"), 0u);
    EXPECT_EQ(shapes(R"([{"state":{"data":{"results":{}}}}])"), 0u);
    // A query without `data` is skipped, and the next query's two results are used.
    EXPECT_EQ(shapes(R"([{"state":{}},{"state":{"data":{"results":[{"id":1},{"id":2}]}}}])"), 2u);
    // The first query whose `results` is an array is the one used, even when that array is empty;
    // a later query with results is then never reached.
    EXPECT_EQ(shapes(R"([{"state":{"data":{"results":[]}}},{"state":{"data":{"results":[{"id":1}]}}}])"), 0u);
}

TEST(ChartParsers, JsonNestedTooDeepIsRefusedNotRecursedInto) {
    // 100,000 levels of nesting must be refused by the depth check, not by running out of stack.
    std::string deep(100'000, '[');
    EXPECT_FALSE(parse_json(deep + std::string(100'000, ']')).has_value());
    // Exactly `max_json_depth` levels are still accepted.
    std::string ok(max_json_depth, '[');
    EXPECT_TRUE(parse_json(ok + std::string(max_json_depth, ']')).has_value());
    // An invalid UTF-8 byte inside a string makes the whole text unparseable.
    EXPECT_FALSE(parse_json("{\"a\":\"\xFF\"}").has_value());
    EXPECT_FALSE(parse_json("").has_value());
    // Trailing content after the first value is refused, not ignored.
    EXPECT_FALSE(parse_json("{} {}").has_value());
}

TEST(ChartParsers, PagesAreReadInTheirDeclaredCharacterSet) {
    // The ISO-8859-1 label is read as windows-1252, as in the WHATWG Encoding Standard, so 0x80
    // becomes the euro sign and 0xFA becomes ú.
    EXPECT_EQ(decode_page_text("Rep\xFA" "blica \x80", std::string_view("text/html; charset=ISO-8859-1")),
              "República €");
    // A quoted charset value is accepted.
    EXPECT_EQ(decode_page_text("Rep\xFA" "blica", std::string_view("text/html; charset=\"windows-1252\"")), "República");
    EXPECT_EQ(decode_page_text("Rep\xC3\xBA" "blica", std::string_view("text/html; charset=utf-8")), "República");
    EXPECT_EQ(decode_page_text("Rep\xC3\xBA" "blica", std::nullopt), "República");
    EXPECT_EQ(decode_page_text("bad \xFF", std::string_view("text/html")), "bad \uFFFD");
    // koi8-r is not one of the known character sets, so the body is read as UTF-8 and 0xFF becomes
    // U+FFFD.
    EXPECT_EQ(decode_page_text("bad \xFF", std::string_view("text/html; charset=koi8-r")), "bad \uFFFD");
}

// ---- the sources read over HTTP ----

struct ChartServer {
    // Fixture body by request target; a target missing here answers 404.
    std::map<std::string, FixtureReply> replies;
    // Declared after `replies`, so the server is destroyed first, while the map its handler reads
    // is still alive.
    std::unique_ptr<LoopbackServer> server;

    ChartServer() {
        auto json = [](std::string body) { return FixtureReply::text(200, std::move(body), "application/json"); };
        auto html = [](std::string body) { return FixtureReply::text(200, std::move(body), "text/html; charset=utf-8"); };
        replies[apple_do] = json(fixture("apple_do.json"));
        replies[apple_mx] = json(fixture("apple_mx.json"));
        replies[spotify] = html(fixture("spotify_embed.html"));
        replies[deezer] = json(fixture("deezer_chart.json"));
        replies[beatport("89")] = html(fixture("beatport_89.html"));
        replies[beatport("11")] = html(fixture("beatport_11.html"));
        replies[beatport("5")] = html(fixture("beatport_5.html"));
        // The handler captures `this` and looks the target up at request time, so replies changed
        // after construction (as the failure tests do) take effect.
        server = std::make_unique<LoopbackServer>([this](const FixtureRequest& request) {
            auto found = replies.find(request.target);
            return found == replies.end() ? FixtureReply::text(404, "not here") : found->second;
        });
    }

    // The genre id is the only part that differs between the three Beatport targets.
    static std::string beatport(const std::string& id) { return "/charts/all?genres=" + id + "&page=1&per_page=25"; }
    static inline const std::string apple_do = "/api/v2/do/music/most-played/100/songs.json";
    static inline const std::string apple_mx = "/api/v2/mx/music/most-played/25/songs.json";
    static inline const std::string spotify = "/embed/playlist/37i9dQZEVXbKAbrMR8uuf7";
    static inline const std::string deezer = "/chart/0/tracks?limit=25";

    // The seven targets in the order they must be asked for.
    static std::vector<std::string> order() {
        return {apple_do, apple_mx, spotify, deezer, beatport("89"), beatport("11"), beatport("5")};
    }

    // All four bases name the same loopback server, so the request target alone tells the sources
    // apart. The test CA roots let the client accept the server's certificate.
    ChartSourceSettings settings() const {
        ChartSourceSettings out;
        out.apple_music_rss_base = out.spotify_web_base = out.deezer_api_base = out.beatport_web_base =
            server->base_url();
        out.contact_address = "charts@example.org";
        out.trusted_roots_pem = http::testing::test_certificates().ca_pem;
        out.timeout = 10s;
        return out;
    }
};

// Builds a fresh two-worker runtime for each call and blocks until collection finishes.
std::expected<std::vector<ChartEntry>, std::string> collect(ChartSourceSettings settings) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    return runtime.block_on(collect_chart_entries(std::move(settings)));
}

// How many rows each source gives from the fixtures, in answer order.
const std::vector<std::pair<std::string, std::size_t>> rows_by_source = {
    {"Apple Music DO", 5}, {"Apple Music MX", 3}, {"Spotify Top 50 DO", 3}, {"Deezer Charts", 3},
    {"Afro House", 15},    {"Tech House", 2},     {"House", 3},
};

// The sources of the rows, in order, with Beatport rows named by their genre.
std::vector<std::pair<std::string, std::size_t>> runs_of(const std::vector<ChartEntry>& rows) {
    // Groups consecutive rows by source. Every Beatport row has the same source name, so its genre
    // tells the three listings apart. For example, rows from DO, DO, MX give {(DO,2),(MX,1)}.
    std::vector<std::pair<std::string, std::size_t>> runs;
    for (const ChartEntry& row : rows) {
        std::string source = row.source_name == "Beatport DJ Charts" ? row.genre : row.source_name;
        if (runs.empty() || runs.back().first != source) runs.emplace_back(source, 0);
        ++runs.back().second;
    }
    return runs;
}

TEST(CollectChartEntries, SevenRequestsInOrderGiveEverySourcesRowsInOrder) {
    ChartServer charts;
    auto rows = collect(charts.settings());
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(runs_of(*rows), rows_by_source);
    auto requests = charts.server->requests();
    std::vector<std::string> targets;
    for (const FixtureRequest& request : requests) {
        targets.push_back(request.target);
        EXPECT_EQ(request.method, "GET");
        // The user agent carries the configured contact address.
        EXPECT_EQ(request.header("User-Agent"), "Selvra/0.1 (charts@example.org)");
    }
    // The targets are compared as an ordered list, so this checks that the sources are asked one
    // after another in the fixed order.
    EXPECT_EQ(targets, ChartServer::order());
    // Rows 0–4 come from Apple Music DO and rows 5–7 from Apple Music MX, so row 8 is the first
    // Spotify row. Its link uses the configured Spotify base.
    EXPECT_EQ((*rows)[8].source_url, charts.server->base_url() + "/track/4uLU6hMCjMI75M1A2tKUQC");
}

TEST(CollectChartEntries, AFailingSourceContributesNothingAndTheOthersStillRun) {
    // Each source in turn fails in another way; the rest keep their rows and order.
    std::vector<FixtureReply> failures;
    // Indexed like `order()`: Apple DO gets 503 and Apple MX gets 404. Spotify gets a page with no
    // data, Deezer gets cut JSON, Afro House a broken connection, Tech House JSON sent as HTML,
    // and House a 500.
    failures.push_back(FixtureReply::text(503, "busy"));
    failures.push_back(FixtureReply::text(404, "gone"));
    failures.push_back(FixtureReply::text(200, "<html>no page data</html>", "text/html"));
    failures.push_back(FixtureReply::text(200, "{\"data\": [1, 2", "application/json"));  // cut JSON
    FixtureReply broken = FixtureReply::text(200, "{\"partial\":");
    // The declared length is larger than the body, so the client sees the body end early.
    broken.declared_length = 5000;  // the connection breaks off
    failures.push_back(broken);
    failures.push_back(FixtureReply::text(200, "{\"unexpected\":\"shape\"}", "text/html"));
    failures.push_back(FixtureReply::text(500, "oops"));

    auto order = ChartServer::order();
    for (std::size_t failing = 0; failing < order.size(); ++failing) {
        SCOPED_TRACE(order[failing]);
        // A fresh server for each case, so each case changes only one reply.
        ChartServer charts;
        charts.replies[order[failing]] = failures[failing];
        auto rows = collect(charts.settings());
        ASSERT_TRUE(rows.has_value()) << rows.error();
        auto expected = rows_by_source;
        // `rows_by_source` follows the same order as `order()`, so erasing at the failing index
        // removes exactly that source's run.
        expected.erase(expected.begin() + static_cast<std::ptrdiff_t>(failing));
        EXPECT_EQ(runs_of(*rows), expected);
        std::vector<std::string> targets;
        for (const FixtureRequest& request : charts.server->requests()) targets.push_back(request.target);
        // All seven requests are still made, in order, after a failure.
        EXPECT_EQ(targets, order);
    }
}

TEST(CollectChartEntries, NoRowsAtAllIsAnError) {
    {
        ChartServer charts;
        for (const std::string& target : ChartServer::order()) charts.replies[target] = FixtureReply::text(503, "");
        auto rows = collect(charts.settings());
        ASSERT_FALSE(rows.has_value());
        EXPECT_EQ(rows.error(), "No chart source responded");
        // A failing source does not stop the collection; all seven sources are still asked.
        EXPECT_EQ(charts.server->requests().size(), 7u);
    }
    {
        // Every answer parses, but none holds an element.
        ChartServer charts;
        // Every body here parses, but none gives a row: empty results, a feed without results,
        // null props, empty data, and props that are not an object.
        charts.replies[ChartServer::apple_do] = FixtureReply::text(200, R"({"feed":{"results":[]}})");
        charts.replies[ChartServer::apple_mx] = FixtureReply::text(200, R"({"feed":{}})");
        charts.replies[ChartServer::spotify] = FixtureReply::text(200, page_with({{"props", nullptr}}));
        charts.replies[ChartServer::deezer] = FixtureReply::text(200, R"({"data":[]})");
        for (const char* id : {"89", "11", "5"}) {
            charts.replies[ChartServer::beatport(id)] = FixtureReply::text(200, page_with({{"props", 1}}));
        }
        auto rows = collect(charts.settings());
        ASSERT_FALSE(rows.has_value());
        EXPECT_EQ(rows.error(), "No chart source responded");
    }
    {
        // Nothing listens at all.
        ChartSourceSettings settings;
        {
            // The settings are copied before the server goes out of scope, so every base names a
            // loopback port that no longer answers.
            ChartServer gone;
            settings = gone.settings();
        }
        auto rows = collect(settings);
        ASSERT_FALSE(rows.has_value());
        EXPECT_EQ(rows.error(), "No chart source responded");
    }
}

TEST(CollectChartEntries, AClientThatCannotBeBuiltEndsAtOnceWithItsText) {
    ChartServer charts;
    ChartSourceSettings settings = charts.settings();
    // The CR LF makes the user agent an invalid header value, so building the client fails.
    settings.contact_address = "bad\r\naddress";
    auto rows = collect(settings);
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), "builder error");
    // Collection ends before any request is made.
    EXPECT_TRUE(charts.server->requests().empty());
}

}  // namespace
}  // namespace selvras
