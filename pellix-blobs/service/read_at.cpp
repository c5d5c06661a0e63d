// ReadAt: a byte range of a stored blob, streamed in pieces of 64 KiB.
#include <fmt/format.h>

#include <deque>

#include "pellix-blobs/service/inner.hpp"
#include "pellix-blobs/store/entry_io.hpp"
#include "pellix-blobs/store/validate.hpp"

namespace pellix::blobs {

namespace rt = selvras::rt;

namespace {

constexpr uint64_t kMaxChunk = 65536;
// Stored bytes are fetched in pieces of this many bytes and handed out as
// chunks that share the piece's buffer. A file read costs a trip to the
// blocking pool: fewer trips, made while the chunks before them are
// answered, are what let a range stream at the speed of the page cache
// (each trip costs tens of microseconds on a busy machine: 1 MiB pieces
// streamed a cached blob about 2.5 times as fast as 256 KiB ones, and more
// pieces ahead bought nothing). A multiple of `kMaxChunk`, so the chunks
// are the same as when read one by one.
constexpr uint64_t kReadPiece = 16 * kMaxChunk;
// Pieces being read ahead of the one being handed out (a read holds at
// most 3 MiB).
constexpr size_t kPiecesAhead = 2;

// The read of one piece: answered at once from memory, or started on the
// blocking pool when made and awaited later. A read dropped unawaited runs
// to its end and is thrown away.
class PieceRead {
public:
    PieceRead(const LattinFileHandle& entry, uint64_t at, uint64_t len) : len_(len) {
        if (auto now = entry.try_read_in_memory(false, at, len)) {
            ready_ = std::move(*now);
        } else {
            running_ = rt::Handle::current().spawn_blocking([entry, at, len] { return entry.read_data_at(at, len); });
        }
    }

    uint64_t len() const { return len_; }

    rt::awaitable<std::expected<SharedBytes, IoError>> bytes() {
        if (ready_) co_return std::move(*ready_);
        auto joined = co_await running_.join();
        if (!joined) co_return std::unexpected(IoError::other("task panicked"));
        co_return std::move(*joined);
    }

private:
    uint64_t len_;
    std::optional<std::expected<SharedBytes, IoError>> ready_;
    rt::JoinHandle<std::expected<SharedBytes, IoError>> running_;
};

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

// A range read, run by the call that streams it: each `next` makes the
// next answer, a header first, then the chunks in order, then at most one
// failure. The bytes are read a few pieces ahead of the chunks being
// answered, so a read holds at most `kPiecesAhead` + 1 pieces.
class RangeRead {
public:
    RangeRead(Store store, ReadAtRequest request) : store_(std::move(store)), request_(request) {}

    rt::awaitable<std::optional<ReadAtResponse>> next() {
        if (ended_) co_return std::nullopt;
        auto stepping = started_ ? chunk() : header();
        auto item = co_await std::move(stepping);
        if (!item) {
            ended_ = true;
            co_return ReadAtResponse(std::unexpected(rpc_error(item.error())));
        }
        if (!*item) ended_ = true;
        co_return std::move(*item);
    }

private:
    using Step = IoResult<std::optional<ReadAtResponse>>;

    rt::awaitable<Step> header() {
        auto getting = store_.get(request_.hash);
        auto entry = co_await std::move(getting);
        if (!entry) co_return std::unexpected(entry.error());
        if (!*entry) co_return std::unexpected(IoError{IoKind::NotFound, "Blob not found"});
        auto sizing = entry_size(**entry);
        auto size = co_await std::move(sizing);
        if (!size) co_return std::unexpected(size.error());
        if (request_.offset > size->value) {
            co_return std::unexpected(IoError{IoKind::InvalidInput,
                                              fmt::format("requested offset is out of range: {} > {}", request_.offset,
                                                          debug_text(*size))});
        }
        const uint64_t len = request_.len.resolve(size->value - request_.offset);
        if (len > size->value - request_.offset) {
            co_return std::unexpected(
                IoError{IoKind::InvalidInput, fmt::format("requested range is out of bounds: offset: {}, len: {} > {}",
                                                          request_.offset, len, debug_text(*size))});
        }
        started_ = true;
        entry_ = std::move(**entry);
        size_ = *size;
        at_ = request_.offset;
        end_ = readable_ = request_.offset + len;
        co_return read_at::Header{*size, entry_->is_complete()};
    }

    rt::awaitable<Step> chunk() {
        if (!proven_) {
            proven_ = true;
            if (!size_.verified && end_ > at_) {
                auto proving = verified_end(*entry_, at_, size_.value);
                auto proven = co_await std::move(proving);
                if (!proven) co_return std::unexpected(proven.error());
                readable_ = std::min(end_, *proven);
            }
            queued_ = at_;
        }
        while (handed_out_ == bytes_.size()) {
            read_ahead();
            if (pieces_.empty()) {
                if (readable_ < end_) {
                    co_return std::unexpected(IoError{
                        IoKind::InvalidData, fmt::format("the blob holds no verified data at offset {}", readable_)});
                }
                co_return std::nullopt;
            }
            auto reading = pieces_.front().bytes();
            auto bytes = co_await std::move(reading);
            if (!bytes) co_return std::unexpected(bytes.error());
            const bool short_read = bytes->size() < pieces_.front().len();
            pieces_.pop_front();
            at_ += bytes->size();
            if (short_read) {
                // The end of what is stored, and of the stream after it.
                pieces_.clear();
                end_ = readable_ = queued_ = at_;
            }
            bytes_ = std::move(*bytes);
            handed_out_ = 0;
        }
        SharedBytes data = bytes_.slice(handed_out_, kMaxChunk);
        handed_out_ += data.size();
        co_return read_at::Chunk{std::move(data)};
    }

    void read_ahead() {
        while (pieces_.size() < kPiecesAhead && queued_ < readable_) {
            const uint64_t len = std::min(kReadPiece, readable_ - queued_);
            pieces_.emplace_back(*entry_, queued_, len);
            queued_ += len;
        }
    }

    Store store_;
    ReadAtRequest request_;
    bool started_ = false;
    bool proven_ = false;
    bool ended_ = false;
    std::optional<LattinFileHandle> entry_;
    EntrySize size_{};
    // Bytes [at_, readable_) are still to be taken, those from queued_ on
    // still to be asked for; the range ends at end_.
    uint64_t at_ = 0;
    uint64_t queued_ = 0;
    uint64_t readable_ = 0;
    uint64_t end_ = 0;
    std::deque<PieceRead> pieces_;  // the reads of the pieces after bytes_, in order
    SharedBytes bytes_;             // the piece being handed out
    uint64_t handed_out_ = 0;
};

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
    auto read = std::make_shared<RangeRead>(inner->store, request);
    return ItemStream<ReadAtResponse>([read]() { return read->next(); });
}

}  // namespace pellix::blobs
