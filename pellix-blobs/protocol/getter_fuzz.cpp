// Fuzz target: the getter fed provider bytes. The input chooses a root and up
// to three children (real blobs), what the request asks of each, and either
// damages the honest response (flipped bytes, a cut, trailing bytes) or
// replaces it with its own bytes; the response arrives in pieces of sizes
// the input chooses. Whatever comes, the getter hands on only bytes of the
// real blobs at their real offsets, counts no more than it was given, and
// ends with an error or a finish, never a crash or a stall.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lattin-tree/encoder.hpp"
#include "lattin-tree/outboard.hpp"
#include "pellix-blobs/protocol/getter.hpp"

namespace {

using namespace pellix::blobs;
using lattin::ChunkNum;
using lattin::ChunkRanges;

class Input {
public:
    Input(const uint8_t* data, size_t size) : rest_(data, size) {}
    uint64_t take(int bytes) {
        uint64_t v = 0;
        for (int i = 0; i < bytes && !rest_.empty(); ++i) {
            v |= uint64_t{rest_[0]} << (8 * i);
            rest_ = rest_.subspan(1);
        }
        return v;
    }
    std::span<const uint8_t> rest() const { return rest_; }
    bool empty() const { return rest_.empty(); }

private:
    std::span<const uint8_t> rest_;
};

void check(bool ok) {
    if (!ok) std::abort();
}

struct Blob {
    std::vector<uint8_t> data;
    lattin::PreOrderOutboard outboard;
};

Blob make_blob(uint64_t size, uint64_t seed) {
    std::vector<uint8_t> data(size);
    for (uint64_t i = 0; i < size; ++i) data[i] = static_cast<uint8_t>(((i + seed) * 2654435761u) >> 13);
    auto outboard = lattin::PreOrderOutboard::create(data, lattin::kBlockSize);
    return {std::move(data), std::move(outboard)};
}

ChunkRanges ranges_from(Input& in, uint64_t size) {
    const uint64_t chunks = ChunkNum::chunks(size).value;
    std::vector<ChunkNum> boundaries;
    const uint64_t count = in.take(1) % 4;
    for (uint64_t i = 0; i < count; ++i) {
        const ChunkNum b(in.take(1) % (chunks + 4));
        if (boundaries.empty() || boundaries.back() < b) boundaries.push_back(b);
    }
    return boundaries.empty() ? ChunkRanges::all() : *ChunkRanges::from_boundaries(boundaries);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    const uint64_t count = 1 + in.take(1) % 4;
    std::vector<Blob> blobs;
    std::vector<ChunkRanges> wanted;
    for (uint64_t i = 0; i < count; ++i) {
        blobs.push_back(make_blob(in.take(2) % 70000, i));
        wanted.push_back(in.take(1) % 3 == 0 ? ChunkRanges() : ranges_from(in, blobs.back().data.size()));
    }
    FetchRequest request{blobs[0].outboard.root(), RangeSpecList::from_ranges(wanted)};

    // The honest response: every selected blob's record.
    std::vector<uint8_t> body;
    for (uint64_t i = 0; i < count; ++i) {
        if (wanted[i].is_empty()) continue;
        const uint64_t n = blobs[i].data.size();
        for (int b = 0; b < 8; ++b) body.push_back(static_cast<uint8_t>(n >> (8 * b)));
        lattin::MemoryReader reader(blobs[i].data);
        lattin::VectorSink sink;
        check(lattin::encode_verified_ranges(reader, blobs[i].outboard, wanted[i], sink).has_value());
        body.insert(body.end(), sink.bytes().begin(), sink.bytes().end());
    }
    const uint64_t mode = in.take(1) % 4;
    if (mode == 0) {
        body.assign(in.rest().begin(), in.rest().end());  // the provider's own bytes
    } else {
        const uint64_t cut = in.take(3);
        if (mode == 1 && !body.empty()) body.resize(cut % body.size());
        if (mode == 2) body.insert(body.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9});
        for (int flips = 0; flips < 4 && !in.empty() && !body.empty(); ++flips) {
            body[in.take(3) % body.size()] ^= static_cast<uint8_t>(in.take(1) | 1);
        }
    }
    const uint64_t piece = 1 + in.take(2) % 20000;

    Getter getter(request);
    std::optional<BlobStart> start = getter.request_sent(100);
    std::size_t fed = 0;
    uint64_t offset = 0;
    for (uint64_t steps = 0;; ++steps) {
        check(steps < 10'000'000);
        if (start && std::holds_alternative<StartRoot>(*start)) {
            offset = 0;
            getter.begin_blob(blobs[0].outboard.root());
        } else if (start && std::holds_alternative<StartChild>(*start)) {
            const uint64_t index = std::get<StartChild>(*start).child_index;
            if (index + 1 >= count) {
                getter.finish_at_child();
            } else {
                offset = index + 1;
                getter.begin_blob(blobs[offset].outboard.root());
            }
        }
        start.reset();
        auto event = getter.poll();
        if (std::holds_alternative<Getter::NeedBytes>(event)) {
            if (fed == body.size()) {
                getter.push_end();
            } else {
                const std::size_t n = std::min<std::size_t>(piece, body.size() - fed);
                getter.push(std::span(body).subspan(fed, n));
                fed += n;
            }
            continue;
        }
        if (auto* item = std::get_if<Getter::Item>(&event)) {
            check(getter.child_offset() == offset);
            if (const auto* leaf = std::get_if<lattin::VerifiedLeaf>(&item->item)) {
                const auto& real = blobs[offset].data;
                check(leaf->offset + leaf->data.size() <= real.size());
                check(std::equal(leaf->data.begin(), leaf->data.end(),
                                 real.begin() + static_cast<std::ptrdiff_t>(leaf->offset)));
            }
            continue;
        }
        if (std::holds_alternative<Getter::Header>(event)) continue;
        if (auto* end = std::get_if<Getter::BlobEnd>(&event)) {
            start = std::move(end->next);
            continue;
        }
        if (auto* done = std::get_if<Getter::Finished>(&event)) {
            check(done->response_bytes <= fed);
            check(done->trailing.size() <= 8);
        }
        break;  // finished, or a step error
    }
    return 0;
}
