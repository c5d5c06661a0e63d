/*
 * Wraps bytes that are checked once to hold whole 32-byte hashes and reads them through the offset
 * pos_: popping or dropping only moves pos_, and len and to_vec count from it to the end.
 */
#include "pellix-blobs/protocol/hash_seq.hpp"

namespace pellix::blobs {

std::expected<HashSeq, std::string> HashSeq::try_from_bytes(SharedBytes bytes) {
    if (bytes.size() % 32 != 0) return std::unexpected(std::string("invalid hash sequence"));
    return HashSeq(std::move(bytes));
}

std::optional<lattin::Hash> HashSeq::pop_front() {
    if (len() == 0) return std::nullopt;
    const auto h = lattin::Hash::from_bytes(bytes_.span().subspan(pos_).first<32>());
    pos_ += 32;
    return h;
}

bool HashSeq::drop_front(uint64_t n) {
    if (n > len()) return false;
    // n is at most len(), so pos_ never passes the end of the bytes.
    pos_ += static_cast<std::size_t>(n) * 32;
    return true;
}

std::vector<lattin::Hash> HashSeq::to_vec() const {
    std::vector<lattin::Hash> out;
    out.reserve(static_cast<std::size_t>(len()));
    for (std::size_t at = pos_; at < bytes_.size(); at += 32) {
        out.push_back(lattin::Hash::from_bytes(bytes_.span().subspan(at).first<32>()));
    }
    return out;
}

}  // namespace pellix::blobs
