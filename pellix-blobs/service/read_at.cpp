// ReadAt: a byte range of a stored blob, streamed in pieces of 64 KiB.
#include <fmt/format.h>

#include "pellix-blobs/service/inner.hpp"
#include "pellix-blobs/store/entry_io.hpp"
#include "pellix-blobs/store/validate.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

namespace {

constexpr uint64_t kMaxChunk = 65536;

// Where the verified bytes that start at `offset` end. The bytes of a
// partial blob are served only where its outboard proves them: bytes never
// written, or written but not proven, are no content of the blob.
rt::awaitable<IoResult<uint64_t>> verified_end(const LattinFileHandle& entry, uint64_t offset, uint64_t size) {
    auto proving = on_blocking_pool<lattin::ChunkRanges>([entry] { return valid_chunk_ranges(entry); });
    auto valid = co_await std::move(proving);
    if (!valid) co_return std::unexpected(valid.error());
    const uint64_t chunk = offset / lattin::kChunkSize;
    const auto b = valid->boundaries();
    for (size_t i = 0; i < b.size(); i += 2) {
        if (chunk < b[i].value) break;
        const bool open = i + 1 == b.size();
        if (open || chunk < b[i + 1].value) {
            co_return open ? size : std::min(size, b[i + 1].value * lattin::kChunkSize);
        }
    }
    co_return offset;
}

rt::awaitable<IoResult<void>> read_range(Store store, ReadAtRequest request, const rt::Sender<ReadAtResponse>& tx) {
    auto closed = [] { return std::unexpected(into_io_error(ProgressSendError::ReceiverDropped)); };
    auto getting = store.get(request.hash);
    auto entry = co_await std::move(getting);
    if (!entry) co_return std::unexpected(entry.error());
    if (!*entry) co_return std::unexpected(IoError{IoKind::NotFound, "Blob not found"});
    auto sizing = entry_size(**entry);
    auto size = co_await std::move(sizing);
    if (!size) co_return std::unexpected(size.error());
    if (request.offset > size->value) {
        co_return std::unexpected(IoError{IoKind::InvalidInput, fmt::format("requested offset is out of range: {} > {}",
                                                                            request.offset, debug_text(*size))});
    }
    const uint64_t len = request.len.resolve(size->value - request.offset);
    if (len > size->value - request.offset) {
        co_return std::unexpected(
            IoError{IoKind::InvalidInput, fmt::format("requested range is out of bounds: offset: {}, len: {} > {}",
                                                      request.offset, len, debug_text(*size))});
    }
    ReadAtResponse header = read_at::Header{*size, (*entry)->is_complete()};
    auto sent = co_await tx.send(std::move(header));
    if (!sent) co_return closed();

    uint64_t end = request.offset + len;
    uint64_t readable = end;
    if (!size->verified && len > 0) {
        auto proving = verified_end(**entry, request.offset, size->value);
        auto proven = co_await std::move(proving);
        if (!proven) co_return std::unexpected(proven.error());
        readable = std::min(end, *proven);
    }
    for (uint64_t at = request.offset; at < readable;) {
        const uint64_t want = std::min(kMaxChunk, readable - at);
        auto reading = read_data(**entry, at, want);
        auto bytes = co_await std::move(reading);
        if (!bytes) co_return std::unexpected(bytes.error());
        const uint64_t got = bytes->size();
        if (got > 0) {
            ReadAtResponse chunk = read_at::Chunk{std::move(*bytes)};
            auto delivered = co_await tx.send(std::move(chunk));
            if (!delivered) co_return closed();
        }
        if (got < want) co_return IoResult<void>();
        at += got;
    }
    if (readable < end) {
        co_return std::unexpected(
            IoError{IoKind::InvalidData, fmt::format("the blob holds no verified data at offset {}", readable)});
    }
    co_return IoResult<void>();
}

rt::awaitable<void> blob_read_at_job(Store store, ReadAtRequest request, rt::Sender<ReadAtResponse> tx) {
    auto reading = read_range(std::move(store), request, tx);
    auto read = co_await std::move(reading);
    if (!read) {
        ReadAtResponse failure = std::unexpected(rpc_error(read.error()));
        (void)co_await tx.send(std::move(failure));
    }
}

}  // namespace

uint64_t ReadLength::resolve(uint64_t rest) const {
    switch (kind) {
        case Kind::ToEnd: return rest;
        case Kind::Exactly: return n;
        case Kind::UpTo: return std::min(n, rest);
    }
    return rest;
}

ItemStream<ReadAtResponse> blob_read_at(const Inner& inner, ReadAtRequest request) {
    auto [tx, rx] = rt::channel<ReadAtResponse>(2);
    inner->pool.spawn_detached(
        [store = inner->store, request, tx = std::move(tx)]() mutable {
            return blob_read_at_job(std::move(store), request, std::move(tx));
        });
    return ItemStream<ReadAtResponse>::from_receiver(std::move(rx));
}

}  // namespace pellix::blobs
