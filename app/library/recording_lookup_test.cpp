/*
 * Tests the lookup in three layers. Query checking is tested on its own, and answer decoding on
 * literal bodies. Whole lookups run against a loopback HTTPS server trusted through test
 * certificates. That server records each request and answers with whatever reply it holds at that
 * moment.
 */
#include "app/library/recording_lookup.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/http/testing/loopback_server.hpp"
#include "platform/http/testing/test_certificates.hpp"
#include "platform/runtime/runtime.hpp"

namespace selvras::library {
namespace {

using http::testing::FixtureReply;
using http::testing::FixtureRequest;
using http::testing::LoopbackServer;
using namespace std::chrono_literals;

TEST(RecordingLookup, QueriesAreTrimmedAndMustBeShortTextWithoutControls) {
    struct Case {
        std::string query;
        std::optional<std::string> sent;
    };
    // U+00A0 and U+3000 are trimmed like ASCII white space. 240 bytes pass and 241 fail, counted
    // after trimming. 120 é make 240 bytes and pass, while one more x makes 241 and fails. Any
    // control inside, whether C0, DEL or C1, refuses the query, as do invalid UTF-8 bytes.
    const Case cases[] = {
        {"  Los Primos   Bailando ", "Los Primos   Bailando"},
        {"\t\u00A0tema\u3000\n", "tema"},
        {"   ", std::nullopt},
        {"", std::nullopt},
        {"a\tb", std::nullopt},
        {"a\nb", std::nullopt},
        {"a\x7f" "b", std::nullopt},
        {"a\u0085b", std::nullopt},  // a C1 control inside
        {"a\u009fb", std::nullopt},
        {std::string(240, 'x'), std::string(240, 'x')},
        {"  " + std::string(240, 'x') + "  ", std::string(240, 'x')},
        {std::string(241, 'x'), std::nullopt},
        {[] { std::string s; for (int i = 0; i < 120; ++i) s += "é"; return s; }(),
         [] { std::string s; for (int i = 0; i < 120; ++i) s += "é"; return s; }()},
        {[] { std::string s = "x"; for (int i = 0; i < 120; ++i) s += "é"; return s; }(), std::nullopt},
        {"bad \xFF bytes", std::nullopt},
    };
    // The query is streamed into the failure message so a failing case can be told apart.
    for (const Case& c : cases) EXPECT_EQ(checked_metadata_query(c.query), c.sent) << c.query;
}

TEST(RecordingLookup, TheFirstRecordingBecomesTheAnswer) {
    // The second recording and the join phrase are not used. The artist names are joined with ",
    // ", the year is the first four characters of the date, and the genre is the first tag.
    auto found = recording_from_answer(R"({"created":"2024-01-01T00:00:00.000Z","count":2,"offset":0,"recordings":[
        {"id":"0f1d0d2e-1111-2222-3333-444455556666","score":100,"title":"Amor de Colmado","length":215000,
         "artist-credit":[{"name":"Trío Cibao","joinphrase":" & ","artist":{"id":"a1","name":"Trío Cibao"}},
                          {"name":"Marisol Peña","artist":{"id":"a2"}}],
         "first-release-date":"1999-10-04","releases":[{"id":"r1","title":"Éxitos"}],
         "tags":[{"count":3,"name":"bachata"},{"count":1,"name":"latin"}]},
        {"id":"second","score":80,"title":"Other","artist-credit":[]}]})",
                                       "https://mb.example");
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value());
    const RecordingLookup& lookup = **found;
    EXPECT_EQ(lookup.title, "Amor de Colmado");
    EXPECT_EQ(lookup.artist, "Trío Cibao, Marisol Peña");
    EXPECT_EQ(lookup.year, "1999");
    EXPECT_EQ(lookup.genre, "bachata");
    EXPECT_EQ(lookup.score, 100u);
    EXPECT_EQ(lookup.source_url, "https://mb.example/recording/0f1d0d2e-1111-2222-3333-444455556666");

    // Wraps one recording in an answer and expects a match. On failure it records that failure and
    // returns an empty lookup, so the caller's check fails instead of reading an empty result.
    auto one = [](std::string recording) {
        auto answer = recording_from_answer(R"({"recordings":[)" + recording + "]}", "https://mb.example");
        EXPECT_TRUE(answer.has_value() && answer->has_value()) << recording;
        return answer.has_value() && answer->has_value() ? **answer : RecordingLookup{};
    };
    // A minimal valid recording, with extra fields spliced in before its closing brace.
    auto base = [](std::string extra) {
        return R"({"id":"i","title":"t","score":5,"artist-credit":[{"name":"A"}])" + extra + "}";
    };
    EXPECT_EQ(one(base(R"(,"first-release-date":"1999")")).year, "1999");
    // A date shorter than four characters is kept as it is.
    EXPECT_EQ(one(base(R"(,"first-release-date":"19")")).year, "19");
    EXPECT_EQ(one(base(R"(,"first-release-date":"")")).year, "");
    EXPECT_EQ(one(base(R"(,"first-release-date":"二〇二四年")")).year, "二〇二四");  // characters, not bytes
    // A null date and a missing one both leave no year, while an empty string gives an empty year.
    EXPECT_EQ(one(base(R"(,"first-release-date":null)")).year, std::nullopt);
    EXPECT_EQ(one(base("")).year, std::nullopt);
    EXPECT_EQ(one(base("")).genre, std::nullopt);
    EXPECT_EQ(one(base(R"(,"tags":[])")).genre, std::nullopt);
    EXPECT_EQ(one(base(R"(,"tags":null)")).genre, std::nullopt);
    // An empty credit list gives an empty artist, not a missing one.
    EXPECT_EQ(one(R"({"id":"i","title":"t","score":0,"artist-credit":[]})").artist, "");
    EXPECT_EQ(one(R"({"id":"i","title":"t","score":0,"artist-credit":[{"name":"A"},{"name":"B"}]})").artist, "A, B");
}

TEST(RecordingLookup, NoRecordingIsNothingAndABadAnswerIsADecodeError) {
    // An answer with no recordings is a success holding no match.
    auto none = recording_from_answer(R"({"created":"x","count":0,"offset":0,"recordings":[]})", "https://mb");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    // Each body must fail as a whole with the same decode text. The cases are: no JSON at all,
    // missing or null recordings, a recording without artist-credit or with a misspelt key, a
    // fractional score, a score of 2^32, trailing content, a repeated key, and a malformed second
    // recording even though only the first is used.
    const char* bad[] = {
        "",
        "not json",
        "{}",
        R"({"recordings":null})",
        R"({"recordings":[{"id":"i","title":"t","score":1}]})",                         // no artist-credit
        R"({"recordings":[{"id":"i","title":"t","score":100.5,"artist-credit":[]}]})",  // a fractional score
        R"({"recordings":[{"id":"i","title":"t","score":4294967296,"artist-credit":[]}]})",
        R"({"recordings":[{"id":"i","title":"t","score":1,"artist-credit":[]},{"id":"j"}]})",  // a bad second one
        R"({"recordings":[{"id":"i","title":"t","score":1,"artist_credit":[]}]})",
        R"({"recordings":[{"id":"i","title":"t","score":1,"artist-credit":[{"joinphrase":""}]}]})",
        R"({"recordings":[]} {"recordings":[]})",
        R"({"recordings":[], "recordings":[]})",
    };
    for (const char* body : bad) {
        auto answer = recording_from_answer(body, "https://mb");
        ASSERT_FALSE(answer.has_value()) << body;
        EXPECT_EQ(answer.error(), "error decoding response body") << body;
    }
}

// The handler reads reply each time a request arrives, so a test can change the reply between
// lookups on the same server.
struct LookupServer {
    FixtureReply reply = FixtureReply::text(200, R"({"recordings":[]})", "application/json");
    LoopbackServer server{[this](const FixtureRequest&) { return reply; }};

    RecordingLookupSettings settings() const {
        RecordingLookupSettings out;
        out.musicbrainz_base = server.base_url();
        out.contact_address = "lookups@example.org";
        // Trusts the test authority instead of the system's roots, so the loopback server's
        // certificate is accepted.
        out.trusted_roots_pem = http::testing::test_certificates().ca_pem;
        return out;
    }

    std::expected<std::optional<RecordingLookup>, std::string> lookup(std::string query,
                                                                      RecordingLookupSettings with) {
        // Each lookup runs on its own two-worker runtime, which blocks until the coroutine
        // finishes.
        auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
        return runtime.block_on(lookup_recording(std::move(query), std::move(with)));
    }
    std::expected<std::optional<RecordingLookup>, std::string> lookup(std::string query) {
        return lookup(std::move(query), settings());
    }
};

TEST(RecordingLookup, OneSearchRequestCarriesTheTrimmedQueryAndTheContact) {
    LookupServer service;
    service.reply.body = R"({"recordings":[{"id":"abc","title":"Song","score":97,"artist-credit":[{"name":"X"}]}]})";
    // The spaces at both ends are trimmed and the rest is form-encoded. Inner spaces become +, é
    // becomes %C3%A9, and &, / and % are escaped.
    auto found = service.lookup("  Café & Ron / 100%  ");
    ASSERT_TRUE(found.has_value()) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->source_url, service.server.base_url() + "/recording/abc");
    EXPECT_EQ((*found)->score, 97u);
    auto requests = service.server.requests();
    // Exactly one request is made for the lookup.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].target, "/ws/2/recording?query=Caf%C3%A9+%26+Ron+%2F+100%25&fmt=json&limit=1");
    // The user agent carries the contact address from the settings.
    EXPECT_EQ(requests[0].header("User-Agent"), "Selvra/0.1 (lookups@example.org)");

    service.reply.body = R"({"recordings":[]})";
    auto none = service.lookup("nothing like this");
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
}

TEST(RecordingLookup, FailuresAnswerTheClientsTexts) {
    LookupServer service;
    // A blank query is refused before any client is built or any request is sent.
    auto invalid = service.lookup(" \t ");
    ASSERT_FALSE(invalid.has_value());
    EXPECT_EQ(invalid.error(), "invalid metadata query");
    EXPECT_TRUE(service.server.requests().empty());

    // A 503 status fails with the client's status text, which names the full request URL.
    service.reply = FixtureReply::text(503, "busy");
    auto busy = service.lookup("tema");
    ASSERT_FALSE(busy.has_value());
    EXPECT_EQ(busy.error(), "HTTP status server error (503 Service Unavailable) for url (" + service.server.base_url() +
                                "/ws/2/recording?query=tema&fmt=json&limit=1)");

    // An empty body, HTML, and a recording of the wrong shape all give the decode error.
    for (const char* body : {"", "<html>maintenance</html>", R"({"recordings":[{"id":1}]})"}) {
        service.reply = FixtureReply::text(200, body, "application/json");
        auto broken = service.lookup("tema");
        ASSERT_FALSE(broken.has_value()) << body;
        EXPECT_EQ(broken.error(), "error decoding response body") << body;
    }
    service.reply = FixtureReply::text(200, R"({"recordings":[)");
    // The head promises more body than is sent, so reading breaks off, and lookup_recording
    // reports that as a decode error too.
    service.reply.declared_length = 4000;  // breaks off
    auto cut = service.lookup("tema");
    ASSERT_FALSE(cut.has_value());
    EXPECT_EQ(cut.error(), "error decoding response body");

    service.reply = FixtureReply::text(200, R"({"recordings":[]})");
    // The reply's head is held back far longer than the 300 ms timeout, so sending fails.
    service.reply.head_delay = 10s;
    RecordingLookupSettings quick = service.settings();
    quick.timeout = 300ms;
    auto late = service.lookup("tema", quick);
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error(), "error sending request for url (" + service.server.base_url() +
                                "/ws/2/recording?query=tema&fmt=json&limit=1)");

    RecordingLookupSettings unbuildable = service.settings();
    // A newline cannot go into the user agent header, so building the client fails.
    unbuildable.contact_address = "x\ny";
    auto refused = service.lookup("tema", unbuildable);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "builder error");
}

}  // namespace
}  // namespace selvras::library
