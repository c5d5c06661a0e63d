// A hash sequence: a blob whose bytes are the 32-byte hashes of other blobs,
// back to back, the root of a collection of children. Child i is the hash
// at bytes [32 i, 32 i + 32). Owns its bytes; read front to back.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "lattin-tree/hash.hpp"
#include "pellix-blobs/store/entry.hpp"

namespace pellix::blobs {

// The longest hash sequence this node reads into memory, as a provider or
// as a getter: 262,144 children.
inline constexpr uint64_t kMaxHashSeqBytes = 8u << 20;

class HashSeq {
public:
    // "invalid hash sequence" unless the length is a multiple of 32.
    static std::expected<HashSeq, std::string> try_from_bytes(SharedBytes bytes);

    // The number of hashes left.
    uint64_t len() const { return (bytes_.size() - pos_) / 32; }
    std::optional<lattin::Hash> pop_front();
    // Removes `n` hashes when at least `n` are left; otherwise changes
    // nothing and says so.
    bool drop_front(uint64_t n);
    std::vector<lattin::Hash> to_vec() const;

private:
    explicit HashSeq(SharedBytes bytes) : bytes_(std::move(bytes)) {}
    SharedBytes bytes_;
    std::size_t pos_ = 0;
};

}  // namespace pellix::blobs
