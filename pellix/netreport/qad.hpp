// QUIC address discovery: the configuration a report request carries for
// it, the client configuration a probe makes from it, and the table of
// mapped relay addresses through which the node's own QUIC endpoint reaches
// a relay's plain UDP address.
//
// The QUIC transport (ngtcp2 0.12) cannot carry the observed-address
// extension: it encodes and decodes the transport parameters itself with no
// room for an unknown one, offers no way to write a frame of a type it does
// not know, and closes a connection that receives one with
// FRAME_ENCODING_ERROR. The configuration and the table are complete; the
// probe itself (`observed_addr_and_latency`) reports that the transport
// cannot learn an observed address.
//
// `IpMappedAddr` layout (16 bytes, an IPv6 unique-local address):
//   bytes 0..6   fd 15 07 0a 51 0b   the fixed prefix
//   bytes 6..8   00 01               the relay-server subnet (00 00: nodes)
//   bytes 8..16  serial number, big-endian, from one process-wide counter
//                that starts at 1
// Towards QUIC a mapped address is the socket address [addr]:12345.
//
// `IpMappedAddresses` is a shared handle: copies share one table behind one
// mutex, held for one whole lookup or insertion; any thread.
#pragma once

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pellix/base/error.hpp"
#include "pellix/base/socket_addr.hpp"
#include "pellix/quic/endpoint.hpp"

namespace pellix {

inline constexpr uint16_t kMappedAddrPort = 12345;
inline constexpr std::string_view kQadAlpn = "/pellix-qad/0";

class IpMappedAddr {
public:
    // The next address of the process-wide counter.
    static IpMappedAddr generate();
    explicit IpMappedAddr(const std::array<uint8_t, 16>& bytes) : bytes_(bytes) {}

    // Whether `bytes` lie in the relay-server subnet of the mapped prefix.
    static bool is_relay_mapped(const std::array<uint8_t, 16>& bytes);

    const std::array<uint8_t, 16>& bytes() const { return bytes_; }
    // [address]:12345, no flow information, no scope.
    boost::asio::ip::udp::endpoint socket_addr() const;
    SocketAddr socket_address() const;
    // "IpMappedAddr(fd15:70a:510b:1::1)"
    std::string to_string() const;

    friend bool operator==(const IpMappedAddr&, const IpMappedAddr&) = default;
    friend auto operator<=>(const IpMappedAddr&, const IpMappedAddr&) = default;

private:
    std::array<uint8_t, 16> bytes_;
};

class IpMappedAddresses {
public:
    IpMappedAddresses();

    // The mapped address of `addr` (its IP and port; IPv6 flow information
    // and scope are not part of the key), made on first use. The relay
    // address kept is the one first registered, whole.
    IpMappedAddr get_or_assign(const SocketAddr& addr) const;
    std::optional<IpMappedAddr> mapped_for_ip(const SocketAddr& addr) const;
    std::optional<SocketAddr> ip_for_mapped(const IpMappedAddr& mapped) const;

private:
    struct Inner {
        std::mutex mutex;
        std::map<IpMappedAddr, SocketAddr> by_mapped_addr;
        std::map<SocketAddr, IpMappedAddr> by_ip_port;  // keys without flow information or scope
    };
    std::shared_ptr<Inner> inner_;
};

// Whether this end sends and/or receives observed-address reports.
enum class AddressDiscoveryRole : uint8_t { SendOnly, ReceiveOnly, Both, Disabled };

// The TLS side of the relay connection: the context that verifies the
// relay's certificate for the server name, and the ALPN list.
struct QadTlsConfig {
    std::shared_ptr<const quic::TlsContext> tls;
    std::vector<std::string> alpns;
};

// What the magic socket gives the network report for QUIC address discovery.
struct QuicConfig {
    std::shared_ptr<quic::QuicEndpoint> ep;  // the node's own endpoint
    QadTlsConfig client_config;
    bool ipv4 = true;
    bool ipv6 = false;
};

struct QadClient {
    std::shared_ptr<quic::QuicEndpoint> ep;
    quic::ClientConfig client_config;
    AddressDiscoveryRole address_discovery = AddressDiscoveryRole::Disabled;
};

// The ALPN list becomes exactly "/pellix-qad/0"; the transport starts from
// its defaults with an initial RTT of 111 ms and receiving observed-address
// reports switched on (Disabled → ReceiveOnly, SendOnly → Both). Fails
// without a TLS context.
std::expected<QadClient, Error> make_qad_client_config(std::shared_ptr<quic::QuicEndpoint> ep,
                                                       QadTlsConfig client_config,
                                                       AddressDiscoveryRole transport_role = AddressDiscoveryRole::Disabled);

}  // namespace pellix
