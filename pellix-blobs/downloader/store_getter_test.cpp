// The getter over a real store in memory: the first step's answer by what
// the store holds, and continuations dropped before their connection came.
#include "pellix-blobs/downloader/store_getter.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pellix-blobs/downloader/testing/fakes.hpp"
#include "pellix-blobs/downloader/testing/loopback.hpp"
#include "pellix-blobs/store/testing/blobs.hpp"
#include "platform/runtime/runtime.hpp"

namespace pellix::blobs::downloader {
namespace {

namespace rt = selvras::rt;

// A continuation dropped unresumed is a download given up while queued
// (cancelled, or the actor ended): its fetch ends quietly, never as a
// panicking task.
TEST(StoreGetter, FirstStepByWhatTheStoreHoldsAndDroppedContinuationsEndQuietly) {
    rt::Runtime runtime = rt::Runtime::current_thread();
    Store store = testing::open_memory_store("/getter", runtime.handle());
    auto imported = store.import_blocking(blobs::testing::memory_import(blobs::testing::pattern(5000, 3)));
    ASSERT_TRUE(imported.has_value());
    const Hash held = imported->first.hash();
    ASSERT_TRUE(store.set_tag_blocking(Tag::from("keep"), HashAndFormat::raw(held)).has_value());
    const Hash missing = testing::test_hash(9);

    struct Case {
        DownloadKind kind;
        std::size_t answer;  // index in FetchStart
    };
    const std::vector<Case> cases = {
        {DownloadKind::raw(held), 0},           // Present
        {DownloadKind::raw(missing), 1},        // NeedsConnection, fetch not started
        {DownloadKind::hash_seq(missing), 1},   // NeedsConnection, fetch suspended
        {DownloadKind::hash_seq(held), 2},      // not a hash sequence: failed
    };
    ::testing::internal::CaptureStderr();
    runtime.block_on([&]() -> rt::awaitable<void> {
        StoreGetter getter(store);
        ProgressSubscriberMap progress(std::make_shared<rt::SystemClock>());
        for (const Case& c : cases) {
            auto start = co_await getter.start(c.kind, progress.track(c.kind, {}));
            EXPECT_EQ(start.index(), c.answer) << to_string(c.kind);
        }
        for (int i = 0; i < 100; ++i)
            co_await rt::yield_now();
    });
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::Not(::testing::HasSubstr("panicked")));
}

}  // namespace
}  // namespace pellix::blobs::downloader
