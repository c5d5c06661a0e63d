/*
 * Converts a `NodeInfo` to and from DNS TXT records of the form `key=value` under
 * `kNodeInfoLabel`. For publishing, `from_node_info` flattens the info into per-attribute strings,
 * `node_info_records` turns each string into one TXT record, and `to_signed_packet` signs them
 * with a timestamp. For lookup, `node_info_name` and `ensure_node_info_label` build the query
 * name, `parse_dns_discovery_answer` keeps only TXT records that name the queried node, and
 * `node_info_from_txt_attrs` parses the strings back. Values that fail to parse are dropped
 * silently.
 */
#include "pellix/discovery/node_info.hpp"

#include <fmt/format.h>

#include <chrono>

#include "pellix/base/base32.hpp"
#include "pellix/base/compact.hpp"
#include "pellix/base/log.hpp"

namespace pellix {

namespace {

constexpr std::string_view kTarget = "pellix::discovery::node_info";

// Labels of 1 to 63 bytes, at most 255 bytes on the wire.
std::expected<std::string, Error> checked_name(std::string name) {
    std::string_view rest = name;
    // Only one trailing dot is stripped. Both "" and "." leave an empty first label and fail, and
    // so does "a..b".
    if (!rest.empty() && rest.back() == '.') {
        rest.remove_suffix(1);
    }
    // Starts at 1 for the root's zero byte; each label adds a length byte plus its bytes. For
    // example, "ab.c" counts 1 + 3 + 2 = 6.
    std::size_t wire = 1;
    while (true) {
        const auto dot = rest.find('.');
        const auto label = rest.substr(0, dot);
        if (label.empty()) {
            return std::unexpected(Error(fmt::format("invalid DNS name {:?}: empty label", name)));
        }
        if (label.size() > 63) {
            return std::unexpected(Error(fmt::format("invalid DNS name {:?}: label longer than 63 bytes", name)));
        }
        wire += 1 + label.size();
        if (dot == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(dot + 1);
    }
    if (wire > 255) {
        return std::unexpected(Error(fmt::format("invalid DNS name {:?}: longer than 255 bytes", name)));
    }
    // The name is returned exactly as given, keeping any trailing dot.
    return name;
}

// Returns the whole name when there is no dot.
std::string_view first_label(std::string_view name) { return name.substr(0, name.find('.')); }

std::string record_data_text(const dns::Record& record) {
    // Only the record's type number and data size are logged, never its contents.
    return fmt::format("TYPE{} ({} bytes)", record.type, record.data.size());
}

}  // namespace

std::string_view attr_key(NodeInfoAttr attr) {
    switch (attr) {
    case NodeInfoAttr::Relay:
        return "relay";
    case NodeInfoAttr::Addr:
        return "addr";
    case NodeInfoAttr::UserData:
        return "user-data";
    }
    // Reached only for a value outside the three listed enumerators.
    return "";
}

NodeAttributes NodeAttributes::from_node_info(const NodeInfo& info) {
    NodeAttributes out{info.node_id, {}};
    // At most one relay string is produced.
    if (const auto& relay = info.data.relay_url()) {
        out.attrs[NodeInfoAttr::Relay].emplace_back(relay->text());
    }
    for (const auto& addr : info.data.direct_addresses()) {
        out.attrs[NodeInfoAttr::Addr].push_back(addr.to_string());
    }
    if (const auto& user = info.data.user_data()) {
        out.attrs[NodeInfoAttr::UserData].push_back(user->text());
    }
    return out;
}

std::expected<std::vector<dns::Record>, Error> node_info_records(const NodeInfo& info, uint32_t ttl) {
    std::vector<dns::Record> records;
    // Each value becomes its own record, in the map's iteration order.
    for (const auto& [attr, values] : NodeAttributes::from_node_info(info).attrs) {
        for (const auto& value : values) {
            auto text = fmt::format("{}={}", attr_key(attr), value);
            // Every string counts its key and "=", so one overlong value fails the whole set. For
            // example, "addr=" is 5 bytes, which leaves 250 for the address.
            if (text.size() > 255) {
                return std::unexpected(
                    Error(fmt::format("character-string of {} bytes exceeds the limit of 255 bytes", text.size())));
            }
            records.push_back(dns::txt_record(kNodeInfoLabel, {std::move(text)}, ttl));
        }
    }
    return records;
}

std::expected<SignedPacket, Error> to_signed_packet(const NodeInfo& info, const SecretKey& key, uint32_t ttl,
                                                    uint64_t timestamp_us) {
    auto records = node_info_records(info, ttl);
    if (!records) {
        return std::unexpected(records.error());
    }
    return SignedPacket::build(key, *records, timestamp_us);
}

std::expected<SignedPacket, Error> to_signed_packet(const NodeInfo& info, const SecretKey& key, uint32_t ttl) {
    // The timestamp is microseconds since the Unix epoch, taken from the system clock.
    const auto now = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    return to_signed_packet(info, key, ttl, static_cast<uint64_t>(now.count()));
}

std::expected<std::string, Error> node_info_name(const NodeId& node, std::string_view origin) {
    return checked_name(fmt::format("{}.{}", z32_encode(node.as_bytes()), origin));
}

std::expected<std::string, Error> ensure_node_info_label(std::string_view name) {
    // A name whose first label is already the node-info label is returned unchanged and is not
    // re-checked.
    if (first_label(name) == kNodeInfoLabel) {
        return std::string(name);
    }
    return checked_name(fmt::format("{}.{}", kNodeInfoLabel, name));
}

std::expected<NodeId, Error> decode_node_id_z32(std::string_view text) {
    // Fails in three distinct ways: the text is not z-base-32, the decoded bytes are not 32 long,
    // or the bytes are not a valid public key.
    auto bytes = z32_decode(text);
    if (!bytes) {
        return std::unexpected(Error("invalid z32"));
    }
    if (bytes->size() != 32) {
        return std::unexpected(Error("not 32 bytes long"));
    }
    auto key = PublicKey::from_bytes(*bytes);
    if (!key) {
        return std::unexpected(Error(std::string(key.error().message())));
    }
    return *key;
}

std::optional<NodeId> node_id_from_dns_name(std::string_view name) {
    const auto dot = name.find('.');
    // Requires a leading node-info label. The label after it must decode to a node id, and the
    // labels after that (the origin) are not examined.
    if (dot == std::string_view::npos || name.substr(0, dot) != kNodeInfoLabel) {
        return std::nullopt;
    }
    // z-base-32 text is ASCII, so a label that is not UTF-8 fails the decode.
    auto id = decode_node_id_z32(first_label(name.substr(dot + 1)));
    if (!id) {
        return std::nullopt;
    }
    return *id;
}

std::expected<NodeAttributes, Error> parse_dns_discovery_answer(const dns::Message& answer) {
    std::optional<NodeId> queried;
    if (!answer.questions.empty()) {
        // Only the first question is consulted. With no questions, or one not naming a node, the
        // whole answer fails, while bad records below are only skipped.
        queried = node_id_from_dns_name(answer.questions.front().name);
    }
    if (!queried) {
        return std::unexpected(Error("invalid DNS answer: not a query for _pellix.z32encodedpubkey"));
    }
    NodeAttributes out{*queried, {}};
    for (const auto& record : answer.answers) {
        const auto answered = node_id_from_dns_name(record.name);
        if (!answered) {
            log::event(log::Level::warn, kTarget,
                       "unexpected answer record name for DNS query{{queried_node_id={} name={}}}",
                       queried->short_hex(), record.name);
            continue;
        }
        if (*answered != *queried) {
            log::event(log::Level::warn, kTarget,
                       "unexpected node ID answered for DNS query{{queried_node_id={} answered_node_id={}}}",
                       queried->short_hex(), answered->short_hex());
            continue;
        }
        if (record.type != dns::kTypeTxt) {
            log::event(log::Level::warn, kTarget,
                       "unexpected record type for DNS discovery query{{queried_node_id={} data={}}}",
                       queried->short_hex(), record_data_text(record));
            continue;
        }
        const auto strings = dns::txt_strings(record);
        if (!strings) {
            // TXT data that cannot be split into strings is skipped without a warning.
            continue;
        }
        std::string text;
        // Multi-string records are joined before splitting, with invalid UTF-8 replaced, so a
        // value may be spread over several strings.
        for (const auto& s : *strings) {
            text += utf8_lossy(s);
        }
        const auto eq = text.find('=');
        if (eq == std::string::npos) {
            continue;
        }
        const std::string_view key = std::string_view(text).substr(0, eq);
        std::string_view value = std::string_view(text).substr(eq + 1);
        // The value stops at a second '=', so "user-data=a=b" yields "a".
        value = value.substr(0, value.find('='));
        for (auto attr : {NodeInfoAttr::Relay, NodeInfoAttr::Addr, NodeInfoAttr::UserData}) {
            // Keys must match exactly; unknown keys are dropped.
            if (key == attr_key(attr)) {
                out.attrs[attr].emplace_back(value);
            }
        }
    }
    return out;
}

NodeInfo node_info_from_txt_attrs(const NodeAttributes& attrs) {
    std::optional<RelayUrl> relay;
    std::set<SocketAddr> addrs;
    std::optional<UserData> user_data;
    // Only the first relay string is used, and if it fails to parse, later ones are not tried.
    // User data below follows the same rule.
    if (auto it = attrs.attrs.find(NodeInfoAttr::Relay); it != attrs.attrs.end() && !it->second.empty()) {
        if (auto url = RelayUrl::parse(it->second.front())) {
            relay = std::move(*url);
        }
    }
    if (auto it = attrs.attrs.find(NodeInfoAttr::Addr); it != attrs.attrs.end()) {
        for (const auto& text : it->second) {
            // Every address is tried, and the set removes duplicates.
            if (auto addr = SocketAddr::parse(text)) {
                addrs.insert(*addr);
            }
        }
    }
    if (auto it = attrs.attrs.find(NodeInfoAttr::UserData); it != attrs.attrs.end() && !it->second.empty()) {
        if (auto data = UserData::parse(it->second.front())) {
            user_data = std::move(*data);
        }
    }
    return NodeInfo{attrs.node_id, std::move(NodeData(std::move(relay), std::move(addrs))).set_user_data(std::move(user_data))};
}

}  // namespace pellix
