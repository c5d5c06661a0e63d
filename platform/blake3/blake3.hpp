// BLAKE3 at the level the verified-streaming tree needs it.
//
// Besides the plain hash of a byte string, the tree works on BLAKE3's inner
// nodes: the non-root chaining value of a run of chunks that starts at a given
// chunk counter, and the parent-node compression of two chaining values in its
// root and non-root forms. The official C implementation only offers the plain
// hasher publicly, so these are built here on its internal SIMD entry points
// (many inputs at once, and the single-block compression), with the CPU
// feature dispatch the implementation does at run time.
//
// Every function is pure and may be called from any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace selvras::blake3 {

inline constexpr std::size_t kOutLen = 32;
inline constexpr std::size_t kBlockLen = 64;
inline constexpr std::size_t kChunkLen = 1024;

// A 32-byte BLAKE3 output: a hash or a chaining value.
using Digest = std::array<uint8_t, kOutLen>;

// The standard BLAKE3 hash of `input`.
Digest hash(std::span<const uint8_t> input);

// The standard BLAKE3 hash of a stream given piece by piece, for files read
// once in buffers. Move-only; one owner at a time.
class Hasher {
public:
    Hasher();
    ~Hasher();
    Hasher(Hasher&&) noexcept;
    Hasher& operator=(Hasher&&) noexcept;
    Hasher(const Hasher&) = delete;
    Hasher& operator=(const Hasher&) = delete;

    void update(std::span<const uint8_t> bytes);
    // The hash of everything given so far (more may follow).
    Digest finalize() const;

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The chaining value of `input` taken as the subtree of a larger input that
// starts at chunk `chunk_counter` (byte offset chunk_counter * 1024).
// `input` must form one whole BLAKE3 subtree: at most one chunk, or a power of
// two of chunks aligned to that many chunks, or the tail of the whole input.
// With `is_root` the result is the final hash instead, which only makes sense
// for a subtree that is the whole input (chunk_counter 0).
Digest subtree_hash(std::span<const uint8_t> input, uint64_t chunk_counter, bool is_root);

// The parent node of two chaining values: its chaining value, or with
// `is_root` the final hash of the input the two children cover.
Digest parent_hash(const Digest& left, const Digest& right, bool is_root);

// Non-root chaining values of `out.size()` consecutive whole chunk groups of
// (1 << chunk_log) chunks each, the first starting at chunk `first_chunk`.
// `input` holds exactly out.size() << chunk_log chunks. Hashing many groups in
// one call keeps every SIMD lane busy, also for the parent nodes inside the
// groups, so this is the fast path for long runs of data.
void chunk_group_chaining_values(std::span<const uint8_t> input, unsigned chunk_log,
                                 uint64_t first_chunk, std::span<Digest> out);

// How many inputs the selected SIMD implementation compresses at once
// (16 with AVX-512, 8 with AVX2, 4 with SSE, 1 without).
std::size_t simd_degree();

}  // namespace selvras::blake3
