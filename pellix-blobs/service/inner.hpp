// The blob service's shared state and the handlers the dispatch routes to.
// Private to the service library.
//
// Threads: `BlobsInner` is read-only after it is built, except the batch
// registry behind its asynchronous mutex. Handlers run in call tasks on the
// service's runtime; long work runs as jobs on the worker pool, which take
// copies of what they need (store, endpoint, registry), never the whole
// state, so that the state is never dropped on a pool thread by a job.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "pellix-blobs/service/call.hpp"
#include "pellix-blobs/service/downloader.hpp"
#include "pellix-blobs/service/proto.hpp"
#include "pellix-blobs/store/store.hpp"
#include "pellix-blobs/util/local_pool.hpp"
#include "pellix/endpoint/endpoint.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/sync.hpp"

namespace pellix::blobs {

// One batch: the temporary tags it holds, per content, in the order added.
struct BlobBatch {
    std::map<HashAndFormat, std::vector<TempTag>> tags;
};

// The open batches. Every operation runs with the registry's lock held and
// waits for nothing; dropping a temporary tag here takes the store's
// temporary-tag lock, always in that order.
class BlobBatches {
public:
    // The next number; the batch is open until `end_batch`.
    BatchId new_batch_id() {
        open_.insert(BatchId{max_});
        return BatchId{max_++};
    }
    // Appends `tag` to its content's list in `batch`, creating both.
    void store_temp_tag(BatchId batch, TempTag tag);
    // Drops the last tag of `content` in `batch`; "tag not found in batch"
    // when there is none.
    IoResult<void> release_temp_tag(BatchId batch, const HashAndFormat& content);
    // Drops the batch and everything it holds; an unknown id is ignored.
    void remove_batch(BatchId batch);

    // Whether `batch` was given out and has not ended: only an open batch
    // takes temporary tags, since nothing would ever release them.
    bool is_open(BatchId batch) const { return open_.contains(batch); }
    // Ends the batch: removes it and refuses it from now on.
    void end_batch(BatchId batch) {
        open_.erase(batch);
        remove_batch(batch);
    }

    const std::map<BatchId, BlobBatch>& batches() const { return batches_; }
    uint64_t max() const { return max_; }

private:
    std::map<BatchId, BlobBatch> batches_;
    uint64_t max_ = 0;
    std::set<BatchId> open_;
};

using BatchRegistry = selvras::rt::Mutex<BlobBatches>;

struct BlobsInner {
    selvras::rt::Handle rt;
    std::optional<LocalPool> own_pool;
    LocalPoolHandle pool;
    Store store;
    Endpoint endpoint;
    std::shared_ptr<Downloader> downloader;
    std::shared_ptr<BatchRegistry> batches = std::make_shared<BatchRegistry>();

    BlobsInner(selvras::rt::Handle rt, std::optional<LocalPool> own_pool, LocalPoolHandle pool, Store store,
               Endpoint endpoint, std::shared_ptr<Downloader> downloader)
        : rt(std::move(rt)), own_pool(std::move(own_pool)), pool(std::move(pool)), store(std::move(store)),
          endpoint(std::move(endpoint)), downloader(std::move(downloader)) {}
    BlobsInner(const BlobsInner&) = delete;
    BlobsInner& operator=(const BlobsInner&) = delete;
};

using Inner = std::shared_ptr<BlobsInner>;

// Single reply.
selvras::rt::awaitable<VoidReply> blob_delete_blob(Inner inner, DeleteBlobRequest request);
selvras::rt::awaitable<BlobStatusReply> blob_status(Inner inner, BlobStatusRequest request);
selvras::rt::awaitable<CreateCollectionReply> create_collection(Inner inner, CreateCollectionRequest request);
selvras::rt::awaitable<VoidReply> batch_create_temp_tag(Inner inner, BatchCreateTempTagRequest request);
selvras::rt::awaitable<TagCreateReply> tags_create(Inner inner, TagCreateRequest request);
selvras::rt::awaitable<VoidReply> tags_set(Inner inner, TagSetRequest request);
selvras::rt::awaitable<VoidReply> tags_rename(Inner inner, TagRenameRequest request);
selvras::rt::awaitable<VoidReply> tags_delete(Inner inner, TagDeleteRequest request);

// Server streaming.
ItemStream<ReadAtResponse> blob_read_at(const Inner& inner, ReadAtRequest request);
ItemStream<AddProgress> blob_add_from_path(const Inner& inner, AddPathRequest request);
ItemStream<BatchAddPathProgress> batch_add_from_path(const Inner& inner, BatchAddPathRequest request);
ItemStream<DownloadResponse> blob_download(const Inner& inner, DownloadBlobRequest request);
ItemStream<ExportProgress> blob_export(const Inner& inner, ExportRequest request);
ItemStream<BlobListResponse> blob_list(const Inner& inner, ListRequest request);
ItemStream<PartialBlobListResponse> blob_list_incomplete(const Inner& inner, ListIncompleteRequest request);
ItemStream<TagListResponse> blob_list_tags(const Inner& inner, TagListRequest request);
ItemStream<ValidateProgress> blob_validate(const Inner& inner, ValidateRequest request);
ItemStream<ConsistencyCheckProgress> blob_consistency_check(const Inner& inner, ConsistencyCheckRequest request);

// Two-way streaming.
ItemStream<AddProgress> blob_add_stream(const Inner& inner, AddStreamRequest request,
                                        UpdateStream<AddStreamUpdate> updates);
ItemStream<BatchAddStreamResponse> batch_add_stream(const Inner& inner, BatchAddStreamRequest request,
                                                    UpdateStream<BatchAddStreamUpdate> updates);
ItemStream<BatchCreateResponse> batch_create(const Inner& inner, BatchCreateRequest request,
                                             UpdateStream<BatchUpdate> updates);

// Hands `tag` to the open batch `batch`; "batch not found" when the batch
// was never given out or has ended, since nothing would ever release it.
selvras::rt::awaitable<IoResult<void>> store_in_batch(std::shared_ptr<BatchRegistry> registry, BatchId batch,
                                                      TempTag tag);

// How the tag of an added or downloaded result is set: `Named` sets that
// tag, `Auto` makes a new one. The tag that now keeps `content`.
selvras::rt::awaitable<IoResult<Tag>> set_tag_option(Store store, SetTagOption option, HashAndFormat content);

}  // namespace pellix::blobs
