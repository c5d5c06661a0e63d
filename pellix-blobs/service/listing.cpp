// Listings of complete blobs, partial blobs and tags. Each asks the store
// for one snapshot when it is first read and then yields one item per row
// as it is read; dropping the stream stops it.
#include "pellix-blobs/service/dispatch.hpp"
#include "pellix-blobs/service/inner.hpp"
#include "pellix-blobs/store/entry_io.hpp"
#include "pellix/base/log.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

namespace {

RpcError row_error(const tulm::StorageError& e) { return RpcError(ActorError::storage(e).to_string()); }

// A listing of rows of type Row, turned into items by `Yield`, which may skip
// a row (none), yield an item, or fail (which ends the listing).
template <class Row, class Item>
class Listing {
public:
    using Load = std::move_only_function<rt::awaitable<IoResult<std::vector<Row>>>()>;
    // An item, an error that ends the listing, or none to skip the row.
    using Yield = std::move_only_function<rt::awaitable<std::optional<std::expected<Item, RpcError>>>(Row&)>;

    Listing(Load load, Yield yield) : load_(std::move(load)), yield_(std::move(yield)) {}

    rt::awaitable<std::optional<std::expected<Item, RpcError>>> next() {
        if (ended_) co_return std::nullopt;
        if (!rows_) {
            auto loading = load_();
            auto rows = co_await std::move(loading);
            if (!rows) co_return end(rpc_error(rows.error()));
            rows_ = std::move(*rows);
        }
        while (at_ < rows_->size()) {
            auto yielding = yield_((*rows_)[at_++]);
            auto item = co_await std::move(yielding);
            if (!item) continue;
            if (!*item) co_return end(item->error());
            co_return std::move(*item);
        }
        ended_ = true;
        co_return std::nullopt;
    }

private:
    std::optional<std::expected<Item, RpcError>> end(RpcError e) {
        ended_ = true;
        return std::unexpected(std::move(e));
    }

    Load load_;
    Yield yield_;
    std::optional<std::vector<Row>> rows_;
    size_t at_ = 0;
    bool ended_ = false;
};

template <class Row, class Item>
ItemStream<std::expected<Item, RpcError>> listing_stream(typename Listing<Row, Item>::Load load,
                                                         typename Listing<Row, Item>::Yield yield) {
    auto listing = std::make_shared<Listing<Row, Item>>(std::move(load), std::move(yield));
    return ItemStream<std::expected<Item, RpcError>>([listing]() { return listing->next(); });
}

using BlobRow = BlobList::value_type;

template <class Item>
using MaybeItem = std::optional<std::expected<Item, RpcError>>;

}  // namespace

ItemStream<BlobListResponse> blob_list(const Inner& inner, ListRequest) {
    Store store = inner->store;
    return listing_stream<BlobRow, BlobListItem>(
        [store]() { return store.blobs(complete_entry_filter); },
        [store](BlobRow& row) -> rt::awaitable<MaybeItem<BlobListItem>> {
            if (!row) co_return std::unexpected(row_error(row.error()));
            const Hash hash = row->first;
            auto getting = store.get(hash);
            auto entry = co_await std::move(getting);
            if (!entry) co_return std::unexpected(rpc_error(entry.error()));
            if (!*entry) co_return std::nullopt;  // deleted since the snapshot
            auto sizing = current_size(std::move(**entry));
            auto size = co_await std::move(sizing);
            if (!size) co_return std::unexpected(rpc_error(size.error()));
            co_return BlobListItem{hash, *size, {}};
        });
}

ItemStream<PartialBlobListResponse> blob_list_incomplete(const Inner& inner, ListIncompleteRequest) {
    Store store = inner->store;
    return listing_stream<BlobRow, PartialBlobListItem>(
        [store]() { return store.blobs(partial_entry_filter); },
        [store](BlobRow& row) -> rt::awaitable<MaybeItem<PartialBlobListItem>> {
            if (!row) co_return std::unexpected(row_error(row.error()));
            const Hash hash = row->first;
            auto getting = store.get(hash);
            auto entry = co_await std::move(getting);
            if (!entry || !*entry) co_return std::nullopt;  // a failed lookup only drops the hash
            auto sizing = entry_size(std::move(**entry));
            auto size = co_await std::move(sizing);
            if (!size) co_return std::unexpected(rpc_error(size.error()));
            if (size->verified) co_return std::nullopt;  // completed since the snapshot
            co_return PartialBlobListItem{hash, 0, size->value};
        });
}

ItemStream<TagListResponse> blob_list_tags(const Inner& inner, TagListRequest request) {
    log::event(log::Level::info, kRpcTarget, "blob_list_tags");
    Store store = inner->store;
    using TagRow = TagList::value_type;
    return listing_stream<TagRow, TagListItem>(
        [store, request]() { return store.tags(request.from, request.to); },
        [raw = request.raw, hash_seq = request.hash_seq](TagRow& row) -> rt::awaitable<MaybeItem<TagListItem>> {
            if (!row) co_return std::unexpected(row_error(row.error()));
            const auto& [name, value] = *row;
            const bool wanted = value.format == BlobFormat::Raw ? raw : hash_seq;
            if (!wanted) co_return std::nullopt;
            co_return TagListItem{name, value.hash, value.format};
        });
}

}  // namespace pellix::blobs
