/*
 * Reads one fetch response as a state machine: the caller's pushes fill a byte buffer, and `poll`
 * consumes it phase by phase (size header, then the decoder's items, then the finishing check) for
 * each blob the request's spec iterator yields. `advance` picks the next selected offset and holds
 * its ranges until `begin_blob` enters the header phase. The announced size then builds the
 * decoder, which names each expected pair or leaf and verifies it. `fail` and the final `Finished`
 * both move to Done, after which `poll` asserts.
 */
#include "pellix-blobs/protocol/getter.hpp"

#include <algorithm>
#include <cstring>

#include "pellix-blobs/protocol/request.hpp"
#include "platform/panic.hpp"

namespace pellix::blobs {

using lattin::ChunkRanges;

// The request and the walk over its list, together on the heap so that the
// walk's reference into the list survives moves of the getter.
struct Getter::Context {
    // `request` is declared before `iter`, so it is built first and `iter` can refer into its
    // list; swapping the two fields would hand the iterator an unbuilt list.
    explicit Context(FetchRequest r) : request{std::move(r)}, iter(request.get.ranges) {}
    BlobProtocolRequest request;
    NonEmptySpecIter iter;
    uint64_t request_bytes = 0;
};

namespace {

constexpr std::size_t kHeaderBytes = 8;
constexpr std::size_t kTrailingShown = 8;

// Clamps instead of wrapping, e.g. a = UINT64_MAX - 1 and b = 5 give UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

Getter::Getter(FetchRequest request) : ctx_(std::make_unique<Context>(std::move(request))) {}
Getter::Getter(Getter&&) noexcept = default;
Getter& Getter::operator=(Getter&&) noexcept = default;
Getter::~Getter() = default;

const FetchRequest& Getter::request() const { return ctx_->request.get; }

std::expected<std::vector<uint8_t>, RequestWriteError> Getter::encode() const {
    // Too long a request is refused before anything is encoded or written.
    if (encoded_request_len(ctx_->request.get) > kMaxRequestBytes) return std::unexpected(RequestWriteError::too_big());
    std::vector<uint8_t> out;
    encode_request(ctx_->request, out);
    return out;
}

BlobStart Getter::request_sent(uint64_t bytes) {
    SLV_ASSERT(phase_ == Phase::Request, "getter: the request was sent twice");
    ctx_->request_bytes = bytes;
    return advance();
}

BlobStart Getter::advance() {
    auto next = ctx_->iter.next();
    if (!next) {
        phase_ = Phase::Finishing;
        // Every selected offset has been read, so the stream must now end, and any leftover bytes
        // are reported as trailing.
        check_trailing_ = true;
        return Finishing{true};
    }
    phase_ = Phase::Start;
    start_offset_ = next->offset;
    start_ranges_ = next->spec->to_chunk_ranges();
    if (next->offset == 0) return StartRoot{ctx_->request.get.hash, *start_ranges_};
    // Offset k > 0 names child k - 1, e.g. offset 2 gives child_index 1; only the root's hash
    // comes from the request.
    return StartChild{next->offset - 1, *start_ranges_};
}

void Getter::begin_blob(const lattin::Hash& hash) {
    SLV_ASSERT(phase_ == Phase::Start, "getter: no blob to begin");
    blob_hash_ = hash;
    blob_offset_ = start_offset_;
    phase_ = Phase::Header;
}

BlobStart Getter::finish_at_child() {
    SLV_ASSERT(phase_ == Phase::Start && start_offset_ > 0, "getter: finish_at_child outside StartChild");
    phase_ = Phase::Finishing;
    check_trailing_ = false;
    // No blob will be read, so the ranges held for it are dropped.
    start_ranges_.reset();
    return Finishing{false};
}

void Getter::push(std::span<const uint8_t> bytes) {
    // Spans returned by `take` point into `buf_` and are invalid after the next push.
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ >= 65536 && pos_ * 2 >= buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

void Getter::push_end() { ended_ = true; }

void Getter::push_error(quic::StreamError error) {
    // Only the first stream error is kept.
    if (!error_) error_ = std::move(error);
}

std::span<const uint8_t> Getter::take(std::size_t n) {
    // Callers must check `buffered() >= n` first; the span is not clamped.
    auto out = std::span<const uint8_t>(buf_).subspan(pos_, n);
    pos_ += n;
    return out;
}

void Getter::count(uint64_t n) { response_bytes_ = saturating_add(response_bytes_, n); }

Getter::Event Getter::fail(Event e) {
    phase_ = Phase::Done;
    decoder_.reset();
    return e;
}

Getter::Event Getter::poll() {
    switch (phase_) {
        case Phase::Request:
        case Phase::Start:
        case Phase::Done:
            SLV_ASSERT(false, "getter polled outside a blob or after its end");
            break;
        case Phase::Header: {
            if (buffered() >= kHeaderBytes) {
                uint64_t size = 0;
                const auto bytes = take(kHeaderBytes);
                // Little-endian: the bytes 00 10 00 00 00 00 00 00 give a size of 4096.
                for (std::size_t i = 0; i < kHeaderBytes; ++i) size |= uint64_t{bytes[i]} << (8 * i);
                count(kHeaderBytes);
                // The stored ranges move into the decoder here, which is why `start_ranges_` is
                // reset next.
                decoder_.emplace(blob_hash_, std::move(*start_ranges_), size, lattin::kBlockSize);
                start_ranges_.reset();
                phase_ = Phase::Content;
                return Header{size};
            }
            if (error_) return fail(HeaderError{HeaderError::Kind::Read, *error_, {}});
            if (ended_) return fail(HeaderError{HeaderError::Kind::NotFound, {}, {}});
            return NeedBytes{};
        }
        case Phase::Content: {
            const auto item = decoder_->next_item();
            // The decoder has named every item for the requested ranges, so the blob is complete
            // and the walk moves on.
            if (!item) {
                decoder_.reset();
                return BlobEnd{advance()};
            }
            if (const auto* parent = std::get_if<lattin::ParentItem>(&*item)) {
                if (buffered() >= lattin::kHashPairSize) {
                    // A pair is counted before it is verified, so a mismatching pair still adds
                    // 64-bit-safe bytes to the count.
                    count(lattin::kHashPairSize);
                    auto verified = decoder_->verify_parent(take(lattin::kHashPairSize));
                    if (!verified) {
                        return fail(ContentError{ContentError::Kind::ParentHashMismatch, parent->node, {}, {}, {}});
                    }
                    return Item{std::move(*verified)};
                }
                if (error_) return fail(ContentError{ContentError::Kind::Read, {}, {}, *error_, {}});
                if (ended_) return fail(ContentError{ContentError::Kind::ParentNotFound, parent->node, {}, {}, {}});
                return NeedBytes{};
            }
            const auto& leaf = std::get<lattin::LeafItem>(*item);
            if (buffered() >= leaf.size) {
                count(leaf.size);
                const auto bytes = take(static_cast<std::size_t>(leaf.size));
                auto verified = decoder_->verify_leaf(std::vector<uint8_t>(bytes.begin(), bytes.end()));
                if (!verified) {
                    return fail(ContentError{ContentError::Kind::LeafHashMismatch, {}, leaf.start_chunk, {}, {}});
                }
                return Item{std::move(*verified)};
            }
            // On a failed or ended stream, the partial leaf's buffered bytes are still counted as
            // read.
            if (error_ || ended_) count(buffered());  // leaf bytes count as they are read
            if (error_) return fail(ContentError{ContentError::Kind::Read, {}, {}, *error_, {}});
            if (ended_) return fail(ContentError{ContentError::Kind::LeafNotFound, {}, leaf.start_chunk, {}, {}});
            return NeedBytes{};
        }
        case Phase::Finishing: {
            Finished done{ctx_->request_bytes, response_bytes_, {}};
            // After `finish_at_child` this is skipped: buffered or unread bytes are neither shown
            // nor waited for.
            if (check_trailing_) {
                // Buffered bytes take precedence over a stream error; up to eight are quoted and
                // none are counted.
                if (buffered() > 0) {
                    const auto shown = take(std::min(buffered(), kTrailingShown));
                    done.trailing.assign(shown.begin(), shown.end());
                } else if (error_) {
                    return fail(FinishError{*error_});
                } else if (!ended_) {
                    return NeedBytes{};
                }
            }
            phase_ = Phase::Done;
            return done;
        }
    }
    // Reached only if the assertion above returns.
    return NeedBytes{};
}

}  // namespace pellix::blobs
