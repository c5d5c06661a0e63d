/*
 * Builds and recognises the 16-byte mapped IPv6 addresses. `mapped_bytes` lays out the fixed
 * prefix, a subnet and a value. `generate` feeds it values from a process-wide atomic counter.
 * `classify_mapped_addr` reads the same layout back to choose the node or relay alternative. The
 * hash relies on that layout too, using only the value bytes.
 */
#include "pellix/magicsock/mapped_addrs.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cstring>

namespace pellix {

namespace {
constexpr std::array<uint8_t, 6> kPrefix = {0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b};
constexpr uint16_t kNodeSubnet = 0;
constexpr uint16_t kRelaySubnet = 1;

// `fetch_add` returns the old value, so the first call gets 1, the next 2, and so on; being
// atomic, concurrent callers never get the same value.
std::atomic<uint64_t> next_node_addr{1};
}  // namespace

namespace detail {

std::array<uint8_t, 16> mapped_bytes(uint16_t subnet, uint64_t value) {
    std::array<uint8_t, 16> out{};
    std::memcpy(out.data(), kPrefix.data(), kPrefix.size());
    // The subnet is stored big-endian in bytes 6 and 7, the order `classify_mapped_addr`
    // reassembles it in.
    out[6] = static_cast<uint8_t>(subnet >> 8);
    out[7] = static_cast<uint8_t>(subnet);
    // Writes the value most significant byte first from byte 8: for value 0x0102, i=0 puts 0x02 at
    // byte 15 and i=1 puts 0x01 at byte 14, leaving bytes 8 to 13 zero.
    for (int i = 0; i < 8; ++i) {
        out[static_cast<std::size_t>(15 - i)] = static_cast<uint8_t>(value >> (8 * i));
    }
    return out;
}

boost::asio::ip::udp::endpoint mapped_socket_addr(const std::array<uint8_t, 16>& bytes) {
    // Built from bytes alone, so the endpoint carries no scope id; every mapped address gets the
    // same fixed port.
    return {boost::asio::ip::address_v6(bytes), kMappedAddrPort};
}

std::string mapped_text(const std::array<uint8_t, 16>& bytes) { return boost::asio::ip::address_v6(bytes).to_string(); }

}  // namespace detail

NodeIdMappedAddr NodeIdMappedAddr::generate() {
    return NodeIdMappedAddr(detail::mapped_bytes(kNodeSubnet, next_node_addr.fetch_add(1)));
}

std::string NodeIdMappedAddr::to_string() const { return fmt::format("NodeIdMappedAddr({})", detail::mapped_text(bytes_)); }

MappedAddr classify_mapped_addr(const boost::asio::ip::udp::endpoint& destination) {
    // Plain IPv4 destinations can never match; an IPv4-mapped IPv6 address is v6 but fails the
    // prefix comparison below.
    if (!destination.address().is_v6()) {
        return std::monostate{};
    }
    const auto bytes = destination.address().to_v6().to_bytes();
    if (std::memcmp(bytes.data(), kPrefix.data(), kPrefix.size()) != 0) {
        return std::monostate{};
    }
    // Only the address bytes are checked, never the port, and any subnet other than the two known
    // ones yields monostate.
    const uint16_t subnet = static_cast<uint16_t>((bytes[6] << 8) | bytes[7]);
    if (subnet == kNodeSubnet) {
        return NodeIdMappedAddr(bytes);
    }
    if (subnet == kRelaySubnet) {
        return IpMappedAddr(bytes);
    }
    return std::monostate{};
}

std::string_view to_string(DirectAddrType type) {
    switch (type) {
        case DirectAddrType::Unknown: return "Unknown";
        case DirectAddrType::Local: return "Local";
        case DirectAddrType::Stun: return "Stun";
        case DirectAddrType::Portmapped: return "Portmapped";
        case DirectAddrType::Stun4LocalPort: return "Stun4LocalPort";
    }
    // Reached only for a value outside the named enumerators, for example one produced by a cast.
    return "Unknown";
}

std::string DirectAddr::debug_string() const {
    return fmt::format("DirectAddr {{ addr: {}, typ: {} }}", addr.to_string(), to_string(typ));
}

}  // namespace pellix

// Hashes only bytes 8 to 15, the counter value, since prefix and subnet are shared; addresses
// differing only in their first eight bytes collide, but equality still tells them apart.
std::size_t std::hash<pellix::NodeIdMappedAddr>::operator()(const pellix::NodeIdMappedAddr& a) const noexcept {
    uint64_t low = 0;
    std::memcpy(&low, a.bytes().data() + 8, 8);
    return std::hash<uint64_t>()(low);
}
