// Where a node can be reached: `NodeAddr` (node id, home relay, direct
// addresses), `RelayUrl` (a relay server's normalised URL), `RelayNode` and
// `RelayMap` (the relay servers an endpoint may use) and `RelayMode` (how the
// endpoint picks its map).
//
// `RelayUrl` and `RelayMap` share immutable state: copies are cheap and safe
// to pass between threads. Domain hosts of relay URLs are fully qualified (a
// final "." is added), so a lookup never applies local search suffixes.
#pragma once

#include <boost/url/url.hpp>

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pellix/base/compact.hpp"
#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"
#include "pellix/base/socket_addr.hpp"

namespace pellix {

class RelayUrl {
public:
    // Parses `text` as a URL and normalises its host (`from_url`).
    static std::expected<RelayUrl, Error> parse(std::string_view text);
    // Adds "." to a domain host that lacks it; IP hosts and URLs without a
    // host stay as they are.
    static RelayUrl from_url(boost::urls::url url);
    // Wraps a parsed URL without touching its host (the compact form's reader).
    static RelayUrl from_url_unchanged(boost::urls::url url);

    std::string_view text() const { return url_->buffer(); }
    const boost::urls::url& url() const { return *url_; }
    // A copy of the URL.
    boost::urls::url into_url() const { return *url_; }
    // "RelayUrl(\"<text>\")".
    std::string debug_string() const;

    friend bool operator==(const RelayUrl& a, const RelayUrl& b) { return a.text() == b.text(); }
    friend std::strong_ordering operator<=>(const RelayUrl& a, const RelayUrl& b) {
        return a.text().compare(b.text()) <=> 0;
    }

private:
    explicit RelayUrl(std::shared_ptr<const boost::urls::url> url) : url_(std::move(url)) {}
    std::shared_ptr<const boost::urls::url> url_;
};

struct RelayQuicConfig {
    uint16_t port = 0;
    friend bool operator==(const RelayQuicConfig&, const RelayQuicConfig&) = default;
    friend auto operator<=>(const RelayQuicConfig&, const RelayQuicConfig&) = default;
};

struct RelayNode {
    RelayUrl url;
    bool stun_only = false;
    uint16_t stun_port = 0;
    std::optional<RelayQuicConfig> quic;
    friend bool operator==(const RelayNode&, const RelayNode&) = default;
};

inline constexpr uint16_t kDefaultStunPort = 3478;
inline constexpr uint16_t kDefaultRelayQuicPort = 7842;

class RelayMap {
public:
    using Nodes = std::map<RelayUrl, std::shared_ptr<const RelayNode>>;

    static RelayMap empty();
    // Keyed by each node's url; a later node with the same url replaces an
    // earlier one. Iteration is in URL-text order.
    static RelayMap from_nodes(std::vector<RelayNode> nodes);

    const Nodes& nodes() const { return *nodes_; }
    std::size_t size() const { return nodes_->size(); }
    bool is_empty() const { return nodes_->empty(); }
    // Whether both share one set of nodes.
    bool same_as(const RelayMap& other) const { return nodes_ == other.nodes_; }

private:
    explicit RelayMap(std::shared_ptr<const Nodes> nodes) : nodes_(std::move(nodes)) {}
    std::shared_ptr<const Nodes> nodes_;
};

// The three production relay servers and the two staging ones; their host
// names are build settings.
RelayMap default_relay_map();
RelayMap staging_relay_map();
// Whether PELLIX_FORCE_STAGING_RELAYS is set to non-empty UTF-8 text: then
// the staging relays, record server and DNS origin are used.
bool staging_servers_forced();

struct RelayMode {
    enum class Kind { Disabled, Default, Staging, Custom };
    Kind kind = Kind::Default;
    std::optional<RelayMap> custom;  // only for Custom

    static RelayMode disabled() { return {Kind::Disabled, {}}; }
    static RelayMode default_mode() { return {Kind::Default, {}}; }
    static RelayMode staging() { return {Kind::Staging, {}}; }
    static RelayMode custom_map(RelayMap map) { return {Kind::Custom, std::move(map)}; }

    RelayMap relay_map() const;
};

struct NodeAddr {
    NodeId node_id;
    std::optional<RelayUrl> relay_url;
    std::set<SocketAddr> direct_addresses;

    explicit NodeAddr(NodeId id) : node_id(id) {}
    NodeAddr(NodeId id, std::optional<RelayUrl> relay, std::set<SocketAddr> direct)
        : node_id(id), relay_url(std::move(relay)), direct_addresses(std::move(direct)) {}

    // Neither a relay URL nor a direct address.
    bool is_empty() const { return !relay_url && direct_addresses.empty(); }

    // The compact binary form used inside tickets.
    void serialize(CompactWriter& writer) const;
    static std::expected<NodeAddr, DecodeError> deserialize(CompactReader& reader);

    std::string debug_string() const;
    friend bool operator==(const NodeAddr&, const NodeAddr&) = default;
};

}  // namespace pellix
