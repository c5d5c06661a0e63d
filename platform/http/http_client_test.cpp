#include "platform/http/http_client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/testing/loopback_server.hpp"
#include "platform/runtime/runtime.hpp"

namespace selvras::http {
namespace {

using namespace std::chrono_literals;
using testing::FixtureReply;
using testing::FixtureRequest;
using testing::LoopbackServer;

using Framing = FixtureReply::Framing;

// Each test gets its own runtime with two worker threads, so exchanges spawned with rt::spawn have
// threads to run on.
rt::Runtime make_runtime() { return rt::Runtime::multi_thread({.worker_threads = 2}); }

// trusting_test_authority copies the test CA into trusted_roots_pem, so the loopback server's
// certificate is accepted. A build failure is recorded through EXPECT_TRUE rather than by
// returning.
Client test_client(ClientOptions options = {}) {
    auto client = Client::build(testing::trusting_test_authority(std::move(options)));
    EXPECT_TRUE(client.has_value());
    return std::move(*client);
}

// Runs one send to its end on the runtime and hands back its result unchanged, whether a Response
// or an Error.
std::expected<Response, Error> fetch(rt::Runtime& runtime, const Client& client, Request request) {
    return runtime.block_on([&]() -> rt::awaitable<std::expected<Response, Error>> {
        co_return co_await client.send(std::move(request));
    });
}

// What a streaming exchange handed to its sink.
struct Seen {
    // Atomic because the sink's callbacks run inside the runtime, while the test reads the count
    // after block_on returns.
    std::atomic<int> heads{0};
    std::string body;
};

// The sink's callbacks each hold a copy of the shared Seen, so what they recorded stays readable
// by the test after the sink itself is gone.
std::expected<ResponseHead, Error> stream(rt::Runtime& runtime, const Client& client, Request request,
                                          std::shared_ptr<Seen> seen) {
    return runtime.block_on([&]() -> rt::awaitable<std::expected<ResponseHead, Error>> {
        BodySink sink;
        // Counts heads rather than storing them. The status-error tests expect 0, which shows that
        // a head with status 400 or above never reaches the sink.
        sink.on_head = [seen](const ResponseHead&) { ++seen->heads; };
        sink.on_data = [seen](std::string_view piece) { seen->body.append(piece); };
        co_return co_await client.send_streaming(std::move(request), std::move(sink));
    });
}

// Checks that the target and query reach the server unchanged, that the answer's headers and
// length are exposed, and that the client adds its user agent and the caller's header but no
// Accept-Encoding.
TEST(HttpClient, GetOverTlsCarriesUserAgentAndHeadersAndAnswersHeadAndBody) {
    LoopbackServer server([](const FixtureRequest& request) {
        auto reply = FixtureReply::text(200, "hello " + request.target, "application/json");
        reply.headers.push_back(Header{"X-Answer", "42"});
        return reply;
    });
    auto runtime = make_runtime();
    Client client = test_client({.user_agent = "Selvra/0.1 (test@example.org)"});
    auto answer = fetch(runtime, client,
                        Request::get(server.base_url() + "/ws/2/recording?q=1").with_header("X-Custom", "yes"));
    ASSERT_TRUE(answer.has_value()) << answer.error().text() << ": " << answer.error().detail();
    EXPECT_EQ(answer->head.status, 200);
    EXPECT_EQ(answer->body, "hello /ws/2/recording?q=1");
    // The server sends "X-Answer", so asking for "x-answer" shows that head.header matches names
    // without regard to case.
    EXPECT_EQ(answer->head.header("x-answer"), "42");
    EXPECT_EQ(answer->head.header("content-type"), "application/json");
    // The server writes Content-Length from the body it sends, so content_length must equal the
    // received body's size.
    EXPECT_EQ(answer->head.content_length, answer->body.size());
    EXPECT_EQ(answer->head.url, server.base_url() + "/ws/2/recording?q=1");

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].header("User-Agent"), "Selvra/0.1 (test@example.org)");
    EXPECT_EQ(seen[0].header("X-Custom"), "yes");
    // Because no Accept-Encoding is sent, the server has no reason to compress, and the body
    // arrives as written.
    EXPECT_FALSE(seen[0].header("Accept-Encoding").has_value());
}

// The body is just over 5000 bytes. The test asserts that no Expect header reached the server, so
// the body goes out with the head without waiting for a 100 Continue.
TEST(HttpClient, PostJsonSendsItsBodyAndContentTypeWithoutWaitingForContinue) {
    LoopbackServer server([](const FixtureRequest&) { return FixtureReply::text(204, ""); });
    auto runtime = make_runtime();
    Client client = test_client();
    std::string big(5000, 'x');
    // The raw string literals keep the quotes and braces literal. The resulting JSON is the 5000
    // x's wrapped in one field.
    std::string json = R"({"p_endpoint_id":")" + big + R"("})";
    auto answer = fetch(runtime, client,
                        Request::post_json(server.base_url() + "/rest/v1/rpc/heartbeat_dj_presence", json)
                            .with_header("apikey", "key")
                            .with_header("Authorization", "Bearer token"));
    ASSERT_TRUE(answer.has_value()) << answer.error().detail();
    EXPECT_EQ(answer->head.status, 204);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, json);
    EXPECT_EQ(seen[0].header("Content-Type"), "application/json");
    EXPECT_EQ(seen[0].header("apikey"), "key");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer token");
    EXPECT_FALSE(seen[0].header("Expect").has_value());
}

// Each case starts a new server. With an empty reason, the server sends the standard phrase. For
// 599 there is none, so the status line ends after the code and the error text uses "<unknown
// status code>". A reason that differs from the standard one, such as 503 "Slow Down", is kept.
// The 0x01 byte in the 450 reason is dropped by the error's printable filter, leaving "Blocked
// Here".
TEST(HttpClient, StatusFromFourHundredToFiveNinetyNineFailsNamingTheStatusWithoutReadingTheBody) {
    struct Case {
        std::uint16_t status;
        std::string reason;  // what the server sends
        std::string text;    // the error's text, before " for url (...)"
    };
    const Case cases[] = {
        {404, "", "HTTP status client error (404 Not Found)"},
        {401, "Unauthorized", "HTTP status client error (401 Unauthorized)"},
        {503, "", "HTTP status server error (503 Service Unavailable)"},
        {503, "Slow Down", "HTTP status server error (503 Slow Down)"},
        {599, "", "HTTP status server error (599 <unknown status code>)"},
        {450, "Blocked\x01 Here", "HTTP status client error (450 Blocked Here)"},
    };
    for (const Case& c : cases) {
        LoopbackServer server([&](const FixtureRequest&) {
            FixtureReply reply = FixtureReply::text(c.status, "error page");
            reply.reason = c.reason;
            // standard_reason(599) is empty, so value_or("") leaves the reason empty for that
            // case.
            if (c.reason.empty()) reply.reason = std::string(standard_reason(c.status).value_or(""));
            return reply;
        });
        auto runtime = make_runtime();
        Client client = test_client();
        auto seen = std::make_shared<Seen>();
        std::string url = server.base_url() + "/path?x=1";
        // Goes through stream rather than fetch, so the test can check that the sink saw neither
        // the head nor any body of a refused status.
        auto answer = stream(runtime, client, Request::get(url), seen);
        ASSERT_FALSE(answer.has_value()) << c.status;
        EXPECT_EQ(answer.error().kind(), ErrorKind::status);
        EXPECT_EQ(answer.error().status_code(), c.status);
        EXPECT_EQ(answer.error().text(), c.text + " for url (" + url + ")");
        EXPECT_EQ(seen->heads, 0);
        EXPECT_EQ(seen->body, "");
    }
}

// The PUT sends a binary body unchanged and adds no Content-Type. With error_status_is_answer set,
// a 409 is returned as a Response whose body can be read. Without the flag, the same 409 is a
// status error.
TEST(HttpClient, PutSendsItsBodyAsItIsAndCanReadTheExplanationOfARefusal) {
    LoopbackServer server([](const FixtureRequest& request) {
        // An empty body would give 400. Getting 409 back therefore also proves that the body
        // arrived.
        FixtureReply reply = FixtureReply::text(request.body.empty() ? 400 : 409, "too old: " + request.body);
        reply.reason = "Conflict Here";
        return reply;
    });
    auto runtime = make_runtime();
    Client client = test_client();
    // The body is six bytes, the first of them a NUL. Brace initialization keeps the NUL, where a
    // C string literal would end the string at it.
    const std::string body = {'\0', '\1', 'b', 'i', 'n', '\xff'};
    auto put = Request::put(server.base_url() + "/pkarr/key", body);
    put.error_status_is_answer = true;
    auto answer = fetch(runtime, client, put);
    ASSERT_TRUE(answer.has_value()) << answer.error().detail();
    EXPECT_EQ(answer->head.status, 409);
    EXPECT_EQ(answer->head.reason, "Conflict Here");
    EXPECT_EQ(answer->body, "too old: " + body);
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "PUT");
    EXPECT_EQ(seen[0].target, "/pkarr/key");
    EXPECT_EQ(seen[0].body, body);
    EXPECT_FALSE(seen[0].header("Content-Type").has_value());
    EXPECT_FALSE(seen[0].header("Expect").has_value());

    // Without the flag the same refusal is a status error, as for GET.
    auto refused = fetch(runtime, client, Request::put(server.base_url() + "/pkarr/key", body));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().status_code(), 409);
}

// 299 is not a standard code, but anything below 400 comes back as a Response with its body.
TEST(HttpClient, StatusBelowFourHundredIsAnAnswer) {
    LoopbackServer server([](const FixtureRequest&) { return FixtureReply::text(299, "odd but fine"); });
    auto runtime = make_runtime();
    auto answer = fetch(runtime, test_client(), Request::get(server.base_url() + "/"));
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->head.status, 299);
    EXPECT_EQ(answer->body, "odd but fine");
}

// Three failures happen before any head arrives: a refused connection, a certificate the client
// does not trust, and the time-out passing while the head is awaited. Each is ErrorKind::send, and
// its text names the URL.
TEST(HttpClient, TransportFailuresBeforeTheHeadAreSendErrorsNamingTheUrl) {
    auto runtime = make_runtime();
    // A port that was free a moment ago: nothing listens there now.
    std::string closed_url;
    {
        // The server is destroyed at the end of this block, which closes its listening port. Only
        // the URL is kept.
        LoopbackServer gone([](const FixtureRequest&) { return FixtureReply::text(200, ""); });
        closed_url = gone.base_url() + "/";
    }
    auto refused = fetch(runtime, test_client(), Request::get(closed_url));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), ErrorKind::send);
    EXPECT_EQ(refused.error().text(), "error sending request for url (" + closed_url + ")");

    // A server whose certificate the client's roots do not vouch for.
    LoopbackServer stranger([](const FixtureRequest&) { return FixtureReply::text(200, "secret"); });
    // Built without trusting_test_authority, this client rejects the loopback certificate during
    // the handshake. The server records a request only after parsing one, so its request list
    // stays empty.
    auto untrusted_client = Client::build({});
    ASSERT_TRUE(untrusted_client.has_value());
    auto untrusted = fetch(runtime, *untrusted_client, Request::get(stranger.base_url() + "/"));
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_EQ(untrusted.error().kind(), ErrorKind::send);
    EXPECT_TRUE(stranger.requests().empty());

    // The base address ("https://127.0.0.1:port") gains its "/".
    LoopbackServer slow([](const FixtureRequest&) {
        FixtureReply reply = FixtureReply::text(200, "late");
        reply.head_delay = 3s;
        return reply;
    });
    auto started = std::chrono::steady_clock::now();
    // The head is delayed 3 s against a 300 ms time-out. The check that it took under 2 s shows
    // the time-out, not the server's delay, ended the exchange.
    auto late = fetch(runtime, test_client({.timeout = 300ms}), Request::get(slow.base_url()));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(late.has_value());
    EXPECT_EQ(late.error().kind(), ErrorKind::send);
    EXPECT_TRUE(late.error().timed_out());
    // slow.base_url() has no path, and the error reports it with a trailing "/".
    EXPECT_EQ(late.error().text(), "error sending request for url (" + slow.base_url() + "/)");
    EXPECT_LT(took, 2s);
}

// Failures after the head are body errors. A declared length of 1000 that is never met ends with
// the connection closed, and is not flagged as a time-out. A 20 s pause before the body, against a
// 2 s time-out, is flagged as timed out.
TEST(HttpClient, FailuresWhileReadingTheBodyAreBodyErrors) {
    LoopbackServer server([](const FixtureRequest& request) {
        FixtureReply reply = FixtureReply::text(200, "only part of it");
        if (request.target == "/truncated") reply.declared_length = 1000;
        if (request.target == "/stalled") reply.body_delay = 20s;
        return reply;
    });
    auto runtime = make_runtime();
    auto truncated = fetch(runtime, test_client(), Request::get(server.base_url() + "/truncated"));
    ASSERT_FALSE(truncated.has_value());
    EXPECT_EQ(truncated.error().kind(), ErrorKind::body);
    EXPECT_EQ(truncated.error().text(), "request or response body error");
    EXPECT_FALSE(truncated.error().timed_out());

    // The time-out must pass after the head: the connection is made (and
    // kept) by a first request, so a loaded machine does not lose the head.
    Client client = test_client({.timeout = 2s});
    auto warm = fetch(runtime, client, Request::get(server.base_url() + "/warm"));
    ASSERT_TRUE(warm.has_value()) << warm.error().detail();
    // The head of /stalled is sent at once. Only the 20 s body delay outlasts the 2 s time-out, so
    // the failure is a body error rather than a send error.
    auto stalled = fetch(runtime, client, Request::get(server.base_url() + "/stalled"));
    ASSERT_FALSE(stalled.has_value());
    EXPECT_EQ(stalled.error().kind(), ErrorKind::body);
    EXPECT_TRUE(stalled.error().timed_out());
}

// Bodies are judged against the request's limit: a declared length before
// any of the body is read, an undeclared one by reading at most one byte past
// the limit.
TEST(HttpClient, BodyLimitRefusesDeclaredAndReceivedExcessAndAcceptsTheLimitItself) {
    // For example, chunked at 100,001 bytes is refused as received, and the sink holds exactly
    // 100,000 bytes.
    constexpr std::uint64_t limit = 100'000;
    struct Case {
        const char* name;
        Framing framing;
        std::uint64_t size;
        Oversize expected;
    };
    // Only Framing::length announces a size, so only it can be refused as declared. Chunked and
    // close-delimited bodies have no announced size and are refused as received.
    const Case cases[] = {
        {"declared exactly the limit", Framing::length, limit, Oversize::none},
        {"declared one more", Framing::length, limit + 1, Oversize::declared},
        {"chunked exactly the limit", Framing::chunked, limit, Oversize::none},
        {"chunked one more", Framing::chunked, limit + 1, Oversize::received},
        {"chunked far more", Framing::chunked, 50 * limit, Oversize::received},
        {"close-delimited exactly the limit", Framing::close, limit, Oversize::none},
        {"close-delimited far more", Framing::close, 50 * limit, Oversize::received},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The reply holds a shared_ptr, so returning the reply from the handler copies a pointer
        // rather than up to 5,000,000 bytes.
        auto body = std::make_shared<std::string>(c.size, 'b');
        LoopbackServer server([&](const FixtureRequest&) {
            FixtureReply reply;
            reply.shared_body = body;
            reply.framing = c.framing;
            return reply;
        });
        auto runtime = make_runtime();
        auto seen = std::make_shared<Seen>();
        auto answer = stream(runtime, test_client(),
                             Request::get(server.base_url() + "/update.bin").with_max_body_bytes(limit), seen);
        if (c.expected == Oversize::none) {
            ASSERT_TRUE(answer.has_value()) << answer.error().detail();
            EXPECT_EQ(seen->body.size(), c.size);
            continue;
        }
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error().kind(), ErrorKind::body);
        EXPECT_EQ(answer.error().oversize(), c.expected);
        if (c.expected == Oversize::declared) {
            // A declared excess is refused before the head reaches the sink, so nothing at all was
            // delivered.
            EXPECT_EQ(seen->heads, 0);
            EXPECT_EQ(seen->body.size(), 0u);
        } else {
            // A received excess delivers the body up to the limit, then stops. The one byte read
            // past the limit is not passed on.
            EXPECT_EQ(seen->body.size(), limit);
        }
    }
}

// Each request fails before anything is sent: an unparsable URL, two non-HTTP schemes, a CR LF
// inside a header value, a space in a header name, and a NUL inside a header value.
TEST(HttpClient, RequestsThatCannotBeMadeAreBuilderErrors) {
    auto runtime = make_runtime();
    Client client = test_client();
    const Request bad[] = {
        Request::get("not a url"),
        Request::get("ftp://127.0.0.1/file"),
        Request::get("file:///etc/passwd"),
        Request::get("https://127.0.0.1/").with_header("apikey", "line\r\nInjected: yes"),
        Request::get("https://127.0.0.1/").with_header("Bad Name", "x"),
        Request::get("https://127.0.0.1/").with_header("Authorization", std::string("Bearer \0x", 9)),
    };
    for (const Request& request : bad) {
        auto answer = fetch(runtime, client, request);
        ASSERT_FALSE(answer.has_value()) << request.url;
        EXPECT_EQ(answer.error().kind(), ErrorKind::builder);
        EXPECT_EQ(answer.error().text(), "builder error");
    }
    // A user agent containing a newline is refused when the client is built, before any request.
    auto refused = Client::build({.user_agent = "Selvra\n/0.1"});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(), "builder error");
}

// With max_redirects of 3, "/old" is followed to "/new", and head.url reports the final address. A
// Location with the file scheme is refused. "/loop" redirects to itself until the limit is spent.
// Both failures are send errors.
TEST(HttpClient, RedirectsAreFollowedOverHttpOnly) {
    LoopbackServer server([](const FixtureRequest& request) {
        FixtureReply reply = FixtureReply::text(302, "moved");
        if (request.target == "/old") reply.headers.push_back(Header{"Location", "/new"});
        else if (request.target == "/to-file") reply.headers.push_back(Header{"Location", "file:///etc/passwd"});
        else if (request.target == "/loop") reply.headers.push_back(Header{"Location", "/loop"});
        else reply = FixtureReply::text(200, "arrived");
        return reply;
    });
    auto runtime = make_runtime();
    Client client = test_client({.max_redirects = 3});
    auto moved = fetch(runtime, client, Request::get(server.base_url() + "/old"));
    ASSERT_TRUE(moved.has_value()) << moved.error().detail();
    EXPECT_EQ(moved->body, "arrived");
    EXPECT_EQ(moved->head.url, server.base_url() + "/new");

    auto to_file = fetch(runtime, client, Request::get(server.base_url() + "/to-file"));
    ASSERT_FALSE(to_file.has_value());
    EXPECT_EQ(to_file.error().kind(), ErrorKind::send);

    auto loop = fetch(runtime, client, Request::get(server.base_url() + "/loop"));
    ASSERT_FALSE(loop.has_value());
    EXPECT_EQ(loop.error().kind(), ErrorKind::send);
}

// Six requests, each delayed 200 ms, run side by side and finish well under 5 s. A seventh is
// delayed 10 s and is aborted once the others are done. Its join yields no value, and the client
// still serves a later request.
TEST(HttpClient, ExchangesRunSideBySideAndACancelledOneIsAbandoned) {
    LoopbackServer server([](const FixtureRequest& request) {
        FixtureReply reply = FixtureReply::text(200, request.target);
        if (request.target == "/stall") reply.head_delay = 10s;
        else reply.head_delay = 200ms;
        return reply;
    });
    auto runtime = make_runtime();
    Client client = test_client({.timeout = 20s});
    auto started = std::chrono::steady_clock::now();
    auto bodies = runtime.block_on([&]() -> rt::awaitable<std::vector<std::string>> {
        std::vector<rt::JoinHandle<std::expected<Response, Error>>> handles;
        for (int i = 0; i < 6; ++i) {
            Request request = Request::get(server.base_url() + "/" + std::to_string(i));
            handles.push_back(rt::spawn(client.send(std::move(request))));
        }
        auto stalled = rt::spawn(client.send(Request::get(server.base_url() + "/stall")));
        std::vector<std::string> out;
        for (auto& handle : handles) {
            auto joined = co_await handle.join();
            // A failed exchange contributes its error text, so a failure shows up in the final
            // vector comparison instead of stopping the coroutine.
            out.push_back(joined.value().has_value() ? joined.value()->body : joined.value().error().text());
        }
        // abort is called only after all six joins, so the stalled exchange is still waiting for
        // its head when it is cancelled.
        stalled.abort();
        auto aborted = co_await stalled.join();
        EXPECT_FALSE(aborted.has_value());
        co_return out;
    });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // Bodies come out in spawn order because the handles are joined in that order, whatever order
    // the server answered in.
    EXPECT_EQ(bodies, (std::vector<std::string>{"/0", "/1", "/2", "/3", "/4", "/5"}));
    // The client goes on serving after the abandoned exchange.
    auto after = fetch(runtime, client, Request::get(server.base_url() + "/after"));
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->body, "/after");
}

// Spaces become "+" (two spaces become "++"). Reserved characters are percent-encoded with
// uppercase hex. "*", "-", "." and "_" stay as they are, while "~" becomes %7E. Non-ASCII text is
// encoded one UTF-8 byte at a time. An empty list gives an empty string.
TEST(HttpClient, FormQueryEncodesAsFormsDo) {
    EXPECT_EQ(form_query({{"query", "Daft Punk  One More Time"}, {"fmt", "json"}, {"limit", "1"}}),
              "query=Daft+Punk++One+More+Time&fmt=json&limit=1");
    EXPECT_EQ(form_query({{"q", "a&b=c/d?e#f%g+h"}}), "q=a%26b%3Dc%2Fd%3Fe%23f%25g%2Bh");
    EXPECT_EQ(form_query({{"q", "*-._~"}}), "q=*-._%7E");
    EXPECT_EQ(form_query({{"q", "Café ñ"}}), "q=Caf%C3%A9+%C3%B1");
    EXPECT_EQ(form_query({}), "");
}

}  // namespace
}  // namespace selvras::http
