#include "platform/blake3/blake3.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

#include "blake3.h"
#include "platform/panic.hpp"

// Internal entry points of the C implementation (blake3_impl.h). That header
// is written for C and not for inclusion here, so the few functions the tree
// needs are declared directly; the dispatch behind them picks the widest SIMD
// implementation the CPU offers.
extern "C" {
void blake3_compress_in_place(uint32_t cv[8], const uint8_t block[64], uint8_t block_len,
                              uint64_t counter, uint8_t flags);
void blake3_hash_many(const uint8_t* const* inputs, size_t num_inputs, size_t blocks,
                      const uint32_t key[8], uint64_t counter, bool increment_counter,
                      uint8_t flags, uint8_t flags_start, uint8_t flags_end, uint8_t* out);
size_t blake3_simd_degree(void);
}

namespace selvras::blake3 {
namespace {

static_assert(std::endian::native == std::endian::little,
              "chaining values are stored as little-endian words");

constexpr uint32_t kIv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                             0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};

// Domain flags of the compression function.
constexpr uint8_t kChunkStart = 1 << 0;
constexpr uint8_t kChunkEnd = 1 << 1;
constexpr uint8_t kParent = 1 << 2;
constexpr uint8_t kRoot = 1 << 3;

static_assert(sizeof(Digest) == kOutLen, "digests are stored back to back");

// The C dispatch caches the CPU features in a plain global on first use;
// probing once before main keeps threads from racing to fill it in.
[[maybe_unused]] const size_t kDispatchProbed = blake3_simd_degree();

constexpr size_t kBlocksPerChunk = kChunkLen / kBlockLen;

// Chunks hashed side by side before their parents are merged. Wider batches
// keep more SIMD lanes busy on the upper parent levels; 256 chunks need 8 KiB
// of chaining values on the stack per buffer.
constexpr size_t kBatchChunks = 256;

Digest to_digest(const uint32_t cv[8]) {
    Digest out;
    std::memcpy(out.data(), cv, kOutLen);
    return out;
}

// Chaining value (or root output) of one chunk of at most 1024 bytes.
Digest chunk_cv(const uint8_t* input, size_t len, uint64_t counter, bool is_root) {
    uint32_t cv[8];
    std::memcpy(cv, kIv, sizeof cv);
    const size_t blocks = len == 0 ? 1 : (len + kBlockLen - 1) / kBlockLen;
    for (size_t b = 0; b < blocks; ++b) {
        uint8_t flags = 0;
        if (b == 0) {
            flags |= kChunkStart;
        }
        if (b + 1 == blocks) {
            flags |= kChunkEnd;
            if (is_root) {
                flags |= kRoot;
            }
        }
        const size_t block_len = std::min(kBlockLen, len - b * kBlockLen);
        if (block_len == kBlockLen) {
            blake3_compress_in_place(cv, input + b * kBlockLen, kBlockLen, counter, flags);
        } else {
            uint8_t block[kBlockLen] = {};
            if (block_len > 0) {
                std::memcpy(block, input + b * kBlockLen, block_len);
            }
            blake3_compress_in_place(cv, block, static_cast<uint8_t>(block_len), counter, flags);
        }
    }
    return to_digest(cv);
}

Digest parent_cv(const uint8_t block[kBlockLen], bool is_root) {
    uint32_t cv[8];
    std::memcpy(cv, kIv, sizeof cv);
    blake3_compress_in_place(cv, block, kBlockLen, 0, is_root ? kParent | kRoot : kParent);
    return to_digest(cv);
}

// Chaining values of `count` whole chunks, written to `out` (32 bytes each).
void hash_chunks(const uint8_t* input, size_t count, uint64_t counter, uint8_t* out) {
    const uint8_t* inputs[kBatchChunks];
    SLV_ASSERT(count <= kBatchChunks, "chunk batch larger than its pointer table");
    for (size_t i = 0; i < count; ++i) {
        inputs[i] = input + i * kChunkLen;
    }
    blake3_hash_many(inputs, count, kBlocksPerChunk, kIv, counter, true, 0, kChunkStart, kChunkEnd,
                     out);
}

// Merges `count` adjacent pairs of chaining values (64 bytes each, back to
// back in `cvs`) into their parents' chaining values in `out`.
void hash_parents(const uint8_t* cvs, size_t count, uint8_t* out) {
    const uint8_t* inputs[kBatchChunks / 2];
    SLV_ASSERT(count <= kBatchChunks / 2, "parent batch larger than its pointer table");
    for (size_t i = 0; i < count; ++i) {
        inputs[i] = cvs + i * 2 * kOutLen;
    }
    blake3_hash_many(inputs, count, 1, kIv, 0, false, kParent, 0, 0, out);
}

// Reduces `count` chaining values of consecutive subtrees (all but the last a
// full power of two of equal size) to the value of their common subtree. At
// each level neighbours pair up and an odd last value moves up unchanged,
// which gives exactly BLAKE3's left-heavy tree shape.
Digest reduce(uint8_t* cvs, uint8_t* scratch, size_t count, bool is_root) {
    while (count > 1) {
        if (count == 2) {
            return parent_cv(cvs, is_root);
        }
        const size_t pairs = count / 2;
        hash_parents(cvs, pairs, scratch);
        if (count % 2 == 1) {
            std::memcpy(scratch + pairs * kOutLen, cvs + (count - 1) * kOutLen, kOutLen);
        }
        count = pairs + count % 2;
        std::swap(cvs, scratch);
    }
    Digest out;
    std::memcpy(out.data(), cvs, kOutLen);
    return out;
}

Digest subtree(const uint8_t* input, size_t len, uint64_t counter, bool is_root) {
    if (len <= kChunkLen) {
        return chunk_cv(input, len, counter, is_root);
    }
    const size_t chunks = (len + kChunkLen - 1) / kChunkLen;
    if (chunks > kBatchChunks) {
        // BLAKE3's left subtree is the largest power of two of chunks that
        // leaves a non-empty right subtree.
        const size_t left_chunks = std::bit_floor(chunks - 1);
        const size_t left_len = left_chunks * kChunkLen;
        const Digest left = subtree(input, left_len, counter, false);
        const Digest right =
            subtree(input + left_len, len - left_len, counter + left_chunks, false);
        return parent_hash(left, right, is_root);
    }
    alignas(64) uint8_t cvs[kBatchChunks * kOutLen];
    alignas(64) uint8_t scratch[kBatchChunks / 2 * kOutLen];
    const size_t full = len / kChunkLen;
    const size_t whole = full == chunks ? full : chunks - 1;
    hash_chunks(input, whole, counter, cvs);
    if (whole < chunks) {
        const Digest tail =
            chunk_cv(input + whole * kChunkLen, len - whole * kChunkLen, counter + whole, false);
        std::memcpy(cvs + whole * kOutLen, tail.data(), kOutLen);
    }
    return reduce(cvs, scratch, chunks, is_root);
}

}  // namespace

Digest hash(std::span<const uint8_t> input) {
    blake3_hasher hasher;
    blake3_hasher_init(&hasher);
    blake3_hasher_update(&hasher, input.data(), input.size());
    Digest out;
    blake3_hasher_finalize(&hasher, out.data(), out.size());
    return out;
}

struct Hasher::State {
    blake3_hasher hasher;
};

Hasher::Hasher() : state_(std::make_unique<State>()) { blake3_hasher_init(&state_->hasher); }
Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::span<const uint8_t> bytes) { blake3_hasher_update(&state_->hasher, bytes.data(), bytes.size()); }

Digest Hasher::finalize() const {
    Digest out;
    blake3_hasher_finalize(&state_->hasher, out.data(), out.size());
    return out;
}

Digest subtree_hash(std::span<const uint8_t> input, uint64_t chunk_counter, bool is_root) {
    SLV_ASSERT(!is_root || chunk_counter == 0, "a root subtree must start at chunk 0");
    return subtree(input.data(), input.size(), chunk_counter, is_root);
}

Digest parent_hash(const Digest& left, const Digest& right, bool is_root) {
    uint8_t block[kBlockLen];
    std::memcpy(block, left.data(), kOutLen);
    std::memcpy(block + kOutLen, right.data(), kOutLen);
    return parent_cv(block, is_root);
}

void chunk_group_chaining_values(std::span<const uint8_t> input, unsigned chunk_log,
                                 uint64_t first_chunk, std::span<Digest> out) {
    SLV_ASSERT(chunk_log < 32, "chunk group size out of range");
    const size_t group_chunks = size_t{1} << chunk_log;
    const size_t group_len = group_chunks * kChunkLen;
    SLV_ASSERT(input.size() == out.size() * group_len,
               "input is not a whole number of chunk groups");
    if (group_chunks > kBatchChunks) {
        for (size_t g = 0; g < out.size(); ++g) {
            out[g] = subtree(input.data() + g * group_len, group_len,
                             first_chunk + g * group_chunks, false);
        }
        return;
    }
    if (group_chunks == 1) {
        // A one-chunk group is its chunk: no parents to merge.
        for (size_t done = 0; done < out.size();) {
            const size_t n = std::min(kBatchChunks, out.size() - done);
            hash_chunks(input.data() + done * kChunkLen, n, first_chunk + done, out[done].data());
            done += n;
        }
        return;
    }
    alignas(64) uint8_t cvs[kBatchChunks * kOutLen];
    alignas(64) uint8_t scratch[kBatchChunks / 2 * kOutLen];
    const size_t batch_groups = kBatchChunks / group_chunks;
    for (size_t done = 0; done < out.size();) {
        const size_t groups = std::min(batch_groups, out.size() - done);
        size_t count = groups * group_chunks;
        hash_chunks(input.data() + done * group_len, count, first_chunk + done * group_chunks, cvs);
        // Groups are powers of two of chunks, so pairs never straddle two
        // groups: merging every level of all groups at once is the same as
        // merging each group on its own, with wider SIMD batches.
        uint8_t* level = cvs;
        uint8_t* next = scratch;
        for (unsigned l = 0; l < chunk_log; ++l) {
            count /= 2;
            uint8_t* target = l + 1 == chunk_log ? out[done].data() : next;
            hash_parents(level, count, target);
            std::swap(level, next);
        }
        done += groups;
    }
}

std::size_t simd_degree() {
    return blake3_simd_degree();
}

}  // namespace selvras::blake3
