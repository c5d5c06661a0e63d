/*
 * Checks the BLAKE3 layer two ways: against the b3sum tool's output, and against itself, where the
 * incremental Hasher, a root subtree_hash and two non-root subtrees joined by a root parent_hash
 * must all equal the one-shot hash. Batched chunk_group_chaining_values must equal per-group
 * subtree_hash. Every input comes from pattern(), so a size alone fixes the bytes, and kSizes
 * supplies lengths on both sides of each boundary.
 */
#include "platform/blake3/blake3.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace selvras::blake3 {
namespace {

// Bytes cycle 0..250, and 251 divides neither 64 nor 1024, so consecutive blocks and chunks hold
// different bytes and a wrong offset or counter changes the result.
std::vector<uint8_t> pattern(size_t len) {
    std::vector<uint8_t> v(len);
    for (size_t i = 0; i < len; ++i) {
        v[i] = static_cast<uint8_t>(i % 251);
    }
    return v;
}

// Lowercase, high nibble first, two characters per byte: 0xAB gives "ab". This is the form b3sum
// prints, so the strings compare directly.
std::string hex(const Digest& d) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t b : d) {
        s += kDigits[b >> 4];
        s += kDigits[b & 15];
    }
    return s;
}

// The hash that the b3sum tool prints for `data`.
std::string b3sum(const std::vector<uint8_t>& data) {
    // The process id in the file name keeps concurrently running test binaries from writing the
    // same temporary file.
    const auto path = std::filesystem::temp_directory_path() /
                      ("blake3_test_" + std::to_string(::getpid()) + ".bin");
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    const std::string command = "b3sum --no-names '" + path.string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buf[128];
    // If popen failed the loop never runs and the empty result fails the comparison rather than
    // crashing.
    while (pipe != nullptr && std::fgets(buf, sizeof buf, pipe) != nullptr) {
        out += buf;
    }
    if (pipe != nullptr) {
        ::pclose(pipe);
    }
    std::filesystem::remove(path);
    // With --no-names b3sum prints only the hex digest and a newline; trimming leaves 64 hex
    // characters to compare.
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) {
        out.pop_back();
    }
    return out;
}

// Sizes around every boundary the implementation treats specially: blocks,
// chunks, SIMD widths and the 256-chunk batch.
const std::vector<size_t> kSizes = {0,
                                    1,
                                    63,
                                    64,
                                    65,
                                    1023,
                                    1024,
                                    1025,
                                    2048,
                                    3072 + 5,
                                    16383,
                                    16384,
                                    16385,
                                    31 * 1024,
                                    100000,
                                    256 * 1024 - 1,
                                    256 * 1024,
                                    256 * 1024 + 1,
                                    257 * 1024,
                                    600 * 1024 + 77,
                                    1024 * 1024 + 1};

TEST(Blake3, HashMatchesReferenceTool) {
    for (size_t len :
         {size_t{0}, size_t{1}, size_t{1025}, size_t{16385}, size_t{1024 * 1024 + 1}}) {
        const auto data = pattern(len);
        EXPECT_EQ(hex(hash(data)), b3sum(data)) << "size " << len;
    }
}

// A stream hashed in uneven pieces (split inside blocks and chunks) hashes
// as the whole.
TEST(Blake3, HasherInPiecesIsThePlainHash) {
    for (size_t len : kSizes) {
        const auto data = pattern(len);
        Hasher hasher;
        // Step sizes run 1, 10, 37, 118, 361, 1090, so pieces start at offsets 0, 1, 11, 48, 166,
        // 527, 1617 and cut inside blocks and chunks. The min clamps the last piece to the bytes
        // left.
        for (size_t at = 0, step = 1; at < len; at += step, step = step * 3 + 7) {
            hasher.update(std::span(data).subspan(at, std::min(step, len - at)));
        }
        EXPECT_EQ(hasher.finalize(), hash(data)) << "size " << len;
    }
}

TEST(Blake3, RootSubtreeIsThePlainHash) {
    for (size_t len : kSizes) {
        const auto data = pattern(len);
        EXPECT_EQ(subtree_hash(data, 0, true), hash(data)) << "size " << len;
    }
}

// Splitting an input where BLAKE3 splits it and joining the two non-root
// subtrees with a root parent must give the plain hash: this pins the chunk
// counters, the non-root flags and the tree shape of both halves.
TEST(Blake3, SubtreesJoinToThePlainHash) {
    for (size_t len : kSizes) {
        // At most one chunk has no parent node to split at.
        if (len <= kChunkLen) {
            continue;
        }
        const auto data = pattern(len);
        const size_t chunks = (len + kChunkLen - 1) / kChunkLen;
        // The left subtree gets the largest power of two of chunks strictly below the total. For
        // 3077 bytes: 4 chunks, bit_floor(3) is 2, so the left half is 2048 bytes at counter 0 and
        // the right half is 1029 bytes at counter 2. Since len exceeds one chunk, chunks - 1 is at
        // least 1 and bit_floor is never 0.
        const size_t left_chunks = std::bit_floor(chunks - 1);
        const std::span<const uint8_t> all(data);
        const Digest left = subtree_hash(all.first(left_chunks * kChunkLen), 0, false);
        const Digest right = subtree_hash(all.subspan(left_chunks * kChunkLen), left_chunks, false);
        EXPECT_EQ(parent_hash(left, right, true), hash(data)) << "size " << len;
        // The non-root parent is a chaining value, so it must differ from the final hash of the
        // same children.
        EXPECT_NE(parent_hash(left, right, false), hash(data)) << "size " << len;
    }
}

TEST(Blake3, ChunkGroupsMatchSubtreeHashes) {
    struct Case {
        unsigned chunk_log;
        size_t groups;
        uint64_t first_chunk;
    };
    // Group counts reach past every SIMD width (300 single chunks, 40 groups of 16), and groups go
    // up to 256 and 512 chunks. Each first_chunk is a multiple of its group size, as whole
    // subtrees need.
    const Case cases[] = {
        {0, 1, 0},   {0, 300, 7}, {1, 5, 2},   {4, 1, 16},  {4, 17, 0},
        {4, 40, 48}, {5, 9, 32},  {8, 2, 256}, {9, 3, 512},
    };
    for (const Case& c : cases) {
        const size_t group_len = (size_t{1} << c.chunk_log) * kChunkLen;
        const auto data = pattern(c.groups * group_len);
        std::vector<Digest> got(c.groups);
        chunk_group_chaining_values(data, c.chunk_log, c.first_chunk, got);
        for (size_t g = 0; g < c.groups; ++g) {
            const auto group = std::span<const uint8_t>(data).subspan(g * group_len, group_len);
            // For chunk_log 4, first_chunk 48 and g 2, the group starts at chunk 48 + 32 = 80.
            const uint64_t start = c.first_chunk + (g << c.chunk_log);
            ASSERT_EQ(got[g], subtree_hash(group, start, false))
                << "chunk_log " << c.chunk_log << " group " << g;
        }
    }
}

TEST(Blake3, ChunkCounterChangesTheChainingValue) {
    const auto data = pattern(16384);
    // The same 16 chunks give a different value at counter 16, so the counter is really mixed in.
    EXPECT_NE(subtree_hash(data, 0, false), subtree_hash(data, 16, false));
    const auto chunk = pattern(100);
    EXPECT_NE(subtree_hash(chunk, 0, false), subtree_hash(chunk, 1, false));
    // Counter 0 as a non-root chunk still differs from the root hash of the same bytes.
    EXPECT_NE(subtree_hash(chunk, 0, false), hash(chunk));
}

TEST(Blake3, ReportsASimdDegree) {
    const size_t degree = simd_degree();
    EXPECT_TRUE(degree == 1 || degree == 4 || degree == 8 || degree == 16) << degree;
}

}  // namespace
}  // namespace selvras::blake3
