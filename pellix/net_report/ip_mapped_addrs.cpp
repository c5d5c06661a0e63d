/*
 * A two-way table between socket addresses and minted mapped addresses, guarded by one mutex.
 * `get_or_create` normalises the key, returns any existing entry, and otherwise mints a new
 * address from the counter. It stores the new address in both maps, which the two lookups then
 * query.
 */
#include "pellix/net_report/ip_mapped_addrs.hpp"

namespace pellix {

namespace {
// IPv4 passes unchanged; IPv6 is rebuilt from its address bytes and port alone, so addresses
// differing only in flow information or scope share one key.
SocketAddr plain(const SocketAddr& addr) {
    if (addr.is_v4()) {
        return addr;
    }
    std::array<uint8_t, 16> ip{};
    std::copy(addr.ip_bytes().begin(), addr.ip_bytes().end(), ip.begin());
    return SocketAddr::v6(ip, addr.port());
}
}  // namespace

IpMappedAddr IpMappedAddresses::get_or_create(const SocketAddr& addr) {
    const auto key = plain(addr);
    std::lock_guard lock(mutex_);
    if (auto it = by_ip_.find(key); it != by_ip_.end()) {
        return it->second;
    }
    // Post-increment: the first new address gets 1, the second 2; a repeated address never
    // advances the counter.
    IpMappedAddr mapped(detail::mapped_bytes(1, next_++));
    by_ip_.emplace(key, mapped);
    by_mapped_.emplace(mapped, key);
    return mapped;
}

std::optional<SocketAddr> IpMappedAddresses::ip_for_mapped(const IpMappedAddr& mapped) const {
    std::lock_guard lock(mutex_);
    auto it = by_mapped_.find(mapped);
    return it == by_mapped_.end() ? std::nullopt : std::optional(it->second);
}

std::optional<IpMappedAddr> IpMappedAddresses::mapped_for_ip(const SocketAddr& addr) const {
    const auto key = plain(addr);
    std::lock_guard lock(mutex_);
    auto it = by_ip_.find(key);
    return it == by_ip_.end() ? std::nullopt : std::optional(it->second);
}

}  // namespace pellix
