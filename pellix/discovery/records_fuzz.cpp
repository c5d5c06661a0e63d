// Fuzz target: bytes as a signed packet of address records and as a DNS
// answer to a node-info query, the two forms in which outside bytes reach
// discovery. Both readers refuse damage with an error; a packet they accept
// carries a signature that verifies, and an answer they read yields only
// values that parse, all for the node the question names.
#include <cstdint>
#include <cstdlib>

#include "pellix/discovery/node_info.hpp"
#include "pellix/discovery/signed_packet.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pellix;
    const std::span<const uint8_t> bytes(data, size);
    if (auto packet = SignedPacket::from_bytes(bytes)) {
        if (!packet->public_key().verify(SignedPacket::signable(packet->timestamp_us(), packet->encoded_dns()),
                                         std::span<const uint8_t, 64>(packet->signature().data(), 64))) {
            std::abort();
        }
    }
    auto answer = dns::parse(bytes);
    if (!answer) {
        return 0;
    }
    auto attrs = parse_dns_discovery_answer(*answer);
    if (!attrs) {
        return 0;
    }
    const auto info = node_info_from_txt_attrs(*attrs);
    if (info.node_id != attrs->node_id || (info.data.user_data() && info.data.user_data()->text().size() > 245)) {
        std::abort();
    }
    return 0;
}
