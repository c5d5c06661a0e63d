/*
 * Exercises the one-shot reply channel from end to end: answers crossing between tasks and plain
 * threads, every way a sender can vanish without answering, a value coming back when nobody
 * listens, the non-waiting receive and close, and races between answering, dropping and waiting.
 * Each recv_blocking runs on the test's own thread, which belongs to no runtime, so blocking is
 * allowed there.
 */
#include "platform/runtime/oneshot.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/test_util.hpp"
#include "platform/runtime/thread.hpp"

namespace rt = selvras::rt;
using namespace rt::testing;

namespace {

TEST(OneShot, AnswerArrivesAcrossThreads) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    // Task waits, a plain thread answers.
    auto [reply, answer] = rt::oneshot<std::string>();
    auto waiter = runtime.spawn([answer = std::move(answer)]() mutable
                                -> rt::awaitable<std::expected<std::string, rt::RecvError>> {
        co_return co_await answer.recv();
    });
    // The thread is joined before the task, so the answer is already stored when join_blocking
    // waits. A successful send returns an empty expected, which EXPECT_TRUE reads as true.
    std::thread([reply = std::move(reply)]() mutable { EXPECT_TRUE(reply.send("done")); }).join();
    EXPECT_EQ(waiter.join_blocking().value(), "done");

    // A plain thread waits, a task answers.
    auto [reply2, answer2] = rt::oneshot<int>();
    runtime.spawn([reply = std::move(reply2)]() mutable -> rt::awaitable<void> {
        // The yield gives the main thread a chance to park in recv_blocking before the answer
        // arrives, so the wake path is exercised as well as the already-answered one.
        co_await rt::yield_now();
        reply.send(5);
    });
    EXPECT_EQ(answer2.recv_blocking(), 5);
}

// However the owing side ends without answering, the waiting side gets
// RecvError::closed and never hangs.
TEST(OneShot, ALostAnswerIsAnErrorNeverAHang) {
    auto runtime = rt::Runtime::multi_thread({.worker_threads = 2});
    struct Case {
        const char* how;
        std::function<void(rt::OneShotSender<int>)> lose;
    };
    // Each case takes the sender by value and must make it disappear without sending. The loop
    // then blocks on the receiver, which returns only once the sender's destructor has marked the
    // state done.
    const Case cases[] = {
        {"dropped", [](rt::OneShotSender<int>) {}},
        {"task panicked",
         [&](rt::OneShotSender<int> s) {
             runtime.spawn([s = std::move(s)]() mutable -> rt::awaitable<void> {
                 // Moving the sender into a local ties it to the coroutine frame, so the unwinding
                 // from the panic destroys it.
                 auto owed = std::move(s);
                 co_await rt::yield_now();
                 selvras::panic("lost the thread");
             });
         }},
        {"task aborted",
         [&](rt::OneShotSender<int> s) {
             runtime
                 .spawn([s = std::move(s)]() mutable -> rt::awaitable<void> {
                     auto owed = std::move(s);
                     // The abort cancels this endless sleep, and the cancellation's unwinding
                     // destroys the sender.
                     co_await rt::sleep(forever);
                 })
                 .abort();
         }},
        {"blocking job panicked",
         [&](rt::OneShotSender<int> s) {
             runtime.spawn_blocking([s = std::move(s)]() mutable {
                 auto owed = std::move(s);
                 selvras::panic("no disk");
             });
         }},
        {"kit thread panicked",
         [](rt::OneShotSender<int> s) {
             auto t = rt::spawn_thread({.name = "owes"}, [s = std::move(s)]() mutable {
                 auto owed = std::move(s);
                 selvras::panic("no luck");
             });
             EXPECT_TRUE(t.has_value());
         }},
        {"runtime shut down",
         [](rt::OneShotSender<int> s) {
             // The second runtime is destroyed when this lambda returns; its shutdown aborts the
             // sleeping task, which drops the sender.
             auto other = rt::Runtime::multi_thread({.worker_threads = 1});
             other.spawn([s = std::move(s)]() mutable -> rt::awaitable<void> {
                 auto owed = std::move(s);
                 co_await rt::sleep(forever);
             });
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        auto [reply, answer] = rt::oneshot<int>();
        c.lose(std::move(reply));
        auto r = answer.recv_blocking();
        EXPECT_EQ(r, std::unexpected(rt::RecvError::closed));
        EXPECT_EQ(rt::to_string(r.error()), "the sender went away without answering");
    }
}

TEST(OneShot, AnsweringNobodyGivesTheValueBack) {
    auto runtime = rt::Runtime::current_thread();
    runtime.block_on([]() -> rt::awaitable<void> {
        auto [reply, answer] = rt::oneshot<std::unique_ptr<int>>();
        // The watcher borrows the sender by reference, and the sender stays in scope until
        // block_on's coroutine ends.
        auto watcher = rt::spawn([&reply]() -> rt::awaitable<void> { co_await reply.closed(); });
        co_await settle();
        EXPECT_FALSE(reply.is_closed());
        EXPECT_FALSE(watcher.is_finished());
        { auto gone = std::move(answer); }
        EXPECT_TRUE(reply.is_closed());
        EXPECT_TRUE((co_await watcher.join()).has_value());
        // With the receiver gone, send hands the unique_ptr back inside the unexpected instead of
        // storing it, so the pointee 8 can still be read.
        auto r = reply.send(std::make_unique<int>(8));
        EXPECT_FALSE(r.has_value());
        if (!r) {
            EXPECT_EQ(*r.error(), 8);
        }
    });
}

TEST(OneShot, TryRecvAndClose) {
    auto [reply, answer] = rt::oneshot<int>();
    EXPECT_EQ(answer.try_recv(), std::unexpected(rt::TryRecvError::empty));
    EXPECT_TRUE(reply.send(3));
    answer.close();  // an answer already sent stays readable
    EXPECT_EQ(answer.try_recv(), 3);
    // The only value was taken, so sender_done is still true but nothing is stored: the result is
    // closed, not empty.
    EXPECT_EQ(answer.try_recv(), std::unexpected(rt::TryRecvError::closed));

    auto [reply2, answer2] = rt::oneshot<int>();
    answer2.close();
    EXPECT_TRUE(reply2.is_closed());
    EXPECT_EQ(reply2.send(4), std::unexpected(4));

    auto [reply3, answer3] = rt::oneshot<int>();
    EXPECT_TRUE(reply3.send(1));
    // The first send cleared the sender's state pointer, so the second trips the assertion, which
    // surfaces as a Panic.
    EXPECT_THROW(reply3.send(2), selvras::Panic);  // one answer per sender
}

// Answer, drop and wait racing on different threads settle on one outcome.
TEST(OneShot, AnswerRacingTheWaiterAndTheDrop) {
    for (int round = 0; round < 300; ++round) {
        auto [reply, answer] = rt::oneshot<int>();
        // Even rounds answer; odd rounds end the lambda, which destroys the sender unanswered.
        // Every third round yields first to shift the interleaving: round 3 is odd and yields, so
        // the receiver must get closed.
        std::thread owner([reply = std::move(reply), round]() mutable {
            if (round % 3 == 0) {
                std::this_thread::yield();
            }
            if (round % 2 == 0) {
                reply.send(round);
            }
        });
        auto r = answer.recv_blocking();
        if (round % 2 == 0) {
            EXPECT_EQ(r, round);
        } else {
            EXPECT_EQ(r, std::unexpected(rt::RecvError::closed));
        }
        owner.join();
    }
    for (int round = 0; round < 300; ++round) {
        auto [reply, answer] = rt::oneshot<int>();
        std::thread receiver_owner(
            [answer = std::move(answer)]() mutable { auto gone = std::move(answer); });
        // The receiver may be dropped before or after the send, and both outcomes are accepted; a
        // value given back must be exactly the one sent.
        auto r = reply.send(round);
        if (!r) {
            EXPECT_EQ(r.error(), round);
        }
        receiver_owner.join();
    }
}

}  // namespace
