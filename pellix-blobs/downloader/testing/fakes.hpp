// Scripted stand-ins for the endpoint and the getter, so that the download
// actor can be driven step by step on a manual clock. Test code only.
//
// Both are used from the one thread that runs the actor (a current-thread
// runtime whose `block_on` the test sits in); they are not locked.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "pellix-blobs/downloader/provider_link.hpp"
#include "pellix-blobs/downloader/types.hpp"
#include "pellix-blobs/store/progress.hpp"
#include "platform/runtime/channel.hpp"
#include "platform/runtime/cancellation.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/oneshot.hpp"

namespace pellix::blobs::downloader::testing {

// A progress subscriber whose events the test takes from a channel of
// `capacity` (a full channel loses what does not fit).
struct Listener {
    explicit Listener(std::size_t capacity = 64) {
        auto [tx, rx] = selvras::rt::channel<FetchProgress>(capacity);
        subscriber.emplace(ProgressSubscriber::wrap(AsyncChannelProgressSender<FetchProgress>(std::move(tx))));
        receiver.emplace(std::move(rx));
    }
    std::vector<FetchProgress> take() {
        std::vector<FetchProgress> out;
        while (auto e = receiver->try_recv()) out.push_back(std::move(*e));
        return out;
    }
    std::optional<ProgressSubscriber> subscriber;
    std::optional<selvras::rt::Receiver<FetchProgress>> receiver;
};

// A node id made from a small number.
NodeId test_node(uint8_t n);
Hash test_hash(uint8_t n);

// A connection that only knows which node it reaches.
// It counts itself in `open` while it lives.
class FakeConnection final : public ProviderConnection {
public:
    FakeConnection(NodeId node, std::shared_ptr<std::multiset<NodeId>> open);
    ~FakeConnection() override;
    FetchConnection fetch_connection() const override;
    NodeId node;

private:
    std::shared_ptr<std::multiset<NodeId>> open_;
};

class ScriptedEndpoint final : public DialEndpoint {
public:
    enum class Answer : uint8_t { Connect, Fail, Hang, Throw };
    struct Call {
        NodeId node;
        std::chrono::steady_clock::time_point at;
    };

    ScriptedEndpoint(NodeId self, std::shared_ptr<selvras::rt::Clock> clock)
        : self_(self), clock_(std::move(clock)) {}

    NodeId node_id() const override { return self_; }
    selvras::rt::awaitable<std::expected<SharedConnection, pellix::Error>> connect(
        NodeId node) override;

    // How dials to `node` end (by default they connect at once). A hanging
    // dial waits until `release` and then connects.
    void script(const NodeId& node, Answer answer) { answers_[node] = answer; }
    void release() { gate_.cancel(); }
    // Every dial started, with the clock's time.
    const std::vector<Call>& calls() const { return calls_; }
    std::size_t calls_to(const NodeId& node) const;
    // Whether a connection to `node` is held by anyone.
    bool is_open(const NodeId& node) const { return open_->contains(node); }
    std::size_t open_count() const { return open_->size(); }

private:
    NodeId self_;
    std::shared_ptr<selvras::rt::Clock> clock_;
    std::map<NodeId, Answer> answers_;
    std::vector<Call> calls_;
    selvras::rt::CancellationToken gate_;
    std::shared_ptr<std::multiset<NodeId>> open_ = std::make_shared<std::multiset<NodeId>>();
};

class ScriptedGetter final : public FetchGetter {
public:
    enum class Local : uint8_t { Missing, Present, Fails, Throws };
    // One resumed fetch, waiting for the test to end it.
    struct Transfer {
        DownloadKind kind;
        NodeId node;
        SharedProgressSender progress;
        std::optional<selvras::rt::OneShotSender<std::optional<TransferOutcome>>> end;
        bool ended = false;
    };

    selvras::rt::awaitable<FetchStart> start(DownloadKind kind,
                                             SharedProgressSender progress) override;

    // What the first step finds for `kind` (by default: data missing).
    void script(const DownloadKind& kind, Local local,
                FetchError::Kind error = FetchError::Kind::LocalFailure) {
        local_[kind] = {local, error};
    }
    // Ends transfer `i` (in the order transfers started) with `outcome`, or
    // makes it throw when `outcome` is empty.
    void finish(std::size_t i, std::optional<TransferOutcome> outcome);
    // Transfers end at once with these statistics instead of waiting.
    std::optional<FetchStats> auto_finish;

    const std::vector<std::shared_ptr<Transfer>>& transfers() const { return transfers_; }
    std::size_t running() const;
    std::size_t running_on(const NodeId& node) const;
    std::size_t first_steps() const { return first_steps_; }

private:
    class Continuation;
    struct Script {
        Local local;
        FetchError::Kind error;
    };
    std::map<DownloadKind, Script> local_;
    std::vector<std::shared_ptr<Transfer>> transfers_;
    std::size_t first_steps_ = 0;
};

}  // namespace pellix::blobs::downloader::testing
