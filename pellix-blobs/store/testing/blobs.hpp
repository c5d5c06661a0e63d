// Blobs for the store's tests: patterned bytes, their verified batches and
// ready import commands.
#pragma once

#include <cstdint>
#include <vector>

#include "lattin-tree/test_support.hpp"
#include "pellix-blobs/store/entry.hpp"
#include "pellix-blobs/store/messages.hpp"

namespace pellix::blobs::testing {

// Bytes that differ from chunk to chunk, so misplaced bytes show: the tree's
// own test pattern.
using lattin::testing::pattern;

struct VerifiedBlob {
    Hash hash;
    std::vector<uint8_t> data;
    std::vector<uint8_t> outboard;
    // Every parent and leaf of the whole blob, verified, in response order.
    std::vector<BatchItem> items;
};
VerifiedBlob verified_blob(std::vector<uint8_t> data);

// The actor's half of an import of `data` from memory.
ImportCommand memory_import(const std::vector<uint8_t>& data, BlobFormat format = BlobFormat::Raw);

}  // namespace pellix::blobs::testing
