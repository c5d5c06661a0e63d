// The CreateCollection request: stores a collection and keeps it with a tag.
#include "pellix-blobs/service/inner.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

namespace {

// The smallest tag after `tag`: its bytes and a zero byte.
Tag successor(Tag tag) {
    tag.bytes.push_back(0);
    return tag;
}

}  // namespace

rt::awaitable<CreateCollectionReply> create_collection(Inner inner, CreateCollectionRequest request) {
    auto storing = request.collection.store(inner->store);
    auto root = co_await std::move(storing);
    if (!root) co_return std::unexpected(rpc_error(root.error()));
    auto tagging = set_tag_option(inner->store, std::move(request.tag), root->hash_and_format());
    auto tag = co_await std::move(tagging);
    if (!tag) co_return std::unexpected(rpc_error(tag.error()));
    for (auto& name : request.tags_to_delete) {
        auto until = successor(name);
        auto deleting = inner->store.delete_tags(std::move(name), std::move(until));
        auto deleted = co_await std::move(deleting);
        if (!deleted) co_return std::unexpected(rpc_error(deleted.error()));
    }
    co_return CreateCollectionResponse{root->hash(), std::move(*tag)};
}

}  // namespace pellix::blobs
