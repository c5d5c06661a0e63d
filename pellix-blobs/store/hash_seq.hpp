// Hash sequences: a blob whose bytes are a list of hashes, hash i at bytes
// 32·i to 32·i + 31, with no header, count or terminator. Stored with the
// format `HashSeq`, it makes one transferable unit of its children.
//
//   auto seq = HashSeq::try_from_bytes(bytes);   // "invalid hash sequence" unless 32·n bytes
//   while (auto h = seq->pop_front()) ...        // the first hash, the rest stays
//
// A `HashSeq` is a view of shared, immutable bytes: copies and consuming
// operations never copy the hashes. Plain value; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "pellix-blobs/store/entry.hpp"
#include "pellix-blobs/store/types.hpp"
#include "platform/runtime/awaitable.hpp"

namespace pellix::blobs {

class HashSeq {
public:
    HashSeq() = default;

    // Fails with "invalid hash sequence" (InvalidData) when the length is
    // not a multiple of 32.
    static std::expected<HashSeq, IoError> try_from_bytes(SharedBytes bytes);
    static HashSeq from_hashes(std::span<const Hash> hashes);

    // The first hash, taken off the sequence; none when it is empty.
    std::optional<Hash> pop_front();
    // Drops the first `n` hashes when at least `n` remain and says so;
    // otherwise changes nothing.
    bool drop_front(uint64_t n);

    uint64_t len() const { return bytes_.size() / 32; }
    bool empty() const { return bytes_.empty(); }
    Hash at(uint64_t i) const;
    const SharedBytes& bytes() const { return bytes_; }
    friend bool operator==(const HashSeq&, const HashSeq&) = default;

private:
    explicit HashSeq(SharedBytes bytes) : bytes_(std::move(bytes)) {}
    SharedBytes bytes_;
};

// The whole content of the entry as a hash sequence, and its number of
// hashes. Reads no more than `max_bytes` (a longer blob fails with
// InvalidData, "hash sequence too long"): the data comes from the store but
// may have been received from anyone.
selvras::rt::awaitable<std::expected<std::pair<HashSeq, uint64_t>, IoError>> parse_hash_seq(
    LattinFileHandle entry, uint64_t max_bytes = UINT64_MAX);

}  // namespace pellix::blobs
