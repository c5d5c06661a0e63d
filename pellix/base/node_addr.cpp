/*
 * Brings relay URLs into the form a WHATWG parser would give and wraps them as RelayUrl values
 * with fully qualified domain hosts. It also builds the built-in relay maps, picks a map for a
 * RelayMode, and reads and writes the compact form of NodeAddr. Each URL change goes through
 * `rebuild`, which prints the parts back to text and parses that text again.
 */
#include "pellix/base/node_addr.hpp"

#include <cstdlib>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "pellix/base/relay_hosts.hpp"
#include "platform/panic.hpp"

namespace pellix {

namespace {

// Assembles a URL from its parts and parses it again. Boost 1.81's in-place
// setters garble the text of some URLs, so changes are made this way.
boost::urls::url rebuild(const boost::urls::url_view& url, std::string_view scheme,
                         std::string_view host, std::string_view path, bool keep_port) {
    // Userinfo, query and fragment are copied in encoded form, while host and path are inserted as
    // given, so callers pass them already encoded. The port is kept only when asked for and
    // present; text that does not parse stops the program at the assertion.
    std::string text = fmt::format("{}:", scheme);
    if (url.has_authority()) {
        text += "//";
        if (url.has_userinfo()) {
            text += fmt::format("{}@", std::string_view(url.encoded_userinfo()));
        }
        text += host;
        if (keep_port && url.has_port()) {
            text += fmt::format(":{}", std::string_view(url.port()));
        }
    }
    text += path;
    if (url.has_query()) {
        text += fmt::format("?{}", std::string_view(url.encoded_query()));
    }
    if (url.has_fragment()) {
        text += fmt::format("#{}", std::string_view(url.encoded_fragment()));
    }
    auto reparsed = boost::urls::parse_uri_reference(text);
    SLV_ASSERT(reparsed.has_value(), "a rebuilt URL parses");
    return boost::urls::url(*reparsed);
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// What a WHATWG parser does to the URLs relay servers use: lower-case scheme
// and domain host, no default port, and the root path for the special
// schemes.
std::expected<boost::urls::url, Error> parse_url(std::string_view text) {
    // parse_uri accepts only absolute URIs, so text without a scheme is refused here.
    auto parsed = boost::urls::parse_uri(text);
    if (!parsed) {
        return std::unexpected(Error(fmt::format("invalid URL: {}", parsed.error().message())));
    }
    const auto scheme = lower(parsed->scheme());
    const bool special = scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss";
    if (special && (!parsed->has_authority() || parsed->encoded_host().empty())) {
        return std::unexpected(Error("invalid URL: empty host"));
    }
    std::string host(parsed->encoded_host());
    // Domain names are lower-cased. An IPv6 host is printed again from its parsed address inside
    // brackets, so different spellings of one address give one text. IPv4 hosts stay as written.
    if (parsed->host_type() == boost::urls::host_type::name) {
        host = lower(host);
    } else if (parsed->host_type() == boost::urls::host_type::ipv6) {
        host = fmt::format("[{}]", parsed->host_ipv6_address().to_string());
    }
    bool keep_port = parsed->has_port();
    if (keep_port) {
        const auto port = parsed->port_number();
        if (((scheme == "http" || scheme == "ws") && port == 80) ||
            ((scheme == "https" || scheme == "wss") && port == 443)) {
            keep_port = false;
        }
    }
    std::string path(parsed->encoded_path());
    if (special && path.empty()) {
        path.push_back('/');
    }
    return rebuild(*parsed, scheme, host, path, keep_port);
}

RelayNode builtin_node(std::string_view host) {
    // The build-setting host becomes an https URL with a final dot, and the node is not STUN-only
    // and uses the default STUN and QUIC ports.
    auto url = parse_url(fmt::format("https://{}", host));
    SLV_ASSERT(url.has_value(), "default url");
    return RelayNode{RelayUrl::from_url(std::move(*url)), false, kDefaultStunPort,
                     RelayQuicConfig{kDefaultRelayQuicPort}};
}

}  // namespace

std::expected<RelayUrl, Error> RelayUrl::parse(std::string_view text) {
    auto url = parse_url(text);
    if (!url) {
        return std::unexpected(url.error());
    }
    return from_url(std::move(*url));
}

RelayUrl RelayUrl::from_url(boost::urls::url url) {
    // Only name hosts get the dot. The empty check comes first, so back() is never read on an
    // empty string. The port is kept, since parse_url has already dropped a default one.
    if (url.host_type() == boost::urls::host_type::name) {
        std::string host(url.encoded_host());
        if (host.empty() || host.back() != '.') {
            url = rebuild(url, url.scheme(), host + ".", url.encoded_path(), true);
        }
    }
    return from_url_unchanged(std::move(url));
}

RelayUrl RelayUrl::from_url_unchanged(boost::urls::url url) {
    return RelayUrl(std::make_shared<const boost::urls::url>(std::move(url)));
}

std::string RelayUrl::debug_string() const { return fmt::format("RelayUrl(\"{}\")", text()); }

RelayMap RelayMap::empty() { return RelayMap(std::make_shared<const Nodes>()); }

RelayMap RelayMap::from_nodes(std::vector<RelayNode> nodes) {
    Nodes map;
    for (auto& node : nodes) {
        // The key is copied before the node is moved into the map, because the node owns its url.
        // insert_or_assign lets a later node with the same url replace the earlier one.
        auto url = node.url;
        map.insert_or_assign(std::move(url), std::make_shared<const RelayNode>(std::move(node)));
    }
    return RelayMap(std::make_shared<const Nodes>(std::move(map)));
}

RelayMap default_relay_map() {
    return RelayMap::from_nodes({builtin_node(kRelayHostNaEast), builtin_node(kRelayHostEuWest),
                                 builtin_node(kRelayHostApSouth)});
}

RelayMap staging_relay_map() {
    return RelayMap::from_nodes(
        {builtin_node(kStagingRelayHostNaEast), builtin_node(kStagingRelayHostEuWest)});
}

bool staging_servers_forced() {
    const char* value = std::getenv("PELLIX_FORCE_STAGING_RELAYS");
    // An unset variable, an empty value, or a value that fails is_utf8 all count as not forced.
    return value != nullptr && *value != '\0' && is_utf8(value);
}

RelayMap RelayMode::relay_map() const {
    switch (kind) {
        case Kind::Disabled: return RelayMap::empty();
        case Kind::Default: return default_relay_map();
        case Kind::Staging: return staging_relay_map();
        // A Custom mode without a map, or a kind outside the enum, yields an empty map rather than
        // failing.
        case Kind::Custom: return custom ? *custom : RelayMap::empty();
    }
    return RelayMap::empty();
}

void NodeAddr::serialize(CompactWriter& writer) const {
    // Layout: the 32 key bytes, then a presence byte (1 followed by the URL text, or 0), then a
    // varint count. Each address follows as a varint kind (0 IPv4, 1 IPv6), its 4 or 16 address
    // bytes and a varint port. Flow info and scope id are not written.
    writer.fixed(node_id.as_bytes());
    if (relay_url) {
        writer.byte(1);
        writer.text(relay_url->text());
    } else {
        writer.byte(0);
    }
    writer.varint(direct_addresses.size());
    for (const auto& addr : direct_addresses) {
        writer.varint(addr.is_v4() ? 0 : 1);
        writer.fixed(addr.ip_bytes());
        writer.varint(addr.port());
    }
}

std::expected<NodeAddr, DecodeError> NodeAddr::deserialize(CompactReader& reader) {
    auto id = PublicKey::deserialize(reader);
    if (!id) {
        return std::unexpected(id.error());
    }
    NodeAddr out(*id);
    auto present = reader.byte();
    if (!present) {
        return std::unexpected(present.error());
    }
    if (*present == 1) {
        auto text = reader.text();
        if (!text) {
            return std::unexpected(text.error());
        }
        // The stored text is normalised again by parse_url but wrapped unchanged, so no dot is
        // added. A text that does not parse becomes an invalid-value decode error carrying the
        // parse message.
        auto url = parse_url(*text);
        if (!url) {
            return std::unexpected(DecodeError::invalid(url.error().message()));
        }
        out.relay_url = RelayUrl::from_url_unchanged(std::move(*url));
    } else if (*present != 0) {
        return std::unexpected(DecodeError::invalid("relay URL presence byte is not 0 or 1"));
    }
    auto count = reader.varint(64);
    if (!count) {
        return std::unexpected(count.error());
    }
    // Addresses go into a set, so a repeated address is kept once and the entries are reordered.
    // Encoding the result can then give fewer or reordered entries than were read.
    for (uint64_t i = 0; i < *count; ++i) {
        auto kind = reader.varint(32);
        if (!kind) {
            return std::unexpected(kind.error());
        }
        if (*kind > 1) {
            return std::unexpected(DecodeError::invalid("unknown address kind"));
        }
        auto ip = reader.fixed(*kind == 0 ? 4 : 16);
        if (!ip) {
            return std::unexpected(ip.error());
        }
        auto port = reader.varint(16);
        if (!port) {
            return std::unexpected(port.error());
        }
        if (*kind == 0) {
            std::array<uint8_t, 4> b;
            std::copy(ip->begin(), ip->end(), b.begin());
            out.direct_addresses.insert(SocketAddr::v4(b, static_cast<uint16_t>(*port)));
        } else {
            std::array<uint8_t, 16> b;
            std::copy(ip->begin(), ip->end(), b.begin());
            out.direct_addresses.insert(SocketAddr::v6(b, static_cast<uint16_t>(*port)));
        }
    }
    return out;
}

std::string NodeAddr::debug_string() const {
    std::string direct;
    for (const auto& a : direct_addresses) {
        direct += direct.empty() ? "" : ", ";
        direct += a.to_string();
    }
    return fmt::format("NodeAddr {{ node_id: {}, relay_url: {}, direct_addresses: {{{}}} }}",
                       node_id.debug_string(),
                       relay_url ? "Some(" + relay_url->debug_string() + ")" : std::string("None"),
                       direct);
}

}  // namespace pellix
