// How an HTTP exchange failed, and the short texts the application shows for
// it. The texts are part of what the application answers (a command's error,
// the presence service's last error), so they are fixed here:
//
// | kind    | text                                                        |
// |---------|-------------------------------------------------------------|
// | builder | "builder error"                                             |
// | send    | "error sending request for url (URL)"                       |
// | status  | "HTTP status client error (404 Not Found) for url (URL)"    |
// |         | "HTTP status server error (503 Service Unavailable) for url (URL)" |
// | body    | "request or response body error"                            |
// | decode  | "error decoding response body"                              |
//
// builder: the request could not be made (a bad URL or header value) or the
// client could not be set up. send: no answer head arrived (connection, TLS,
// the time-out before the head, too many redirects). status: the answer's
// status is 400 to 599. body: the body broke off, the time-out passed while
// it was read, or it was larger than the request allows. decode: the caller
// could not make sense of a body it received whole.
//
// Plain value; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace selvras::http {

enum class ErrorKind { builder, send, status, body, decode };

// Why a body was refused for its size.
enum class Oversize {
    none,
    declared,  // the answer announced more than the limit (nothing was read)
    received,  // it sent more than the limit (reading stopped one byte past it)
};

class Error {
public:
    static Error builder(std::string detail);
    static Error send(std::string url, std::string detail, bool timed_out = false);
    // `sent_reason` is the reason phrase the server sent (may be empty).
    static Error status(std::string url, std::uint16_t code, std::string_view sent_reason);
    static Error body(std::string detail, bool timed_out = false);
    static Error too_large(Oversize how, std::uint64_t limit);
    static Error decode(std::string detail = {});

    ErrorKind kind() const { return kind_; }
    // The application's text for this failure (see the table above).
    std::string text() const;
    // What the transport itself said (libcurl's description, the decoder's
    // reason), for diagnostics and tests; never shown to the member.
    const std::string& detail() const { return detail_; }
    bool timed_out() const { return timed_out_; }
    Oversize oversize() const { return oversize_; }
    // The status of a status failure.
    std::optional<std::uint16_t> status_code() const;

private:
    Error(ErrorKind kind, std::string url, std::string detail) : kind_(kind), url_(std::move(url)), detail_(std::move(detail)) {}

    ErrorKind kind_;
    std::string url_;
    std::string detail_;
    std::uint16_t status_ = 0;
    std::string reason_;
    bool timed_out_ = false;
    Oversize oversize_ = Oversize::none;
};

// The standard reason phrase of a status code (RFC 9110 and the IANA
// registry), or nothing for a code without one.
std::optional<std::string_view> standard_reason(std::uint16_t code);

}  // namespace selvras::http
