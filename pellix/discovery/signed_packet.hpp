// Signed packets: a node's DNS records signed with its key, as uploaded to a
// record server and served by it.
//
// Byte layout (all of it the packet's own form; a record server keeps and
// returns it whole):
//
//   offset  size     field
//   0       32       public key (Ed25519, the node id)
//   32      64       signature
//   96      8        timestamp, microseconds since 1970-01-01 UTC, big-endian
//   104     n<=1000  encoded DNS message holding the records
//
// The signature covers "3:seqi" <timestamp in decimal> "e1:v" <n in decimal>
// ":" <the n bytes of the DNS message>. The upload body is the packet less
// its first 32 bytes (the key goes in the URL instead).
//
// The records of the DNS message are named under the signer's zone: a
// relative name gets the z-base-32 text of the public key appended.
// Immutable value; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "pellix-relay/dns/message.hpp"
#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"

namespace pellix {

class SignedPacket {
public:
    static constexpr std::size_t kMaxDnsPacket = 1000;
    static constexpr std::size_t kHeader = 32 + 64 + 8;

    // Puts `records` under the key's zone, encodes them as an authoritative
    // response and signs it with `timestamp_us`. Fails when a name cannot be
    // encoded or the message exceeds 1000 bytes.
    static std::expected<SignedPacket, Error> build(const SecretKey& key, const std::vector<dns::Record>& records,
                                                    uint64_t timestamp_us);
    // Reads a whole packet and checks it: the key, the signature, the size
    // and that the DNS message parses. Errors name the fault.
    static std::expected<SignedPacket, Error> from_bytes(std::span<const uint8_t> bytes);
    // The upload form: the packet without its key, whose key came separately.
    static std::expected<SignedPacket, Error> from_relay_payload(const PublicKey& key,
                                                                 std::span<const uint8_t> payload);

    const PublicKey& public_key() const { return key_; }
    uint64_t timestamp_us() const { return timestamp_us_; }
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::span<const uint8_t> signature() const { return std::span(bytes_).subspan(32, 64); }
    std::span<const uint8_t> encoded_dns() const { return std::span(bytes_).subspan(kHeader); }
    std::span<const uint8_t> relay_payload() const { return std::span(bytes_).subspan(32); }
    // The records, named under the zone (as they are served).
    const dns::Message& message() const { return message_; }

    // The bytes the signature covers.
    static std::vector<uint8_t> signable(uint64_t timestamp_us, std::span<const uint8_t> encoded_dns);

private:
    SignedPacket(PublicKey key, uint64_t timestamp_us, std::vector<uint8_t> bytes, dns::Message message)
        : key_(key), timestamp_us_(timestamp_us), bytes_(std::move(bytes)), message_(std::move(message)) {}
    PublicKey key_;
    uint64_t timestamp_us_;
    std::vector<uint8_t> bytes_;
    dns::Message message_;
};

}  // namespace pellix
