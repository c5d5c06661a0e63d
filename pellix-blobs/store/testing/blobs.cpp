/*
 * Builds blobs for tests: the verified items of a whole blob, and an import command for bytes held
 * in memory. Both start from an outboard computed with the store's block size, whose root becomes
 * the hash.
 */
#include "pellix-blobs/store/testing/blobs.hpp"

#include "lattin-tree/chunk_ranges.hpp"
#include "lattin-tree/decoder.hpp"
#include "lattin-tree/encoder.hpp"
#include "lattin-tree/outboard.hpp"
#include "platform/panic.hpp"

namespace pellix::blobs::testing {

VerifiedBlob verified_blob(std::vector<uint8_t> data) {
    auto ob = lattin::PreOrderOutboard::create(data, kStoreBlockSize);
    VerifiedBlob out{ob.root(), data, ob.data(), {}};
    lattin::MemoryReader reader(data);
    lattin::VectorSink sink;
    // Encodes every chunk into a byte response and then decodes it again, so each item kept has
    // been checked against the root. Any encode or decode failure aborts the test.
    auto encoded = lattin::encode_verified_ranges(reader, ob, lattin::ChunkRanges::all(), sink);
    SLV_ASSERT(encoded.has_value(), "encoding a test blob failed");
    lattin::ResponseDecoder decoder(ob.root(), lattin::ChunkRanges::all(), data.size(), kStoreBlockSize);
    lattin::MemorySource source(sink.bytes());
    while (auto item = decoder.next(source)) {
        SLV_ASSERT(item->has_value(), "decoding a test blob failed");
        out.items.push_back(std::move(**item));
    }
    return out;
}

ImportCommand memory_import(const std::vector<uint8_t>& data, BlobFormat format) {
    auto ob = lattin::PreOrderOutboard::create(data, kStoreBlockSize);
    ImportCommand cmd{{ob.root(), format}, ImportSource::memory(data), data.size(), std::nullopt};
    // An empty outboard leaves the command's optional outboard unset.
    if (!ob.data().empty()) cmd.outboard = ob.data();
    return cmd;
}

}  // namespace pellix::blobs::testing
