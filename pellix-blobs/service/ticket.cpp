/*
 * Reads and writes a blob ticket (a node address with a content hash and format) in binary and in
 * text form. to_bytes writes a zero variant, the node address, the format as a varint and the 32
 * hash bytes. serialize puts "blob" in front of that body's base32. deserialize strips the prefix,
 * decodes the base32 and hands the body to from_bytes, which reads the same fields one by one and
 * refuses unknown variants, node ids that are not keys, relay URLs without an http or https scheme
 * or a host, too many addresses and unknown formats. Codec failures become TicketBodyError kinds,
 * which TicketError wraps for the text form.
 */
#include "pellix-blobs/service/ticket.hpp"

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "pellix-blobs/store/codec.hpp"
#include "pellix/base/compact.hpp"

namespace pellix::blobs {

namespace {

constexpr std::string_view kKind = "blob";

using BodyKind = TicketBodyError::Kind;

std::unexpected<TicketBodyError> body_error(BodyKind kind, std::string detail = {}) {
    return std::unexpected(TicketBodyError{kind, std::move(detail)});
}

// End of input and bad varints keep their own kinds; a codec Invalid becomes ValueRejected and
// carries the codec's message.
std::unexpected<TicketBodyError> from_codec(const CodecError& e) {
    switch (e.kind) {
        case CodecError::Kind::UnexpectedEnd: return body_error(BodyKind::UnexpectedEnd);
        case CodecError::Kind::BadVarint: return body_error(BodyKind::BadVarint);
        case CodecError::Kind::Invalid: break;
    }
    return body_error(BodyKind::ValueRejected, e.message);
}

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char keeps bytes above 127 from reaching std::tolower as negative
    // values, which it does not accept.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// The relay URL's text as it came, when it is one a node may be sent to.
std::expected<RelayUrl, TicketBodyError> relay_url(std::span<const uint8_t> raw) {
    const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
    // UTF-8 is checked before parsing, so text that is not UTF-8 is reported as InvalidUtf8 rather
    // than as a URL parse error.
    if (!is_utf8(text)) return body_error(BodyKind::InvalidUtf8);
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return body_error(BodyKind::ValueRejected, fmt::format("invalid relay URL: {}", parsed.error().message()));
    // The scheme is compared in lower case, so HTTPS passes as well as https.
    const std::string scheme = lower(parsed->scheme());
    if (scheme != "http" && scheme != "https") {
        return body_error(BodyKind::ValueRejected, fmt::format("relay URL scheme {} is not http or https", scheme));
    }
    if (!parsed->has_authority() || parsed->encoded_host().empty()) {
        return body_error(BodyKind::ValueRejected, "relay URL without a host");
    }
    return RelayUrl::from_url_unchanged(boost::urls::url(*parsed));
}

std::expected<SocketAddr, TicketBodyError> direct_address(CompactReader& r) {
    auto kind = r.variant();
    if (!kind) return from_codec(kind.error());
    // Kind 0 is IPv4 with 4 address bytes and kind 1 is IPv6 with 16; each is followed by a 16-bit
    // port.
    if (*kind > 1) return body_error(BodyKind::ValueRejected, "unknown address kind");
    auto ip = r.raw(*kind == 0 ? 4 : 16);
    if (!ip) return from_codec(ip.error());
    auto port = r.u16();
    if (!port) return from_codec(port.error());
    if (*kind == 0) {
        std::array<uint8_t, 4> b;
        std::copy(ip->begin(), ip->end(), b.begin());
        return SocketAddr::v4(b, *port);
    }
    std::array<uint8_t, 16> b;
    std::copy(ip->begin(), ip->end(), b.begin());
    return SocketAddr::v6(b, *port);
}

NodeAddr first_addresses(NodeAddr node) {
    // Drops addresses from the end of the set's order until kMaxTicketAddresses remain, so every
    // ticket built here writes a count that from_bytes accepts.
    while (node.direct_addresses.size() > kMaxTicketAddresses) {
        node.direct_addresses.erase(std::prev(node.direct_addresses.end()));
    }
    return node;
}

}  // namespace

std::string TicketBodyError::to_string() const {
    std::string_view what;
    switch (kind) {
        case Kind::UnexpectedEnd: what = "unexpected end of input"; break;
        case Kind::BadVarint: what = "malformed varint"; break;
        case Kind::BadOptionTag: what = "invalid option tag"; break;
        case Kind::InvalidUtf8: what = "text is not UTF-8"; break;
        case Kind::ValueRejected: what = "value rejected"; break;
    }
    // The detail, when there is one, follows the kind's text after a colon.
    return detail.empty() ? std::string(what) : fmt::format("{}: {}", what, detail);
}

std::string TicketError::to_string() const {
    switch (kind) {
        case Kind::WrongKind: return fmt::format("wrong prefix, expected {}", kKind);
        case Kind::BadBase32: return fmt::format("invalid base32: {}", base32.to_string());
        case Kind::BadBody: return fmt::format("invalid ticket body: {}", body.to_string());
    }
    // Reached only for a kind outside the listed ones.
    return "invalid ticket";
}

BlobTicket::BlobTicket(NodeAddr node, Hash hash, BlobFormat format)
    : node_(first_addresses(std::move(node))), hash_(hash), format_(format) {}

std::vector<uint8_t> BlobTicket::to_bytes() const {
    pellix::CompactWriter w;
    // The leading 0 is the ticket variant, the only one from_bytes accepts.
    w.varint(0);
    node_.serialize(w);
    w.varint(static_cast<uint64_t>(format_));
    w.fixed(hash_.bytes);
    return w.take();
}

std::expected<BlobTicket, TicketBodyError> BlobTicket::from_bytes(std::span<const uint8_t> body) {
    CompactReader r(body);
    auto variant = r.variant();
    if (!variant) return from_codec(variant.error());
    if (*variant != 0) return body_error(BodyKind::ValueRejected, "unknown ticket variant");
    auto id_bytes = r.raw(32);
    if (!id_bytes) return from_codec(id_bytes.error());
    auto id = PublicKey::from_bytes(*id_bytes);
    // The 32 bytes must form a valid Ed25519 public key; having the right length is not enough.
    if (!id) return body_error(BodyKind::ValueRejected, "node id is not an Ed25519 public key");
    NodeAddr node(*id);
    auto tag = r.byte();
    if (!tag) return from_codec(tag.error());
    // The byte before the relay URL is an option tag: 0 means none, and 1 means a URL follows.
    if (*tag > 1) return body_error(BodyKind::BadOptionTag);
    if (*tag == 1) {
        auto text = r.bytes();
        if (!text) return from_codec(text.error());
        auto url = relay_url(*text);
        if (!url) return std::unexpected(url.error());
        node.relay_url = std::move(*url);
    }
    auto count = r.u64();
    if (!count) return from_codec(count.error());
    // The count is checked before any address is read, so a huge claimed count fails at once
    // instead of driving the loop.
    if (*count > kMaxTicketAddresses) {
        return body_error(BodyKind::ValueRejected,
                          fmt::format("{} direct addresses, at most {} allowed", *count, kMaxTicketAddresses));
    }
    for (uint64_t i = 0; i < *count; ++i) {
        auto addr = direct_address(r);
        if (!addr) return std::unexpected(addr.error());
        node.direct_addresses.insert(*addr);
    }
    auto format = r.variant();
    if (!format) return from_codec(format.error());
    // Only formats 0 and 1 are known, so only those values reach the cast to BlobFormat.
    if (*format > 1) return body_error(BodyKind::ValueRejected, "unknown blob format");
    auto hash = r.array<32>();
    if (!hash) return from_codec(hash.error());
    return BlobTicket(std::move(node), Hash{*hash}, static_cast<BlobFormat>(*format));
}

std::string BlobTicket::serialize() const {
    const auto body = to_bytes();
    std::string out(kKind);
    // The string is sized for the prefix plus the encoded body, and the base32 is written straight
    // into it after the prefix.
    out.resize(kKind.size() + base32_len(body.size()));
    base32_encode_into(body, out.data() + kKind.size());
    return out;
}

std::expected<BlobTicket, TicketError> BlobTicket::deserialize(std::string_view text) {
    // The prefix must match exactly in lower case. Only the base32 part after it accepts
    // lower-case letters, which are raised to upper case before decoding.
    if (!text.starts_with(kKind)) return std::unexpected(TicketError{TicketError::Kind::WrongKind, {}, {}});
    std::string rest(text.substr(kKind.size()));
    for (char& c : rest) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    auto body = base32_decode(rest);
    if (!body) return std::unexpected(TicketError{TicketError::Kind::BadBase32, body.error(), {}});
    auto ticket = from_bytes(*body);
    if (!ticket) return std::unexpected(TicketError{TicketError::Kind::BadBody, {}, ticket.error()});
    return std::move(*ticket);
}

}  // namespace pellix::blobs
