/*
 * Gives relays' UDP addresses process-unique mapped IPv6 addresses, keeps the two-way table
 * between them, and turns a request's TLS settings into a QUIC client configuration for address
 * discovery. Every address comes from one atomic counter shared by all tables. get_or_assign is
 * the only call that fills a table, and the two lookups read it under the same mutex.
 */
#include "pellix/netreport/qad.hpp"

#include <fmt/format.h>

#include <atomic>

#include "platform/panic.hpp"

namespace pellix {

namespace {
constexpr std::array<uint8_t, 6> kPrefix = {0xfd, 0x15, 0x07, 0x0a, 0x51, 0x0b};
// Shared by every table in the process, so two tables registering the same relay still get
// different addresses.
std::atomic<uint64_t> next_serial{1};

// The table's key: address and port only.
SocketAddr ip_port(const SocketAddr& addr) {
    if (addr.is_v4()) return addr;
    std::array<uint8_t, 16> ip{};
    std::ranges::copy(addr.ip_bytes(), ip.begin());
    return SocketAddr::v6(ip, addr.port());
}
}  // namespace

IpMappedAddr IpMappedAddr::generate() {
    // Relaxed order is enough: the counter only has to hand out distinct values and publishes
    // nothing else.
    const uint64_t serial = next_serial.fetch_add(1, std::memory_order_relaxed);
    std::array<uint8_t, 16> bytes{};
    std::ranges::copy(kPrefix, bytes.begin());
    bytes[6] = 0x00;
    bytes[7] = 0x01;
    // Big-endian into bytes 8 to 15: i = 0 puts the lowest byte in bytes[15], so serial 1 leaves
    // bytes 8 to 14 zero and bytes[15] = 1.
    for (int i = 0; i < 8; ++i) bytes[15 - i] = uint8_t(serial >> (8 * i));
    return IpMappedAddr(bytes);
}

bool IpMappedAddr::is_relay_mapped(const std::array<uint8_t, 16>& bytes) {
    return std::equal(kPrefix.begin(), kPrefix.end(), bytes.begin()) && bytes[6] == 0x00 && bytes[7] == 0x01;
}

boost::asio::ip::udp::endpoint IpMappedAddr::socket_addr() const {
    return boost::asio::ip::udp::endpoint(boost::asio::ip::address_v6(bytes_), kMappedAddrPort);
}

SocketAddr IpMappedAddr::socket_address() const { return SocketAddr::v6(bytes_, kMappedAddrPort); }

std::string IpMappedAddr::to_string() const {
    return fmt::format("IpMappedAddr({})", boost::asio::ip::address_v6(bytes_).to_string());
}

IpMappedAddresses::IpMappedAddresses() : inner_(std::make_shared<Inner>()) {}

IpMappedAddr IpMappedAddresses::get_or_assign(const SocketAddr& addr) const {
    const SocketAddr key = ip_port(addr);
    // One lock spans the lookup and both insertions, so concurrent registrations of one relay get
    // one mapping and the counter advances only for a new key.
    std::lock_guard lock(inner_->mutex);
    if (auto it = inner_->by_ip_port.find(key); it != inner_->by_ip_port.end()) return it->second;
    const IpMappedAddr mapped = IpMappedAddr::generate();
    // The reverse map keeps addr whole, not the stripped key, so ip_for_mapped returns the first
    // registration with its flow information and scope.
    inner_->by_mapped_addr.emplace(mapped, addr);
    inner_->by_ip_port.emplace(key, mapped);
    return mapped;
}

std::optional<IpMappedAddr> IpMappedAddresses::mapped_for_ip(const SocketAddr& addr) const {
    const SocketAddr key = ip_port(addr);
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->by_ip_port.find(key);
    return it == inner_->by_ip_port.end() ? std::nullopt : std::optional(it->second);
}

std::optional<SocketAddr> IpMappedAddresses::ip_for_mapped(const IpMappedAddr& mapped) const {
    std::lock_guard lock(inner_->mutex);
    auto it = inner_->by_mapped_addr.find(mapped);
    return it == inner_->by_mapped_addr.end() ? std::nullopt : std::optional(it->second);
}

std::expected<QadClient, Error> make_qad_client_config(std::shared_ptr<quic::QuicEndpoint> ep,
                                                       QadTlsConfig client_config,
                                                       AddressDiscoveryRole transport_role) {
    client_config.alpns = {std::string(kQadAlpn)};
    if (!client_config.tls) return std::unexpected(Error("no initial cipher suite found"));
    auto transport = std::make_shared<quic::TransportConfig>();
    transport->initial_rtt = std::chrono::milliseconds(111);
    // ReceiveOnly and Both pass through unchanged, so every returned role includes receiving.
    AddressDiscoveryRole role = transport_role;
    if (role == AddressDiscoveryRole::Disabled) role = AddressDiscoveryRole::ReceiveOnly;
    if (role == AddressDiscoveryRole::SendOnly) role = AddressDiscoveryRole::Both;
    QadClient client{std::move(ep), quic::ClientConfig{client_config.tls, client_config.alpns, std::move(transport)}, role};
    return client;
}

}  // namespace pellix
