/*
 * Turns the store's import events into add events and performs the last steps of an add. The
 * filter lambda captures one shared map of pending names, so every copy of the wrapped sender
 * pairs an import's `Found` with its later `Size`, whichever copy saw each event. `tag_and_report`
 * runs once an import has produced its TempTag, and it is the only step here that sends `AllDone`.
 */
#include "pellix-blobs/service/add_events.hpp"

#include <map>
#include <mutex>

namespace pellix::blobs {

namespace rt = selvras::rt;

ImportProgressSender add_progress_filter(AsyncChannelProgressSender<AddProgress> progress) {
    // Locked for one insertion or removal, from the job and the blocking pool.
    struct Names {
        std::mutex mutex;
        std::map<uint64_t, std::string> by_id;
    };
    // Held by shared_ptr so the filter, and every sender copied from it, reads and writes one map.
    auto names = std::make_shared<Names>();
    auto filter = [names](ImportProgress event) -> std::optional<AddProgress> {
        if (auto* found = std::get_if<import_progress::Found>(&event)) {
            std::lock_guard lock(names->mutex);
            names->by_id[found->id] = std::move(found->name);
            return std::nullopt;
        }
        if (auto* size = std::get_if<import_progress::Size>(&event)) {
            std::lock_guard lock(names->mutex);
            // extract removes the entry, so a repeated Size for the same id, or a Size with no
            // earlier Found, yields nothing and is dropped.
            auto name = names->by_id.extract(size->id);
            if (!name) return std::nullopt;
            return add_progress::Found{size->id, std::move(name.mapped()), size->size};
        }
        if (auto* at = std::get_if<import_progress::OutboardProgress>(&event)) {
            return add_progress::Progress{at->id, at->offset};
        }
        if (auto* done = std::get_if<import_progress::OutboardDone>(&event)) return add_progress::Done{done->id, done->hash};
        return std::nullopt;  // copy progress
    };
    return ImportProgressSender::wrap(
        MapProgressSender<ImportProgress, AddProgress, AsyncChannelProgressSender<AddProgress>>(std::move(progress),
                                                                                              std::move(filter)));
}

rt::awaitable<IoResult<void>> tag_and_report(Store store, SetTagOption tag, TempTag kept,
                                             AsyncChannelProgressSender<AddProgress> progress) {
    const HashAndFormat content = kept.hash_and_format();
    auto tagging = set_tag_option(std::move(store), std::move(tag), content);
    auto name = co_await std::move(tagging);
    // A tagging failure sends nothing here; the callers in this document turn the returned error
    // into one Abort.
    if (!name) co_return std::unexpected(name.error());
    AddProgress all_done = add_progress::AllDone{content.hash, content.format, std::move(*name)};
    auto sent = co_await progress.send(std::move(all_done));
    if (!sent) co_return std::unexpected(into_io_error(sent.error()));
    co_return IoResult<void>();
}

}  // namespace pellix::blobs
