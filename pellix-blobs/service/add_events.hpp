// What AddPath and AddStream share: the filter that turns the store's import
// events into add events, and the last steps of an add. Private to the
// service library.
#pragma once

#include "pellix-blobs/service/inner.hpp"

namespace pellix::blobs {

// The store's import events as add events: an import's `Found` name is held
// until its `Size` arrives and then reported with it; copy progress is
// dropped; outboard progress and the hash pass on. Copies share the names.
ImportProgressSender add_progress_filter(AsyncChannelProgressSender<AddProgress> progress);

// Tags `kept`'s content as `tag` asks, reports `AllDone`, then lets `kept`
// go: the content is tagged before anyone hears of it.
selvras::rt::awaitable<IoResult<void>> tag_and_report(Store store, SetTagOption tag, TempTag kept,
                                                      AsyncChannelProgressSender<AddProgress> progress);

}  // namespace pellix::blobs
