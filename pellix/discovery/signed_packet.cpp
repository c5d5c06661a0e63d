/*
 * Builds, checks and serialises signed packets. `build` names the records under the signer's zone,
 * encodes and signs them, then lays out the key, the signature, a big-endian timestamp and the DNS
 * bytes. `from_bytes` takes off the key and passes the rest to `from_relay_payload`, which checks
 * the size and the signature before it parses the DNS message. Signing and checking both run over
 * the bytes from `signable`, so both must agree with the header layout.
 */
#include "pellix/discovery/signed_packet.hpp"

#include <fmt/format.h>

#include "pellix/base/base32.hpp"

namespace pellix {

namespace {

// Appends `v` as eight bytes, most significant first; for example 0x0102 becomes six zero bytes,
// then 0x01 and 0x02.
void put_u64(std::vector<uint8_t>& out, uint64_t v) {
    for (int shift = 56; shift >= 0; shift -= 8) {
        out.push_back(static_cast<uint8_t>(v >> shift));
    }
}

}  // namespace

std::vector<uint8_t> SignedPacket::signable(uint64_t timestamp_us, std::span<const uint8_t> encoded_dns) {
    // For timestamp 5 and a 3-byte message the prefix is "3:seqi5e1:v3:", and the three message
    // bytes follow it.
    const auto prefix = fmt::format("3:seqi{}e1:v{}:", timestamp_us, encoded_dns.size());
    std::vector<uint8_t> out(prefix.begin(), prefix.end());
    out.insert(out.end(), encoded_dns.begin(), encoded_dns.end());
    return out;
}

std::expected<SignedPacket, Error> SignedPacket::build(const SecretKey& key, const std::vector<dns::Record>& records,
                                                       uint64_t timestamp_us) {
    const std::string zone = z32_encode(key.public_key().as_bytes());
    dns::Message message;
    message.flags = 0x8400;  // QR, AA
    for (const auto& record : records) {
        auto named = record;
        // An empty name becomes the bare zone, and a name like "_x" becomes "_x.<zone>". The
        // stored message keeps these full names.
        named.name = record.name.empty() ? zone : record.name + "." + zone;
        message.answers.push_back(std::move(named));
    }
    auto encoded = dns::encode(message);
    if (!encoded) {
        return std::unexpected(encoded.error());
    }
    // Checked after encoding because only the encoded size counts against the 1000-byte limit,
    // which readers enforce too.
    if (encoded->size() > kMaxDnsPacket) {
        return std::unexpected(Error(fmt::format("DNS packet of {} bytes exceeds the signed packet limit of {} bytes",
                                                 encoded->size(), kMaxDnsPacket)));
    }
    const auto signature = key.sign(signable(timestamp_us, *encoded));
    std::vector<uint8_t> bytes;
    bytes.reserve(kHeader + encoded->size());
    bytes.insert(bytes.end(), key.public_key().as_bytes().begin(), key.public_key().as_bytes().end());
    bytes.insert(bytes.end(), signature.begin(), signature.end());
    put_u64(bytes, timestamp_us);
    bytes.insert(bytes.end(), encoded->begin(), encoded->end());
    return SignedPacket(key.public_key(), timestamp_us, std::move(bytes), std::move(message));
}

std::expected<SignedPacket, Error> SignedPacket::from_bytes(std::span<const uint8_t> bytes) {
    if (bytes.size() < kHeader) {
        return std::unexpected(Error(fmt::format("signed packet of {} bytes is shorter than its {}-byte header",
                                                 bytes.size(), kHeader)));
    }
    auto key = PublicKey::from_bytes(bytes.first(32));
    if (!key) {
        return std::unexpected(Error("signed packet: invalid public key"));
    }
    return from_relay_payload(*key, bytes.subspan(32));
}

std::expected<SignedPacket, Error> SignedPacket::from_relay_payload(const PublicKey& key,
                                                                    std::span<const uint8_t> payload) {
    // Needed before the 64-byte signature and the timestamp at offsets 64 to 71 are read. The
    // outer check in `from_bytes` does not cover callers that come here directly.
    if (payload.size() < kHeader - 32) {
        return std::unexpected(Error(fmt::format("signed packet payload of {} bytes is shorter than its {}-byte header",
                                                 payload.size(), kHeader - 32)));
    }
    const auto encoded = payload.subspan(kHeader - 32);
    if (encoded.size() > kMaxDnsPacket) {
        return std::unexpected(Error(fmt::format("DNS packet of {} bytes exceeds the signed packet limit of {} bytes",
                                                 encoded.size(), kMaxDnsPacket)));
    }
    uint64_t timestamp = 0;
    for (std::size_t i = 0; i < 8; ++i) {
        timestamp = (timestamp << 8) | payload[64 + i];
    }
    // Verified before the DNS bytes are parsed, so bytes that fail the signature never reach the
    // parser.
    if (!key.verify(signable(timestamp, encoded), payload.first<64>())) {
        return std::unexpected(Error("signed packet: invalid signature"));
    }
    auto message = dns::parse(encoded);
    if (!message) {
        return std::unexpected(Error("signed packet: invalid DNS packet", message.error()));
    }
    // The stored bytes are rebuilt in full-packet form, key first, so the accessor offsets match
    // those of built packets.
    std::vector<uint8_t> bytes(key.as_bytes().begin(), key.as_bytes().end());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    return SignedPacket(key, timestamp, std::move(bytes), std::move(*message));
}

}  // namespace pellix
