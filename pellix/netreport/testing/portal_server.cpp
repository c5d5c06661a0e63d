/*
 * Serves one HTTP connection at a time on its own thread until the destructor sets `stop_`: it
 * accepts, reads up to the end of the request headers, pulls out the challenge header, answers
 * with a fixed reply for its mode and closes the connection.
 */
#include "pellix/netreport/testing/portal_server.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "platform/panic.hpp"

namespace pellix::netreport::testing {

// The listening socket is bound and listening before the thread starts, so a client connecting
// right after construction is queued with a backlog of 16.
PortalServer::PortalServer(SocketAddr bind, Mode mode) : mode_(mode) {
    auto endpoint = bind.to_endpoint();
    fd_ = ::socket(endpoint.data()->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    SLV_ASSERT(::bind(fd_, endpoint.data(), socklen_t(endpoint.size())) == 0 && ::listen(fd_, 16) == 0,
               "portal server bind " + bind.to_string());
    thread_ = std::thread([this] { serve(); });
}

PortalServer::~PortalServer() {
    // The thread sees the flag within one 50 ms poll, or after the request it is serving, whose
    // reads wait up to 1 s each.
    stop_ = true;
    thread_.join();
    ::close(fd_);
}

void PortalServer::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        std::string request;
        char buffer[4096];
        // Reads stop at the blank line that ends the headers, on a 1 s silence, or when the peer
        // closes; what was read by then is answered anyway.
        while (request.find("\r\n\r\n") == std::string::npos) {
            pollfd q{c, POLLIN, 0};
            if (::poll(&q, 1, 1000) <= 0) break;
            const ssize_t n = ::recv(c, buffer, sizeof(buffer), 0);
            if (n <= 0) break;
            request.append(buffer, std::size_t(n));
        }
        std::string challenge;
        // Both spellings are searched, and a match on the lowercase one, checked second, replaces
        // the first.
        for (std::string_view name : {"X-Pellix-Challenge: ", "x-pellix-challenge: "}) {
            if (auto at = request.find(name); at != std::string::npos) {
                auto end = request.find("\r\n", at);
                challenge = request.substr(at + name.size(), end - at - name.size());
            }
        }
        // A relay echoes "response " plus the challenge (empty when none was sent); the portal
        // body "<p>login</p>\n" is exactly the 13 bytes its Content-Length states.
        const std::string reply =
            mode_ == Mode::relay
                ? "HTTP/1.1 204 No Content\r\nX-Pellix-Response: response " + challenge + "\r\nConnection: close\r\n\r\n"
                : "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 13\r\nConnection: close\r\n\r\n<p>login</p>\n";
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
        ::close(c);
    }
}

}  // namespace pellix::netreport::testing
