// Batches: temporary tags a client holds through the blob service, released
// one by one or all together when the client closes the batch's update
// channel.
#include "pellix-blobs/service/inner.hpp"
#include "pellix/base/log.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

namespace {

// Follows one batch's updates until the client closes them, then ends the
// batch. A refused update (a message of another kind) ends it as well: the
// update stream gives nothing after it, so no close would ever come.
rt::awaitable<void> batch_watch_task(UpdateStream<BatchUpdate> updates, Inner inner, BatchId id) {
    for (;;) {
        auto update = co_await updates.next();
        if (!update || !*update) break;
        if ((*update)->kind == BatchUpdate::Kind::Drop) {
            auto locking = inner->batches->lock();
            auto batches = co_await std::move(locking);
            (void)batches->release_temp_tag(id, (*update)->content);
        }
    }
    auto locking = inner->batches->lock();
    auto batches = co_await std::move(locking);
    batches->end_batch(id);
}

}  // namespace

void BlobBatches::store_temp_tag(BatchId batch, TempTag tag) {
    const HashAndFormat content = tag.hash_and_format();
    batches_[batch].tags[content].push_back(std::move(tag));
}

IoResult<void> BlobBatches::release_temp_tag(BatchId batch, const HashAndFormat& content) {
    auto b = batches_.find(batch);
    if (b == batches_.end()) return std::unexpected(IoError{IoKind::NotFound, "tag not found in batch"});
    auto list = b->second.tags.find(content);
    if (list == b->second.tags.end()) return std::unexpected(IoError{IoKind::NotFound, "tag not found in batch"});
    list->second.pop_back();
    if (list->second.empty()) b->second.tags.erase(list);
    return {};
}

void BlobBatches::remove_batch(BatchId batch) { batches_.erase(batch); }

ItemStream<BatchCreateResponse> batch_create(const Inner& inner, BatchCreateRequest, UpdateStream<BatchUpdate> updates) {
    struct State {
        Inner inner;
        std::optional<UpdateStream<BatchUpdate>> updates;
    };
    auto state = std::make_shared<State>(State{inner, std::move(updates)});
    // Does its work when first read: one answer, then the end.
    return ItemStream<BatchCreateResponse>([state]() -> rt::awaitable<std::optional<BatchCreateResponse>> {
        if (!state->updates) co_return std::nullopt;
        BatchId id;
        {
            auto locking = state->inner->batches->lock();
            auto batches = co_await std::move(locking);
            id = batches->new_batch_id();
        }
        auto watching = batch_watch_task(std::move(*state->updates), state->inner, id);
        state->updates.reset();
        (void)state->inner->rt.spawn(std::move(watching));
        co_return BatchCreateResponse{id};
    });
}

rt::awaitable<IoResult<void>> store_in_batch(std::shared_ptr<BatchRegistry> registry, BatchId batch, TempTag tag) {
    auto locking = registry->lock();
    auto batches = co_await std::move(locking);
    if (!batches->is_open(batch)) co_return std::unexpected(IoError{IoKind::NotFound, "batch not found"});
    batches->store_temp_tag(batch, std::move(tag));
    co_return IoResult<void>();
}

rt::awaitable<VoidReply> batch_create_temp_tag(Inner inner, BatchCreateTempTagRequest request) {
    // Protected from here, before the registry is locked.
    TempTag tag = inner->store.temp_tag(request.content);
    auto storing = store_in_batch(inner->batches, request.batch, std::move(tag));
    auto stored = co_await std::move(storing);
    if (!stored) co_return std::unexpected(rpc_error(stored.error()));
    co_return VoidReply();
}

}  // namespace pellix::blobs
