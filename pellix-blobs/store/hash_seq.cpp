/*
 * Implements the hash sequence: it checks raw bytes, builds a sequence from hashes, reads by index
 * and consumes from the front by reslicing the shared bytes. A coroutine reads a whole store
 * entry, checks its size against a limit and then parses it.
 */
#include "pellix-blobs/store/hash_seq.hpp"

#include <cstring>

#include "pellix-blobs/store/entry_io.hpp"
#include "platform/panic.hpp"

namespace pellix::blobs {

std::expected<HashSeq, IoError> HashSeq::try_from_bytes(SharedBytes bytes) {
    // For example, 96 bytes give three hashes while 95 or 97 bytes fail; an empty buffer is a
    // valid sequence of zero hashes.
    if (bytes.size() % 32 != 0) return std::unexpected(IoError{IoKind::InvalidData, "invalid hash sequence"});
    return HashSeq(std::move(bytes));
}

HashSeq HashSeq::from_hashes(std::span<const Hash> hashes) {
    std::vector<uint8_t> bytes;
    bytes.reserve(hashes.size() * 32);
    for (const auto& h : hashes) bytes.insert(bytes.end(), h.bytes.begin(), h.bytes.end());
    return HashSeq(SharedBytes(std::move(bytes)));
}

Hash HashSeq::at(uint64_t i) const {
    SLV_ASSERT(i < len(), "hash sequence index out of range");
    Hash h;
    // Hash i starts at byte 32·i, so index 2 reads bytes 64 to 95.
    std::memcpy(h.bytes.data(), bytes_.span().data() + i * 32, 32);
    return h;
}

std::optional<Hash> HashSeq::pop_front() {
    if (empty()) return std::nullopt;
    Hash h = at(0);
    bytes_ = bytes_.slice(32, bytes_.size() - 32);
    return h;
}

bool HashSeq::drop_front(uint64_t n) {
    // Compared as counts, so that n * 32 cannot overflow.
    if (n > len()) return false;
    bytes_ = bytes_.slice(n * 32, bytes_.size() - n * 32);
    return true;
}

selvras::rt::awaitable<std::expected<std::pair<HashSeq, uint64_t>, IoError>> parse_hash_seq(LattinFileHandle entry,
                                                                                          uint64_t max_bytes) {
    auto sizing = current_size(entry);
    auto size = co_await std::move(sizing);
    if (!size) co_return std::unexpected(size.error());
    // The size is checked before any data is read, so an oversized entry is never loaded into
    // memory.
    if (*size > max_bytes) co_return std::unexpected(IoError{IoKind::InvalidData, "hash sequence too long"});
    auto reading = read_data(std::move(entry), 0, *size);
    auto bytes = co_await std::move(reading);
    if (!bytes) co_return std::unexpected(bytes.error());
    auto seq = HashSeq::try_from_bytes(std::move(*bytes));
    if (!seq) co_return std::unexpected(seq.error());
    const uint64_t count = seq->len();
    co_return std::pair{std::move(*seq), count};
}

}  // namespace pellix::blobs
