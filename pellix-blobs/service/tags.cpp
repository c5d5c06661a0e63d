// Tag requests: create, set, rename and delete persistent tags; create and
// set can hand content over from a batch's temporary tag.
#include "pellix-blobs/service/inner.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

namespace {

// Syncs unless asked not to, then releases one of the batch's temporary tags
// for `value`: the persistent tag is durable before the batch lets go.
rt::awaitable<VoidReply> after_tag_written(const Inner& inner, SyncMode sync, std::optional<BatchId> batch,
                                           HashAndFormat value) {
    // A failing sync returns here with the store's error, so the batch keeps its temporary tag
    // even though the persistent tag is already written.
    if (sync != SyncMode::NoSync) {
        auto syncing = inner->store.sync();
        auto synced = co_await std::move(syncing);
        if (!synced) co_return std::unexpected(rpc_error(synced.error()));
    }
    if (batch) {
        auto locking = inner->batches->lock();
        auto batches = co_await std::move(locking);
        // A release failure, such as a batch that no longer holds a tag for `value`, comes back as
        // an error after the tag was written, so the caller sees a failure for a tag that exists.
        if (auto released = batches->release_temp_tag(*batch, value); !released) {
            co_return std::unexpected(rpc_error(released.error()));
        }
    }
    co_return VoidReply();
}

}  // namespace

// Writes `content` under the requested name and returns that name. When no name is given, the
// store makes one. Store errors pass through unwrapped, unlike in the request handlers below.
rt::awaitable<IoResult<Tag>> set_tag_option(Store store, SetTagOption option, HashAndFormat content) {
    if (option.named) {
        auto setting = store.set_tag(*option.named, content);
        auto set = co_await std::move(setting);
        if (!set) co_return std::unexpected(set.error());
        co_return std::move(*option.named);
    }
    auto creating = store.create_tag(content);
    co_return co_await std::move(creating);
}

rt::awaitable<TagCreateReply> tags_create(Inner inner, TagCreateRequest request) {
    auto creating = inner->store.create_tag(request.value);
    auto tag = co_await std::move(creating);
    if (!tag) co_return std::unexpected(rpc_error(tag.error()));
    // Runs only once the tag exists. A failure here is already an RpcError, so it is passed on as
    // it is, and the created tag stays.
    auto finishing = after_tag_written(inner, request.sync, request.batch, request.value);
    auto finished = co_await std::move(finishing);
    if (!finished) co_return std::unexpected(finished.error());
    co_return std::move(*tag);
}

rt::awaitable<VoidReply> tags_set(Inner inner, TagSetRequest request) {
    auto setting = inner->store.set_tag(request.name, request.value);
    auto set = co_await std::move(setting);
    if (!set) co_return std::unexpected(rpc_error(set.error()));
    co_return co_await after_tag_written(inner, request.sync, request.batch, request.value);
}

rt::awaitable<VoidReply> tags_rename(Inner inner, TagRenameRequest request) {
    auto renaming = inner->store.rename_tag(std::move(request.from), std::move(request.to));
    auto renamed = co_await std::move(renaming);
    if (!renamed) co_return std::unexpected(rpc_error(renamed.error()));
    co_return VoidReply();
}

// The store takes the bounds as a range: in the tests {b, b} removes nothing, {b, c} removes b but
// keeps c, and two empty bounds remove every tag.
rt::awaitable<VoidReply> tags_delete(Inner inner, TagDeleteRequest request) {
    auto deleting = inner->store.delete_tags(std::move(request.from), std::move(request.to));
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return std::unexpected(rpc_error(deleted.error()));
    co_return VoidReply();
}

}  // namespace pellix::blobs
