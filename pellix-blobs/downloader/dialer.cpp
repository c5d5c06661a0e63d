/*
 * Runs each dial as a spawned task that races the node's connect against its cancellation token
 * and pushes one DialResult into the completion queue it shares with the Dialer. The Dialer keeps
 * that node's token and abort-on-drop task handle until poll_next takes the node's result, which
 * is how it holds dials to one per node.
 */
#include "pellix-blobs/downloader/dialer.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <string>

#include "pellix-blobs/downloader/task_fault.hpp"

namespace pellix::blobs::downloader {

namespace {

using namespace boost::asio::experimental::awaitable_operators;

selvras::rt::awaitable<std::expected<SharedConnection, pellix::Error>> connect_or_cancelled(
    std::shared_ptr<DialEndpoint> endpoint, NodeId node, selvras::rt::CancellationToken token) {
    // The || operator yields a variant and cancels the other side: index 0 means the token fired
    // first, and index 1 holds connect's own expected.
    auto raced = co_await (token.cancelled() || catch_fault(endpoint->connect(node)));
    if (raced.index() == 0)
        co_return std::unexpected(pellix::Error("Cancelled"));
    auto& connected = std::get<1>(raced);
    if (!connected)
        co_return std::unexpected(pellix::Error("dialer error: " + connected.error()));
    co_return std::move(*connected);
}

selvras::rt::awaitable<void> dial_task(std::shared_ptr<DialEndpoint> endpoint, NodeId node,
                                       selvras::rt::CancellationToken token,
                                       std::shared_ptr<Completions<DialResult>> done) {
    auto outcome = co_await connect_or_cancelled(std::move(endpoint), node, std::move(token));
    done->push(DialResult{node, std::move(outcome)});
}

}  // namespace

Dialer::Dialer(std::shared_ptr<DialEndpoint> endpoint, selvras::rt::Waker wake)
    : endpoint_(std::move(endpoint)),
      done_(std::make_shared<Completions<DialResult>>(std::move(wake))) {}

void Dialer::queue_dial(const NodeId& node) {
    if (pending_.contains(node))
        return;
    selvras::rt::CancellationToken token;
    // Spawned on the calling task's runtime, so queue_dial has to be called from inside a task.
    auto task = selvras::rt::Handle::current().spawn(dial_task(endpoint_, node, token, done_));
    pending_.emplace(
        node, Pending{std::move(token), selvras::rt::AbortOnDropHandle<void>(std::move(task))});
}

std::optional<DialResult> Dialer::poll_next() {
    auto result = done_->pop();
    if (result)
        pending_.erase(result->node);
    return result;
}

}  // namespace pellix::blobs::downloader
