/*
 * Runs the server's accept loop. Each incoming attempt is drained from the endpoint and served in
 * its own task, which reads the negotiated ALPN, finds the handler in a shared, immutable
 * ProtocolMap and calls its on_connecting, then accept. RouterBuilder collects handlers, and spawn
 * installs their ALPNs and starts the loop; the Router keeps the loop's join handle and a
 * cancellation token. Cancellation, or an endpoint that has stopped accepting, ends the loop. The
 * loop then closes the endpoint while shutting every handler down, and finally shuts down the
 * remaining connection tasks.
 */
#include "pellix/endpoint/router.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/system/system_error.hpp>

#include "pellix/base/log.hpp"
#include "platform/runtime/task_group.hpp"

namespace pellix {

namespace rt = selvras::rt;
using log::Level;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTarget = "pellix::router";

// The steps run in order: accept, await the ALPN, find its handler, let the handler complete the
// handshake, then serve. Each failure is logged at warn and ends only this connection.
rt::awaitable<void> dispatch(Incoming incoming, std::shared_ptr<const ProtocolMap> protocols) {
    auto connecting = std::move(incoming).accept();
    auto alpn = co_await connecting.alpn();
    if (!alpn) {
        log::event(Level::warn, kTarget, "Ignoring connection: invalid handshake: {:#}", alpn.error());
        co_return;
    }
    auto handler = protocols->find(*alpn);
    if (handler == protocols->end()) {
        log::event(Level::warn, kTarget, "Ignoring connection: unsupported ALPN protocol");
        co_return;
    }
    auto conn = co_await handler->second->on_connecting(std::move(connecting));
    if (!conn) {
        log::event(Level::warn, kTarget, "Handling incoming connecting ended with error: {:#}", conn.error());
        co_return;
    }
    auto served = co_await handler->second->accept(std::move(*conn));
    if (!served) {
        log::event(Level::warn, kTarget, "Handling incoming connection ended with error: {:#}", served.error());
    }
}

// One connection: a fault here is caught and logged, so it never reaches
// the accept loop.
rt::awaitable<void> connection_task(Incoming incoming, std::shared_ptr<const ProtocolMap> protocols,
                                    rt::CancellationToken token) {
    try {
        // An empty outcome means the child token fired before dispatch finished, and it is logged
        // as a cancellation rather than as a fault.
        auto outcome = co_await token.run_until_cancelled(dispatch(std::move(incoming), std::move(protocols)));
        log::event(Level::trace, kTarget, "{}", outcome ? "Task finished" : "Task cancelled");
    } catch (const boost::system::system_error& e) {
        // Any other system_error, like any std::exception, is logged and swallowed, so the
        // TaskGroup never sees it.
        if (e.code() == boost::asio::error::operation_aborted) {
            throw;  // the task itself is being cancelled
        }
        log::event(Level::error, kTarget, "Task panicked: {}", e.what());
    } catch (const std::exception& e) {
        log::event(Level::error, kTarget, "Task panicked: {}", e.what());
    }
}

// Each handler's shutdown runs as its own task so a slow one does not hold up the others;
// join_next is polled until it reports no task left.
rt::awaitable<void> shutdown_protocols(std::shared_ptr<const ProtocolMap> protocols) {
    rt::TaskGroup<void> group;
    for (const auto& [alpn, handler] : *protocols) {
        group.spawn([handler]() -> rt::awaitable<void> { co_await handler->shutdown(); });
    }
    for (;;) {
        auto next = co_await group.join_next();
        if (!next) {
            break;
        }
    }
}

rt::awaitable<void> accept_loop(Endpoint endpoint, std::shared_ptr<const ProtocolMap> protocols,
                                rt::CancellationToken token) {
    auto guard = token.drop_guard();
    rt::TaskGroup<void> tasks;
    for (;;) {
        if (token.is_cancelled()) {
            break;
        }
        if (!tasks.empty()) {
            // Reap ended tasks first; their results carry nothing further.
            auto event = co_await (token.cancelled() || tasks.join_next() || endpoint.wait_incoming());
            // Index 0 is cancellation. Index 1 means a connection task ended, so the loop waits
            // again. Otherwise an attempt is queued and control falls through to the drain below.
            if (event.index() == 0) {
                break;
            }
            if (event.index() == 1) {
                continue;
            }
        } else {
            // With no tasks there is nothing to reap, so only cancellation and new attempts are
            // awaited.
            auto event = co_await (token.cancelled() || endpoint.wait_incoming());
            if (event.index() == 0) {
                break;
            }
        }
        // Take every queued attempt: one per wake-up falls behind a burst of
        // handshakes, and a full queue turns new peers away.
        bool took = false;
        while (auto incoming = endpoint.try_accept()) {
            // Each connection gets a child of the router's token, so cancelling the router reaches
            // the connections that are still running.
            tasks.spawn(connection_task(std::move(*incoming), protocols, token.child_token()));
            took = true;
        }
        if (!took && !endpoint.magic_sock().endpoint().is_accepting()) {
            break;  // the endpoint was closed
        }
    }
    // Closing the endpoint and shutting the handlers down run together, and both are awaited
    // before the connection tasks are shut down.
    co_await (endpoint.close() && shutdown_protocols(protocols));
    log::event(Level::info, kTarget, "Shutting down remaining tasks");
    co_await tasks.shutdown();
}

}  // namespace

// The default completes the handshake and turns a failure into an Error carrying only the
// failure's text.
rt::awaitable<std::expected<Connection, Error>> ProtocolHandler::on_connecting(Connecting connecting) {
    auto conn = co_await connecting.complete();
    if (!conn) {
        co_return std::unexpected(Error(conn.error().to_string()));
    }
    co_return std::move(*conn);
}

RouterBuilder& RouterBuilder::accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) & {
    protocols_.insert_or_assign(std::move(alpn), std::move(handler));
    return *this;
}

RouterBuilder&& RouterBuilder::accept(std::string alpn, std::shared_ptr<ProtocolHandler> handler) && {
    // Inside this overload *this is an lvalue, so the call goes to the & overload; the result is
    // moved back out so chaining on a temporary builder continues.
    return std::move(accept(std::move(alpn), std::move(handler)));
}

Router RouterBuilder::spawn() && {
    // ProtocolMap is a std::map, so the ALPNs come out in ascending byte order, one per registered
    // handler.
    std::vector<std::string> alpns;
    for (const auto& [alpn, handler] : protocols_) {
        alpns.push_back(alpn);
    }
    endpoint_.set_alpns(std::move(alpns));
    auto protocols = std::make_shared<const ProtocolMap>(std::move(protocols_));
    rt::CancellationToken token;
    // The loop receives copies of the endpoint and the token. Router::shutdown cancels through its
    // own token_, so the two copies must share one cancellation state.
    auto task = rt::spawn(accept_loop(endpoint_, std::move(protocols), token));
    return Router(std::move(endpoint_), std::move(task), std::move(token));
}

Router::~Router() {
    // task_ is null in a moved-from Router. A count above 1 means a pending shutdown() still holds
    // the handle, and the task is then left to finish its sequence.
    if (task_ && task_.use_count() == 1) {
        task_->abort();
    }
}

rt::awaitable<void> Router::shutdown() {
    // The local copy keeps the join handle alive across the await even if the Router is destroyed
    // meanwhile, and it also keeps the destructor from aborting the task.
    auto task = task_;
    token_.cancel();
    if (task->valid() && !task->is_finished()) {
        co_await task->join();
    }
}

bool Router::is_finished() const { return task_->is_finished(); }

}  // namespace pellix
