// The in-process transport: patterns, refusals, cancellation, and the
// client's progress wrappers.
#include "pellix-blobs/service/test_support.hpp"

namespace pellix::blobs {
namespace {

using testing::collect;
using testing::LogCapture;
using testing::pattern;
using namespace std::chrono_literals;
using testing::ServiceTest;
namespace rt = selvras::rt;

// Must equal kRpcTarget, the target used by the service's diagnostics.
constexpr std::string_view kRpc = "pellix_blobs::rpc";

class DispatchTest : public ServiceTest {
protected:
    // Waits until `done` holds, giving the service's tasks time to run.
    template <class F>
    bool eventually(F done) {
        // Up to 500 checks, 10 ms apart (about five seconds), then one last check whose result is
        // returned.
        for (int i = 0; i < 500; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return done();
    }
};

// Covers two cases: a call dropped before any message logs EarlyClose, and each update kind sent
// as a first message gets no answer and logs UnexpectedStartMessage.
TEST_F(DispatchTest, CallsWithoutAFirstMessageOrWithAnUpdateEndWithoutAnswer) {
    LogCapture log;
    {
        auto end = run(client->open_call());
        ASSERT_TRUE(end.has_value());
    }  // the caller goes away without a word
    ASSERT_TRUE(eventually([&] { return !log.matching(kRpc, "Error reading first message").empty(); }));
    EXPECT_EQ(log.matching(kRpc, "Error reading first message"),
              std::vector<std::string>{"Error reading first message: EarlyClose"});

    // One entry per update kind, so three UnexpectedStartMessage lines are expected below.
    const std::vector<RpcRequest> updates = {BlobRequest{AddStreamUpdate{}}, BlobRequest{BatchUpdate::ping()},
                                             BlobRequest{BatchAddStreamUpdate{}}};
    for (const auto& update : updates) {
        auto end = run(client->open(update));
        ASSERT_TRUE(end.has_value());
        auto answer = run(end->responses.recv());
        EXPECT_FALSE(answer.has_value());  // the call ends with no answer
    }
    EXPECT_EQ(log.matching(kRpc, "Error handling RPC request"),
              std::vector<std::string>(3, "Error handling RPC request: UnexpectedStartMessage"));
}

// Both requests are queued together. Whether the second is seen before the work starts or while it
// waits, the call ends with no answer and exactly one error is logged.
TEST_F(DispatchTest, AMessageDuringASingleReplyCallEndsIt) {
    LogCapture log;
    // A partial blob: the handler waits for the store actor.
    const Hash h = partial(testing::verified_blob(pattern(40000, 1)), {0});
    auto end = run(client->open_call());
    ASSERT_TRUE(end.has_value());
    ASSERT_TRUE(end->requests.try_send(BlobRequest{BlobStatusRequest{h}}));
    ASSERT_TRUE(end->requests.try_send(BlobRequest{BlobStatusRequest{h}}));
    EXPECT_FALSE(run(end->responses.recv()).has_value());
    ASSERT_TRUE(eventually([&] { return log.matching(kRpc, "Error handling RPC request").size() == 1; }));
    EXPECT_EQ(log.matching(kRpc, "Error handling RPC request")[0],
              "Error handling RPC request: UnexpectedStartMessage");

    // A failure of the handler is an answer, and the call itself succeeds.
    auto renamed = run(client->tags_rename({Tag::from("missing"), Tag::from("b")}));
    ASSERT_FALSE(renamed.has_value());
    // The handler's failure arrives as an answer carrying its message and no cause, and no new
    // dispatch error is logged.
    EXPECT_EQ(renamed.error().message(), "tag not found");
    EXPECT_EQ(renamed.error().cause(), nullptr);
    EXPECT_EQ(log.matching(kRpc, "Error handling RPC request").size(), 1u);
}

TEST_F(DispatchTest, AnUpdateOfAnotherKindEndsTheCallAndItsJob) {
    LogCapture log;
    // An AddStreamRequest makes a two-way call, so later messages are read by the handler's
    // UpdateStream.
    auto end = run(client->open(BlobRequest{AddStreamRequest{SetTagOption::named_(Tag::from("x"))}}));
    ASSERT_TRUE(end.has_value());
    ASSERT_TRUE(end->requests.try_send(BlobRequest{AddStreamUpdate{StreamUpdate::chunk_of(SharedBytes(pattern(5000, 1)))}}));
    // A BatchUpdate where AddStreamUpdate is expected; the stream refuses it, and that refusal
    // ends the call.
    ASSERT_TRUE(end->requests.try_send(BlobRequest{BatchUpdate::ping()}));
    auto answers = run(collect(ResponseStream<AddProgress>(std::move(*end))));
    EXPECT_TRUE(answers.empty());
    ASSERT_TRUE(eventually([&] { return log.matching(kRpc, "Error handling RPC request").size() == 1; }));
    EXPECT_EQ(log.matching(kRpc, "Error handling RPC request")[0],
              "Error handling RPC request: UnexpectedStartMessage");
    // The job behind the call ended too: nothing was tagged, no temporary
    // file is left, nothing is held.
    ASSERT_TRUE(eventually([&] {
        return std::filesystem::is_empty(dir.path() / "store" / "temp") && store->temp_counters()->len() == 0;
    }));
    EXPECT_TRUE(tag_names().empty());
}

TEST_F(DispatchTest, ConcurrentCallsAndAPanickingHandler) {
    // A service whose pool has gone: its streaming handlers panic when they
    // start their jobs; single replies go on.
    std::optional<LocalPool> gone(LocalPoolConfig{1, "gone", WorkerPanicPolicy::KeepRunning});
    // The second service keeps the pool's handle after the pool itself is destroyed.
    auto other = run(build(*store, gone->handle()));
    gone.reset();
    LogCapture log;
    auto other_client = other.client();
    // add_path is server-streaming, so its handler panics; the panic is caught by the task group
    // and logged by serve_calls.
    auto add = run(other_client.add_path({dir.path() / "x", false, {}, {}}));
    ASSERT_TRUE(add.has_value());
    auto answers = run(std::move(*add).finish());
    EXPECT_FALSE(answers.has_value());
    ASSERT_TRUE(eventually([&] { return !log.matching(kRpc, "Panic handling RPC request").empty(); }));
    EXPECT_TRUE(log.matching(kRpc, "Panic handling RPC request")[0].find("pool is shut down") != std::string::npos);

    // Two calls at once, one of them waiting for a reader: the other is
    // answered.
    const Hash h = import(pattern(10, 1));
    // The validate call stays open while blob_status runs in a task of its own, so it is not
    // blocked.
    auto waiting = run(client->validate({}));
    ASSERT_TRUE(waiting.has_value());
    auto status = run(client->blob_status(h));
    ASSERT_TRUE(status.has_value()) << status.error().message();
    EXPECT_EQ(status->kind, BlobStatus::Kind::Complete);
}

TEST(ProgressWrappers, FinishReadsToTheOutcome) {
    const Hash h{};
    using A = AddProgress;
    // Each case preloads answers into a call whose serving end is then dropped, and states what
    // finish makes of them. "two files" adds the Found sizes, 10 + 5 = 15, and "another kind"
    // fails as UnexpectedResponse.
    const struct {
        std::string name;
        std::vector<RpcResponse> answers;
        std::string outcome;
    } cases[] = {
        {"ends after Found", {A(add_progress::Found{0, "f", 10})}, "error: Response stream ended prematurely"},
        {"Abort after Found", {A(add_progress::Found{0, "f", 10}), A(add_progress::Abort{RpcError("no room")})},
         "error: no room"},
        {"one file", {A(add_progress::Found{0, "f", 10}), A(add_progress::Done{0, h}),
                      A(add_progress::AllDone{h, BlobFormat::Raw, Tag::from("t")})},
         "size 10"},
        {"two files",
         {A(add_progress::Found{0, "a", 10}), A(add_progress::Found{1, "b", 5}),
          A(add_progress::AllDone{h, BlobFormat::HashSeq, Tag::from("t")})},
         "size 15"},
        {"another kind", {RpcResponse(VoidReply())}, "error: UnexpectedResponse"},
    };
    auto runtime = rt::Runtime::current_thread();
    for (const auto& c : cases) {
        auto [call, caller] = new_call();
        for (const auto& a : c.answers) ASSERT_TRUE(call.responses.try_send(a));
        { auto done = std::move(call); }
        client::AddProgress progress{ResponseStream<AddProgress>(std::move(caller))};
        auto r = runtime.block_on(std::move(progress).finish());
        EXPECT_EQ(r ? "size " + std::to_string(r->size) : "error: " + r.error().message(), c.outcome) << c.name;
    }
    // An export counts the sizes it found, verified or not.
    auto [call, caller] = new_call();
    // The Found size 7 is marked unverified yet still counted, so finish returns 7.
    ASSERT_TRUE(call.responses.try_send(ExportProgress(export_progress::Found{0, h, {7, false}, "/x"})));
    ASSERT_TRUE(call.responses.try_send(ExportProgress(export_progress::AllDone{})));
    { auto done = std::move(call); }
    auto total = runtime.block_on(client::ExportProgress(ResponseStream<ExportProgress>(std::move(caller))).finish());
    EXPECT_EQ(total, 7u);
}

}  // namespace
}  // namespace pellix::blobs
