// Helpers shared by the protocol's tests: blobs, their verified responses
// with the place of every item, and a log capture.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lattin-tree/decoder.hpp"
#include "lattin-tree/encoder.hpp"
#include "lattin-tree/outboard.hpp"
#include "lattin-tree/test_support.hpp"
#include "pellix/base/log.hpp"

namespace pellix::blobs::testing {

using lattin::testing::pattern;

// One item of a recorded response. `node` is meaningful for parents and `chunk` for leaves; the
// header has neither.
struct ResponseItem {
    enum class Kind { Header, Parent, Leaf } kind;
    std::size_t at;    // offset in the response
    std::size_t size;  // bytes
    lattin::TreeNode node;
    lattin::ChunkNum chunk;
};

// One blob record as a provider sends it for `ranges`: the size and the
// verified items, with the place of each.
struct Record {
    // The blob's root hash, the full response bytes and the items in the order they appear.
    lattin::Hash hash;
    std::vector<uint8_t> bytes;
    std::vector<ResponseItem> items;
};

// Builds the response: an 8-byte size header, then the `encode_verified_ranges` output for
// `ranges`. A `ResponseDecoder` then replays the bytes to record each item's offset and size. Each
// item's bytes are passed back to the decoder before the next item is asked for. Verification
// results are ignored, and a failed encode aborts.
inline Record record(const std::vector<uint8_t>& data, const lattin::ChunkRanges& ranges) {
    auto outboard = lattin::PreOrderOutboard::create(data, lattin::kBlockSize);
    lattin::MemoryReader reader(data);
    lattin::VectorSink sink;
    const uint64_t size = data.size();
    // Little-endian size: 1025 (0x0401) is written as 01 04 00 00 00 00 00 00.
    for (int i = 0; i < 8; ++i) {
        const uint8_t b = static_cast<uint8_t>(size >> (8 * i));
        (void)sink.write(std::span(&b, 1));
    }
    auto encoded = lattin::encode_verified_ranges(reader, outboard, ranges, sink);
    if (!encoded) std::abort();
    Record r{outboard.root(), sink.take(), {}};
    r.items.push_back({ResponseItem::Kind::Header, 0, 8, {}, {}});
    lattin::ResponseDecoder decoder(outboard.root(), ranges, size, lattin::kBlockSize);
    std::size_t at = 8;
    while (auto item = decoder.next_item()) {
        if (const auto* p = std::get_if<lattin::ParentItem>(&*item)) {
            // Parent items are 64 bytes here, two 32-byte hashes.
            r.items.push_back({ResponseItem::Kind::Parent, at, 64, p->node, {}});
            (void)decoder.verify_parent(std::span(r.bytes).subspan(at, 64));
            at += 64;
        } else {
            const auto& leaf = std::get<lattin::LeafItem>(*item);
            r.items.push_back({ResponseItem::Kind::Leaf, at, static_cast<std::size_t>(leaf.size), {}, leaf.start_chunk});
            (void)decoder.verify_leaf(std::vector<uint8_t>(r.bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                           r.bytes.begin() + static_cast<std::ptrdiff_t>(at + leaf.size)));
            at += leaf.size;
        }
    }
    return r;
}

// Collects the diagnostic events of its lifetime.
class LogCapture {
public:
    // Replaces the process-wide log sink for this object's lifetime. The lock guards against the
    // sink being called from several threads at once.
    explicit LogCapture(log::Level level = log::Level::trace) {
        log::set_sink(
            [this](log::Level l, std::string_view target, std::string_view text) {
                std::lock_guard lock(mutex_);
                lines_.push_back({l, std::string(target), std::string(text)});
            },
            level);
    }
    // Clearing the sink on destruction also removes any sink installed after this one. Two
    // captures that overlap in time do not nest.
    ~LogCapture() { log::set_sink({}); }

    struct Line {
        log::Level level;
        std::string target;
        std::string text;
    };
    // Returns a copy taken under the lock, so callers can read it while logging goes on.
    std::vector<Line> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    // Lines whose text contains `needle`.
    std::vector<Line> find(std::string_view needle) const {
        std::vector<Line> out;
        for (auto& l : lines()) {
            if (l.text.find(needle) != std::string::npos) out.push_back(l);
        }
        return out;
    }

private:
    // Mutable so that the const `lines()` can lock it.
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
};

}  // namespace pellix::blobs::testing
