// Node-info records: a node's addressing information as DNS TXT records
// under the label "_pellix", signed for upload, and read back from DNS
// answers with the checks that keep other nodes' records out.
//
// One TXT record per value, each one character-string "key=value":
//
//   relay=<relay URL text>          at most one
//   addr=<ip:port | [ipv6]:port>    one per direct address, ascending
//   user-data=<text>                at most one, at most 245 bytes
//
// in that order. Records are named "_pellix" under the node's zone for
// upload; others query "_pellix.<z-base-32 node id>.<origin domain>".
// Pure functions over values; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pellix-relay/dns/message.hpp"
#include "pellix/base/error.hpp"
#include "pellix/base/key.hpp"
#include "pellix/discovery/discovery.hpp"
#include "pellix/discovery/signed_packet.hpp"

namespace pellix {

inline constexpr std::string_view kNodeInfoLabel = "_pellix";

// The attribute keys, in record order.
enum class NodeInfoAttr : uint8_t { Relay, Addr, UserData };
std::string_view attr_key(NodeInfoAttr attr);

struct NodeAttributes {
    NodeId node_id;
    std::map<NodeInfoAttr, std::vector<std::string>> attrs;

    static NodeAttributes from_node_info(const NodeInfo& info);
    friend bool operator==(const NodeAttributes&, const NodeAttributes&) = default;
};

// The TXT records of `info`, named "_pellix" (relative), in record order;
// fails when a key and its value exceed one 255-byte character-string.
std::expected<std::vector<dns::Record>, Error> node_info_records(const NodeInfo& info, uint32_t ttl);

// The records of `info` signed with `key` at `timestamp_us` (by default
// now). Fails when a record text exceeds 255 bytes or the DNS packet 1000.
std::expected<SignedPacket, Error> to_signed_packet(const NodeInfo& info, const SecretKey& key, uint32_t ttl);
std::expected<SignedPacket, Error> to_signed_packet(const NodeInfo& info, const SecretKey& key, uint32_t ttl,
                                                    uint64_t timestamp_us);

// Names are texts of dot-separated labels (a final dot allowed).
// "<z-base-32 node id>.<origin>", checked as a DNS name.
std::expected<std::string, Error> node_info_name(const NodeId& node, std::string_view origin);
// `name` with "_pellix" in front unless its first label already is exactly that.
std::expected<std::string, Error> ensure_node_info_label(std::string_view name);
// The node a record name names: "_pellix" (exact bytes), then the node id in
// z-base-32 (lower case only), then anything.
std::optional<NodeId> node_id_from_dns_name(std::string_view name);
// Errors: "invalid z32", "not 32 bytes long", or the key's error.
std::expected<NodeId, Error> decode_node_id_z32(std::string_view text);

// The attributes in an answer to a TXT query: the node id from the
// question, the values from the answer records that name that node.
// Fails only when the question names no node.
std::expected<NodeAttributes, Error> parse_dns_discovery_answer(const dns::Message& answer);

// Never fails: values that do not parse are left out.
NodeInfo node_info_from_txt_attrs(const NodeAttributes& attrs);

}  // namespace pellix
