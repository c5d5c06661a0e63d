// Fuzz target: arbitrary bytes as a request, as the provider reads them.
// Decoding never crashes; what decodes encodes back to a request that
// decodes to the same value; every spec reads as chunk ranges and the walk
// over the list ends or goes on as its last spec says, without stalling.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "pellix-blobs/protocol/request.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pellix::blobs;
    auto request = decode_request(std::span(data, size));
    if (!request) return 0;
    std::vector<uint8_t> again;
    encode_request(*request, again);
    auto back = decode_request(again);
    if (!back || !(*back == *request)) std::abort();
    for (const auto& e : request->get.ranges.entries()) {
        auto ranges = e.spec.to_chunk_ranges();
        // Canonical again: the same set.
        if (!(ChunkRangeSpec::from_chunk_ranges(ranges).to_chunk_ranges() == ranges)) std::abort();
    }
    NonEmptySpecIter it(request->get.ranges);
    uint64_t last = 0;
    for (int i = 0; i < 64; ++i) {
        auto item = it.next();
        if (!item) break;
        if (i > 0 && item->offset <= last) std::abort();
        if (item->spec->is_empty()) std::abort();
        last = item->offset;
    }
    return 0;
}
