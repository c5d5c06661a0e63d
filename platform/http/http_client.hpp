// The native core's HTTP client: outgoing HTTP and HTTPS requests on libcurl,
// awaited from tasks of the runtime kit.
//
//   auto client = http::Client::build({.user_agent = "Selvra/0.1", .timeout = 20s});
//   if (!client) return client.error().text();
//   auto answer = co_await client->send(http::Request::get(url));
//   if (!answer) return answer.error().text();        // see http_error.hpp
//   use(answer->head.status, answer->body);
//
// What it does for every request: TLS with the system's certificate roots
// (or the roots a test gives), server names and certificates verified; up to
// `max_redirects` redirects followed over http and https only; proxies from
// the environment (http_proxy, https_proxy, no_proxy), as desktop programs
// do; one total time-out from the start of the request to the end of the
// body; no compression asked for. An answer whose status is 400 to 599 ends
// the exchange with a status error as soon as its head arrives, without
// reading its body. A body is bounded by the request's `max_body_bytes`: an
// answer that declares more is refused before its body is read, and one
// that sends more is cut off one byte past the limit.
//
// Threads: each client owns one thread of its own that drives all of its
// exchanges (libcurl's multi interface), so awaiting a request never blocks
// a runtime thread and the client's connections are reused between its
// requests. Copies share that thread; it ends once the last copy and the last
// exchange are gone. Any task or thread may send through any copy, and
// several exchanges run at once. Cancelling the awaiting task abandons its
// exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/http/http_error.hpp"
#include "platform/runtime/awaitable.hpp"

namespace selvras::http {

using namespace std::chrono_literals;

// The body limit of a request that does not set its own.
inline constexpr std::uint64_t default_max_body_bytes = 32ull << 20;

struct PinnedHost {
    std::string host;                    // as the URL writes it (a final "." included)
    std::uint16_t port = 0;              // the URL's port (80 or 443 when it has none)
    std::vector<std::string> addresses;  // IPv4 or IPv6 literals, tried in order
};

struct ClientOptions {
    // The User-Agent header of every request; empty sends none.
    std::string user_agent;
    // The whole exchange: connecting, sending, the answer's head and body.
    std::chrono::milliseconds timeout = 30s;
    // PEM certificates trusted as roots instead of the system's; empty: the
    // system's roots. Tests give their own certificate authority here.
    std::string trusted_roots_pem;
    // 0: no redirect is followed; a redirect is then the answer itself.
    std::uint32_t max_redirects = 10;
    // Host names pinned to given addresses: the client connects to exactly
    // these for that name and port and never resolves the name itself.
    std::vector<PinnedHost> pinned_hosts;
};

enum class Method { get, post, put };

struct Header {
    std::string name;
    std::string value;
    bool operator==(const Header&) const = default;
};

struct Request {
    Method method = Method::get;
    std::string url;
    // Sent as given, after the user agent. A value with a control character
    // (other than tab) makes the request fail with a builder error.
    std::vector<Header> headers;
    std::string body;  // sent with POST and PUT
    std::uint64_t max_body_bytes = default_max_body_bytes;
    // An answer with status 400 to 599 is read whole and returned like any
    // other, instead of failing with a status error (for callers that want
    // the server's explanation).
    bool error_status_is_answer = false;
    // A body beyond max_body_bytes is cut there and the exchange ends as a
    // success with what came (a declared length above it is not refused):
    // for callers that read only the start of an answer.
    bool cut_body_at_limit = false;

    static Request get(std::string url);
    // A POST whose body is `json`, with the content type "application/json".
    static Request post_json(std::string url, std::string json);
    // A PUT of `body` as it is, with no content type of its own.
    static Request put(std::string url, std::string body);
    Request&& with_header(std::string name, std::string value) &&;
    Request&& with_max_body_bytes(std::uint64_t limit) &&;
    Request&& with_body_cut_at(std::uint64_t limit) &&;
};

struct ResponseHead {
    std::uint16_t status = 0;
    // The reason phrase the server sent (may be empty).
    std::string reason;
    // The final answer's header fields, in the order received.
    std::vector<Header> headers;
    std::optional<std::uint64_t> content_length;
    // Where the answer came from, after redirects.
    std::string url;
    // The IP address of the connection that carried the answer, as text;
    // empty when the transport could not tell it.
    std::string remote_ip;

    // The first field of that name (ASCII case ignored).
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    ResponseHead head;
    std::string body;
};

// Receives an answer as it arrives, on the client's own thread: the final
// head once (before any of the body, only for an answer that is not refused),
// then the body piece by piece, in order. What the callbacks capture must
// stay valid until they are destroyed with the exchange, which can be after
// an abandoned send has returned: share it (std::shared_ptr) rather than
// pointing into the awaiting task.
struct BodySink {
    std::move_only_function<void(const ResponseHead&)> on_head;  // may be empty
    std::move_only_function<void(std::string_view piece)> on_data;
};

namespace detail {
class Engine;
}

class Client {
public:
    // Fails with a builder error when libcurl cannot be set up or the
    // client's thread cannot be started.
    static std::expected<Client, Error> build(ClientOptions options);

    // Sends the request and reads the whole body (within its limit).
    rt::awaitable<std::expected<Response, Error>> send(Request request) const;

    // Sends the request and hands the body to `sink` as it arrives; answers
    // the head once the body has ended. The sink sees only bytes within the
    // request's limit, and nothing of an answer refused by its status or its
    // declared length.
    rt::awaitable<std::expected<ResponseHead, Error>> send_streaming(Request request, BodySink sink) const;

    const ClientOptions& options() const;

private:
    explicit Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
    std::shared_ptr<detail::Engine> engine_;
};

// A query string in the application/x-www-form-urlencoded form: each pair
// as name=value joined by "&", with ASCII letters, digits and "*-._" kept,
// space written as "+" and every other byte as %XX.
std::string form_query(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

}  // namespace selvras::http
