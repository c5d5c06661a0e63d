// The request a getter writes on a new stream of "/pellix-bytes/4", in the
// compact form (store/codec.hpp), with nothing around it: the end of the
// request is the end of the getter's sending side.
//
//   varint  variant index, always 0 (Get)
//   32      root hash
//   varint  entry count n, then n times:
//     varint  count (offsets the previous spec still holds for)
//     varint  value count k, then k varints: the spec's values
//
// The whole root blob of hash 01 02 .. 20 is
//   00 | 01 02 .. 20 | 02 | 00 01 00 | 01 00           (39 bytes)
// and its whole hash sequence 00 | hash | 01 00 01 00 (37 bytes).
//
// A request is at most `kMaxRequestBytes`: the getter sends nothing longer,
// the provider reads nothing longer. The decoder accepts overlong varints
// within their longest form, lists not in canonical form and bytes after the
// request; it never reserves room for more items than the unread bytes could
// hold. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "pellix-blobs/protocol/range_spec.hpp"

namespace pellix::blobs {

// The application protocol (ALPN) of the blob transfer protocol.
inline constexpr std::string_view kBlobsAlpn = "/pellix-bytes/4";

inline constexpr uint64_t kMaxRequestBytes = 104'857'600;

// The only request there is: variant 0, `Get`.
struct BlobProtocolRequest {
    FetchRequest get;
    friend bool operator==(const BlobProtocolRequest&, const BlobProtocolRequest&) = default;
};

enum class RequestDecodeError : uint8_t {
    UnexpectedEnd,  // the input ends inside a field (also: empty input)
    BadVarint,      // a varint runs past its longest form
    Invalid,        // a variant other than Get
};
std::string_view to_string(RequestDecodeError e);

// Appends the request to `out`.
void encode_request(const BlobProtocolRequest& request, std::vector<uint8_t>& out);
std::expected<BlobProtocolRequest, RequestDecodeError> decode_request(std::span<const uint8_t> bytes);
// The length `encode_request` gives, without encoding.
uint64_t encoded_request_len(const FetchRequest& request);

}  // namespace pellix::blobs
