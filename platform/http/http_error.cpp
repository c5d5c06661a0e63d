/*
 * Builds the Error for each failure kind and renders its fixed application text. Error::status
 * chooses the reason phrase shown. The server's own phrase wins when, after filtering, it is
 * non-empty and differs from the standard one. Otherwise the standard phrase from the sorted table
 * is used, and failing that "<unknown status code>". too_large is a body error that also records
 * which Oversize case applied.
 */
#include "platform/http/http_error.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace selvras::http {

namespace {

// One entry of the reason table: a status code and its standard phrase.
struct Phrase {
    std::uint16_t code;
    std::string_view text;
};

// Must stay in ascending code order, because standard_reason binary-searches it.
constexpr Phrase phrases[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

// A reason phrase as a status line may carry it: printable ASCII and tabs.
// Anything else a server sends there is dropped rather than shown.
std::string printable(std::string_view text) {
    std::string out;
    for (char c : text) {
        auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x20 && byte < 0x7f) || byte == '\t') out.push_back(c);
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '\t')) out.pop_back();
    return out;
}

}  // namespace

std::optional<std::string_view> standard_reason(std::uint16_t code) {
    // lower_bound finds the first entry whose code is at least the given code. For 450 that lands
    // on 451, the codes differ, and nothing is returned.
    auto found = std::ranges::lower_bound(phrases, code, {}, &Phrase::code);
    if (found == std::ranges::end(phrases) || found->code != code) return std::nullopt;
    return found->text;
}

Error Error::builder(std::string detail) { return Error(ErrorKind::builder, {}, std::move(detail)); }

Error Error::send(std::string url, std::string detail, bool timed_out) {
    Error error(ErrorKind::send, std::move(url), std::move(detail));
    error.timed_out_ = timed_out;
    return error;
}

Error Error::status(std::string url, std::uint16_t code, std::string_view sent_reason) {
    Error error(ErrorKind::status, std::move(url), {});
    error.status_ = code;
    std::string sent = printable(sent_reason);
    auto standard = standard_reason(code);
    // Example: 503 "Slow Down" keeps the sent phrase. 503 with an empty phrase, or with "Service
    // Unavailable", shows the standard phrase. 599 with an empty phrase has neither.
    if (!sent.empty() && (!standard || sent != *standard)) {
        error.reason_ = std::move(sent);
    } else if (standard) {
        error.reason_ = std::string(*standard);
    } else {
        error.reason_ = "<unknown status code>";
    }
    return error;
}

Error Error::body(std::string detail, bool timed_out) {
    Error error(ErrorKind::body, {}, std::move(detail));
    error.timed_out_ = timed_out;
    return error;
}

// text() stays the generic body text. The limit and the Oversize case go to detail, for example
// "larger than 100000 bytes (as received)".
Error Error::too_large(Oversize how, std::uint64_t limit) {
    Error error(ErrorKind::body, {},
                fmt::format("the answer's body is larger than {} bytes ({})", limit,
                            how == Oversize::declared ? "as declared" : "as received"));
    error.oversize_ = how;
    return error;
}

Error Error::decode(std::string detail) { return Error(ErrorKind::decode, {}, std::move(detail)); }

// status_ is also set for no other kind, so every non-status error answers nothing here.
std::optional<std::uint16_t> Error::status_code() const {
    if (kind_ != ErrorKind::status) return std::nullopt;
    return status_;
}

std::string Error::text() const {
    switch (kind_) {
    case ErrorKind::builder:
        return "builder error";
    case ErrorKind::send:
        return fmt::format("error sending request for url ({})", url_);
    case ErrorKind::status:
        // Codes below 500 are called client errors, others server errors. {:03} pads the code to
        // three digits.
        return fmt::format("HTTP status {} error ({:03} {}) for url ({})", status_ < 500 ? "client" : "server",
                           status_, reason_, url_);
    case ErrorKind::body:
        return "request or response body error";
    case ErrorKind::decode:
        return "error decoding response body";
    }
    // Reached only if kind_ holds a value outside the named enumerators.
    return "builder error";
}

}  // namespace selvras::http
