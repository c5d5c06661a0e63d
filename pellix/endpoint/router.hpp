// The server side of the endpoint: protocols registered under their ALPNs;
// once spawned, the router installs the ALPN list, accepts every incoming
// attempt in a task of its own, reads the negotiated ALPN and hands the
// connection to the handler registered for it.
//
// A fault in one connection (an error, or an exception out of a handler) is
// logged and ends that connection's task only; the router keeps serving.
// The router ends when it is shut down or its endpoint is closed; it then
// closes the endpoint and shuts every handler down together, and aborts the
// connection tasks still running. Dropping the `Router` aborts its task
// without that sequence.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "pellix/endpoint/endpoint.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix {

// A served protocol. Shared by all connection tasks at once: every member
// may run concurrently.
class ProtocolHandler {
public:
    virtual ~ProtocolHandler() = default;
    virtual std::string debug_string() const = 0;
    // By default waits for the handshake and yields the connection.
    virtual selvras::rt::awaitable<std::expected<Connection, Error>> on_connecting(Connecting connecting);
    virtual selvras::rt::awaitable<std::expected<void, Error>> accept(Connection connection) = 0;
    // Called once when the router shuts down.
    virtual selvras::rt::awaitable<void> shutdown() = 0;
};

using ProtocolMap = std::map<std::string, std::shared_ptr<ProtocolHandler>>;

class Router;

class RouterBuilder {
public:
    explicit RouterBuilder(Endpoint endpoint) : endpoint_(std::move(endpoint)) {}
    // A second registration under the same ALPN replaces the first.
    RouterBuilder&& accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) &&;
    RouterBuilder& accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) &;
    // Installs the ALPN list (ascending bytes) and starts accepting.
    Router spawn() &&;

private:
    Endpoint endpoint_;
    ProtocolMap protocols_;
};

class Router {
public:
    static RouterBuilder builder(Endpoint endpoint) { return RouterBuilder(std::move(endpoint)); }

    Router(Router&&) noexcept = default;
    Router& operator=(Router&&) noexcept = default;
    ~Router();

    const Endpoint& endpoint() const { return endpoint_; }
    // Cancels the router and waits for its shutdown sequence to end.
    selvras::rt::awaitable<void> shutdown();
    bool is_finished() const;

private:
    friend class RouterBuilder;
    Router(Endpoint endpoint, selvras::rt::JoinHandle<void> task, selvras::rt::CancellationToken token)
        : endpoint_(std::move(endpoint)), task_(std::make_shared<selvras::rt::JoinHandle<void>>(std::move(task))),
          token_(std::move(token)) {}
    Endpoint endpoint_;
    std::shared_ptr<selvras::rt::JoinHandle<void>> task_;
    selvras::rt::CancellationToken token_;
};

}  // namespace pellix
