#include "pellix-blobs/downloader/store_getter.hpp"

#include <stdexcept>

#include "pellix-blobs/protocol/fetch.hpp"
#include "pellix-blobs/protocol/local_ranges.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::blobs::downloader {

namespace {

namespace rt = selvras::rt;

using Fetched = std::expected<TransferStats, FetchError>;

// How far the fetch got before the actor looks at it again: it asked for a
// connection (and waits for one), or it ended without asking.
struct AskedForConnection {};
using FirstStep = std::variant<AskedForConnection, Fetched>;

// The one-shot senders the fetch task reports through; the task owns them.
struct Reports {
    std::optional<rt::OneShotSender<FirstStep>> first;
    std::optional<rt::OneShotSender<Fetched>> last;

    void finish(Fetched fetched) {
        if (first) {
            (void)first->send(std::move(fetched));
        } else if (last) {
            (void)last->send(std::move(fetched));
        }
    }
};

rt::awaitable<void> fetch_task(Store store, HashAndFormat content, SharedProgressSender progress,
                               std::shared_ptr<Reports> reports,
                               rt::OneShotReceiver<SharedConnection> connection) {
    auto ask = [reports,
                rx = std::make_shared<rt::OneShotReceiver<SharedConnection>>(std::move(
                    connection))]() -> rt::awaitable<std::expected<FetchConnection, FetchError>> {
        // "Needs a connection" may be reported once only: the continuation
        // can be resumed once.
        if (!reports->first)
            throw std::logic_error("NeedsConn may only be yielded once");
        (void)reports->first->send(AskedForConnection{});
        reports->first.reset();
        auto given = co_await rx->recv();
        // The continuation went without a connection: its download was given
        // up (cancelled, or the actor ended). Not a fault of the fetch.
        if (!given)
            co_return std::unexpected(FetchError::local_failure("no connection given"));
        co_return (*given)->fetch_connection();
    };
    auto fetched = co_await fetch_into_store(
        std::move(store), content, FetchProgressSender::wrap(std::move(progress)), std::move(ask));
    reports->finish(std::move(fetched));
}

TransferOutcome classify(Fetched fetched) {
    if (!fetched)
        return std::unexpected(TransferFailureAction::from(std::move(fetched.error())));
    return *fetched;
}

class StoreContinuation final : public FetchContinuation {
public:
    StoreContinuation(rt::AbortOnDropHandle<void> task,
                      rt::OneShotSender<SharedConnection> connection,
                      rt::OneShotReceiver<Fetched> result)
        : task_(std::move(task)), connection_(std::move(connection)), result_(std::move(result)) {}

    rt::awaitable<TransferOutcome> proceed(SharedConnection connection) override {
        if (!connection_.send(std::move(connection)))
            throw std::logic_error("receiver is not dropped");
        auto fetched = co_await result_.recv();
        // The task ends without a result only by throwing.
        if (!fetched)
            throw std::runtime_error("fetch task ended without a result");
        co_return classify(std::move(*fetched));
    }

private:
    rt::AbortOnDropHandle<void> task_;
    rt::OneShotSender<SharedConnection> connection_;
    rt::OneShotReceiver<Fetched> result_;
};

// A raw blob of which the store holds nothing: there is no local state to
// keep, so the fetch starts only once a connection is given. A download
// waiting in the queue then holds this instead of a suspended fetch, whose
// coroutine frames and task take several KiB.
class FetchOnConnection final : public FetchContinuation {
public:
    FetchOnConnection(Store store, HashAndFormat content, SharedProgressSender progress)
        : store_(std::move(store)), content_(content), progress_(std::move(progress)) {}

    rt::awaitable<TransferOutcome> proceed(SharedConnection connection) override {
        auto given = [connection = std::move(connection)]()
            -> rt::awaitable<std::expected<FetchConnection, FetchError>> {
            co_return connection->fetch_connection();
        };
        auto fetched = co_await fetch_into_store(
            store_, content_, FetchProgressSender::wrap(progress_), std::move(given));
        co_return classify(std::move(fetched));
    }

private:
    Store store_;
    HashAndFormat content_;
    SharedProgressSender progress_;
};

}  // namespace

rt::awaitable<FetchStart> StoreGetter::start(DownloadKind kind, SharedProgressSender progress) {
    if (kind.content.format == BlobFormat::Raw) {
        std::vector<lattin::Hash> hashes(1, kind.hash());
        auto infos = co_await local_blob_infos(store_, std::move(hashes));
        if (infos && infos->front().kind == LocalBlobInfo::Kind::Missing) {
            co_return NeedsConnection{
                std::make_unique<FetchOnConnection>(store_, kind.content, std::move(progress))};
        }
    }
    auto [first_tx, first_rx] = rt::oneshot<FirstStep>();
    auto [last_tx, last_rx] = rt::oneshot<Fetched>();
    auto [conn_tx, conn_rx] = rt::oneshot<SharedConnection>();
    auto reports = std::make_shared<Reports>();
    reports->first.emplace(std::move(first_tx));
    reports->last.emplace(std::move(last_tx));
    rt::AbortOnDropHandle<void> task(rt::spawn(
        fetch_task(store_, kind.content, std::move(progress), reports, std::move(conn_rx))));
    auto first = co_await first_rx.recv();
    if (!first)
        throw std::runtime_error("fetch task ended without a result");
    if (auto* ended = std::get_if<Fetched>(&*first)) {
        if (!*ended)
            co_return TransferFailureAction::from(std::move(ended->error()));
        co_return Present{**ended};
    }
    co_return NeedsConnection{std::make_unique<StoreContinuation>(
        std::move(task), std::move(conn_tx), std::move(last_rx))};
}

}  // namespace pellix::blobs::downloader
