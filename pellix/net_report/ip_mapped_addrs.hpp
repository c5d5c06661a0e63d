// The network report's table between relay servers' real socket addresses
// (reached for QUIC address discovery) and the mapped addresses that stand
// for them towards QUIC (fd15:70a:510b:1::/64, handed out from 1 upwards).
// Any thread; one mutex, held for one lookup or insertion.
#pragma once

#include <map>
#include <mutex>
#include <optional>

#include "pellix/base/socket_addr.hpp"
#include "pellix/magicsock/mapped_addrs.hpp"

namespace pellix {

class IpMappedAddresses {
public:
    // The mapped address of `addr`, made on first use.
    IpMappedAddr get_or_create(const SocketAddr& addr);
    std::optional<SocketAddr> ip_for_mapped(const IpMappedAddr& mapped) const;
    // Looks up the address and port alone (no flow information or scope).
    std::optional<IpMappedAddr> mapped_for_ip(const SocketAddr& addr) const;

private:
    mutable std::mutex mutex_;
    std::map<SocketAddr, IpMappedAddr> by_ip_;
    std::map<IpMappedAddr, SocketAddr> by_mapped_;
    uint64_t next_ = 1;
};

}  // namespace pellix
