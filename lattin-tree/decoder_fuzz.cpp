// Fuzz target: a valid response for a blob and request chosen by the input,
// damaged by the input (flipped bytes, a cut), fed to the decoder. Whatever
// it is given, the decoder must hand on only bytes and pairs of the real blob
// and end every damaged body with an error, never a crash.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "lattin-tree/decoder.hpp"
#include "lattin-tree/encoder.hpp"
#include "lattin-tree/outboard.hpp"

namespace {

// Reads little-endian integers of up to three bytes from the fuzz input. Once the input is used
// up, missing bytes read as zero, so every `take` is defined whatever the input's length.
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
    bool empty() const { return rest_.empty(); }

private:
    std::span<const uint8_t> rest_;
};

// Aborting makes the fuzzer record the input as a crash.
void check(bool ok) {
    if (!ok) {
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace lattin;
    Input in(data, size);
    const uint64_t blob_size = in.take(3) % 300000;
    // The blob's bytes depend only on their index, so they use no input bytes and the same input
    // always gives the same blob.
    std::vector<uint8_t> blob(blob_size);
    for (uint64_t i = 0; i < blob_size; ++i) {
        blob[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
    }
    const uint64_t chunks = ChunkNum::chunks(blob_size).value;
    std::vector<ChunkNum> boundaries;
    const uint64_t count = in.take(1) % 6;
    for (uint64_t i = 0; i < count; ++i) {
        // Boundaries may reach 20 chunks past the blob's end, so requests beyond it exercise
        // truncation.
        const ChunkNum b(in.take(2) % (chunks + 20));
        // Draws that do not increase are dropped, which keeps the list strictly increasing and
        // makes the dereference of `from_boundaries` below valid.
        if (boundaries.empty() || boundaries.back() < b) {
            boundaries.push_back(b);
        }
    }
    const ChunkRanges request =
        boundaries.empty() ? ChunkRanges::all() : *ChunkRanges::from_boundaries(boundaries);

    auto outboard = PreOrderOutboard::create(blob, kBlockSize);
    MemoryReader reader(blob);
    VectorSink sink;
    // Encoding from an intact outboard and blob is required to succeed.
    check(encode_verified_ranges(reader, outboard, request, sink).has_value());
    std::vector<uint8_t> body = sink.take();
    const std::vector<uint8_t> original = body;

    const uint64_t cut = in.take(3);
    // One in four `cut` values truncates the body to a length below its size, so a cut always
    // removes at least one byte.
    if (cut % 4 == 0 && !body.empty()) {
        body.resize(cut / 4 % body.size());
    }
    while (!in.empty() && !body.empty()) {
        const uint64_t pos = in.take(3) % body.size();
        // XOR with an odd value always changes the byte; two flips at the same position can
        // cancel, which the final comparison with `original` allows for.
        body[pos] ^= static_cast<uint8_t>(in.take(1) | 1);
    }

    ResponseDecoder decoder(outboard.root(), request, blob_size, kBlockSize);
    MemorySource source(body);
    bool failed = false;
    while (auto item = decoder.next(source)) {
        if (!*item) {
            failed = true;
            break;
        }
        if (const auto* leaf = std::get_if<VerifiedLeaf>(&**item)) {
            // Every verified leaf must lie inside the blob and equal its real bytes at that
            // offset.
            check(leaf->offset + leaf->data.size() <= blob_size);
            check(std::equal(leaf->data.begin(), leaf->data.end(),
                             blob.begin() + static_cast<std::ptrdiff_t>(leaf->offset)));
        } else {
            const auto& parent = std::get<VerifiedParent>(**item);
            const auto stored = outboard.load(parent.node);
            // Every verified pair must belong to a node the outboard knows and equal the pair
            // stored there, where one is stored.
            check(stored.has_value());
            if (stored->has_value()) {
                check(**stored == parent.pair);
            }
        }
    }
    // The decoder must fail exactly when the body differs from the encoder's output.
    check(failed == (body != original));
    return 0;
}
