// Blob tickets: the text one node hands another so that it can fetch a blob
// (the providing node's address, the blob's hash and format).
//
// Text form: "blob" and the lower-case, unpadded base32 (RFC 4648 alphabet)
// of the binary body. The body, in the compact form (varints unsigned
// LEB128):
//   varint   variant, always 0
//   32       node id, the compressed Ed25519 public key
//   1        relay URL present (0 or 1); when 1: varint length, UTF-8 text
//   varint   direct address count, then each address in ascending order:
//              varint kind (0 IPv4, 1 IPv6), 4 or 16 address bytes,
//              varint port (at most 3 bytes)
//   varint   format (0 Raw, 1 HashSeq)
//   32       hash
// A ticket without relay and addresses has a 68-byte body and 113
// characters of text.
//
// Tickets come from outside (through the hosted backend): the reader accepts
// a relay URL only with the scheme http or https, and at most
// `kMaxTicketAddresses` direct addresses; the writer never writes more, so
// its tickets always read back. Plain values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellix-blobs/store/types.hpp"
#include "pellix-blobs/util/base32.hpp"
#include "pellix/base/node_addr.hpp"

namespace pellix::blobs {

inline constexpr std::size_t kMaxTicketAddresses = 16;

// Why a ticket's body does not decode.
struct TicketBodyError {
    enum class Kind : uint8_t {
        UnexpectedEnd,  // the body ends inside a field
        BadVarint,      // a varint longer than its width allows
        BadOptionTag,   // the relay presence byte is not 0 or 1
        InvalidUtf8,    // the relay URL is not UTF-8
        ValueRejected,  // unknown variant, kind or format; no Ed25519 point; a refused URL; too many addresses
    };
    Kind kind = Kind::ValueRejected;
    std::string detail;

    std::string to_string() const;
    friend bool operator==(const TicketBodyError&, const TicketBodyError&) = default;
};

// Checked in this order: the kind prefix, the base32 text, the body.
struct TicketError {
    enum class Kind : uint8_t { WrongKind, BadBase32, BadBody };
    Kind kind = Kind::WrongKind;
    Base32Error base32;    // BadBase32
    TicketBodyError body;  // BadBody

    // "wrong prefix, expected blob", "invalid base32: ...", "invalid ticket body: ...".
    std::string to_string() const;
};

class BlobTicket {
public:
    // Keeps the first `kMaxTicketAddresses` direct addresses of `node`.
    BlobTicket(NodeAddr node, Hash hash, BlobFormat format);

    const NodeAddr& node_addr() const { return node_; }
    const Hash& hash() const { return hash_; }
    BlobFormat format() const { return format_; }

    std::vector<uint8_t> to_bytes() const;
    static std::expected<BlobTicket, TicketBodyError> from_bytes(std::span<const uint8_t> body);

    // The text form.
    std::string serialize() const;
    static std::expected<BlobTicket, TicketError> deserialize(std::string_view text);

    friend bool operator==(const BlobTicket&, const BlobTicket&) = default;

private:
    NodeAddr node_;
    Hash hash_;
    BlobFormat format_;
};

}  // namespace pellix::blobs
