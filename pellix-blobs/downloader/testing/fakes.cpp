/*
 * Builds the scripted fakes. Node ids and hashes are made deterministically from a small number,
 * and a connection counts itself in a shared multiset while alive. Endpoint dials follow a
 * per-node script and are logged with the clock's time. The getter's continuation registers a
 * Transfer, then waits on a one-shot that finish feeds; running and running_on count transfers
 * whose coroutine has not ended.
 */
#include "pellix-blobs/downloader/testing/fakes.hpp"

#include <algorithm>
#include <array>
#include <stdexcept>

namespace pellix::blobs::downloader::testing {

NodeId test_node(uint8_t n) {
    std::array<uint8_t, 32> seed{};
    seed[0] = n;
    seed[1] = 0x5a;
    // The same n always yields the same node id.
    return SecretKey::from_bytes(seed).public_key();
}

Hash test_hash(uint8_t n) {
    Hash h;
    // Every byte equals n.
    h.bytes.fill(n);
    return h;
}

FakeConnection::FakeConnection(NodeId node, std::shared_ptr<std::multiset<NodeId>> open)
    : node(node), open_(std::move(open)) {
    open_->insert(node);
}

FakeConnection::~FakeConnection() {
    // find followed by erase removes one copy. erase(node) would remove every copy and drop other
    // live connections to the node from the count.
    open_->erase(open_->find(node));
}

FetchConnection FakeConnection::fetch_connection() const {
    return FetchConnection(
        []() -> selvras::rt::awaitable<std::expected<StreamPair, quic::ConnectionError>> {
            // Every stream open fails with a connection error.
            co_return std::unexpected(quic::ConnectionError{});
        });
}

selvras::rt::awaitable<std::expected<SharedConnection, pellix::Error>> ScriptedEndpoint::connect(
    NodeId node) {
    // The call is logged before the script is read, so failing, hanging and throwing dials also
    // count.
    calls_.push_back({node, clock_->now()});
    auto it = answers_.find(node);
    Answer answer = it == answers_.end() ? Answer::Connect : it->second;
    switch (answer) {
        case Answer::Connect:
            break;
        case Answer::Fail:
            co_return std::unexpected(pellix::Error("no route to node"));
        case Answer::Hang: {
            auto gate = gate_;
            // Waits until release cancels the gate, then falls through to connect.
            co_await gate.cancelled();
            break;
        }
        case Answer::Throw:
            throw std::runtime_error("scripted dial fault");
    }
    co_return std::make_shared<const FakeConnection>(node, open_);
}

std::size_t ScriptedEndpoint::calls_to(const NodeId& node) const {
    return static_cast<std::size_t>(std::ranges::count(calls_, node, &Call::node));
}

class ScriptedGetter::Continuation final : public FetchContinuation {
public:
    Continuation(ScriptedGetter& getter, DownloadKind kind, SharedProgressSender progress)
        : getter_(getter), kind_(kind), progress_(std::move(progress)) {}

    selvras::rt::awaitable<TransferOutcome> proceed(SharedConnection connection) override {
        // With auto_finish set, no Transfer is recorded, so running() never sees these.
        if (getter_.auto_finish)
            co_return *getter_.auto_finish;
        auto [tx, rx] = selvras::rt::oneshot<std::optional<TransferOutcome>>();
        auto transfer = std::make_shared<Transfer>(
            Transfer{kind_, dynamic_cast<const FakeConnection&>(*connection).node, progress_,
                     std::move(tx), false});
        getter_.transfers_.push_back(transfer);
        // The destructor runs on return, on throw and when a suspended frame is destroyed, so
        // ended becomes true however the transfer stops.
        struct Ended {
            Transfer& t;
            ~Ended() { t.ended = true; }
        } ended{*transfer};
        auto outcome = co_await rx.recv();
        // An empty result means the sender went away without sending.
        if (!outcome)
            throw std::runtime_error("transfer dropped by the test");
        if (!*outcome)
            throw std::runtime_error("scripted transfer fault");
        co_return std::move(**outcome);
    }

private:
    ScriptedGetter& getter_;
    DownloadKind kind_;
    SharedProgressSender progress_;
};

selvras::rt::awaitable<FetchStart> ScriptedGetter::start(DownloadKind kind,
                                                         SharedProgressSender progress) {
    ++first_steps_;
    auto it = local_.find(kind);
    // Fails can only come from a found entry, so it->second below is valid.
    Local local = it == local_.end() ? Local::Missing : it->second.local;
    switch (local) {
        case Local::Present:
            co_return Present{FetchStats{0, 0, {}}};
        case Local::Fails:
            co_return TransferFailureAction::from(
                FetchError(it->second.error, pellix::Error("scripted")));
        case Local::Throws:
            throw std::runtime_error("scripted first-step fault");
        case Local::Missing:
            break;
    }
    co_return NeedsConnection{std::make_unique<Continuation>(*this, kind, std::move(progress))};
}

void ScriptedGetter::finish(std::size_t i, std::optional<TransferOutcome> outcome) {
    auto& transfer = *transfers_.at(i);
    // end is reset after its one send, so finishing the same transfer again does nothing.
    if (transfer.end) {
        (void)transfer.end->send(std::move(outcome));
        transfer.end.reset();
    }
}

std::size_t ScriptedGetter::running() const {
    return static_cast<std::size_t>(
        std::ranges::count_if(transfers_, [](const auto& t) { return !t->ended; }));
}

std::size_t ScriptedGetter::running_on(const NodeId& node) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        transfers_, [&](const auto& t) { return !t->ended && t->node == node; }));
}

}  // namespace pellix::blobs::downloader::testing
