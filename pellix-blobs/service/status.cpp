// Blob status and deletion.
#include "pellix-blobs/service/inner.hpp"
#include "pellix-blobs/store/entry_io.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

rt::awaitable<BlobStatusReply> blob_status(Inner inner, BlobStatusRequest request) {
    auto getting = inner->store.get(request.hash);
    auto entry = co_await std::move(getting);
    if (!entry) co_return std::unexpected(rpc_error(entry.error()));
    if (!*entry) co_return BlobStatus{BlobStatus::Kind::NotFound, {}};
    // Completeness and size under one lock: a blob that completes meanwhile
    // is reported whole, never as partial with a verified size.
    auto sizing = entry_size(std::move(**entry));
    auto size = co_await std::move(sizing);
    if (!size) co_return std::unexpected(rpc_error(size.error()));
    co_return BlobStatus{size->verified ? BlobStatus::Kind::Complete : BlobStatus::Kind::Partial, *size};
}

rt::awaitable<VoidReply> blob_delete_blob(Inner inner, DeleteBlobRequest request) {
    auto deleting = inner->store.delete_blobs({request.hash});
    auto deleted = co_await std::move(deleting);
    if (!deleted) co_return std::unexpected(rpc_error(deleted.error()));
    co_return VoidReply();
}

}  // namespace pellix::blobs
