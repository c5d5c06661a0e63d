// Fuzz target: bytes as the compact form of a node address (what tickets
// carry). Decoding refuses damage with an error; what it accepts encodes
// back to the bytes it read, up to the normal form of the address set.
#include <cstdint>
#include <cstdlib>

#include "pellix/base/node_addr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pellix;
    CompactReader reader(std::span<const uint8_t>(data, size));
    auto addr = NodeAddr::deserialize(reader);
    if (!addr) {
        return 0;
    }
    CompactWriter writer;
    addr->serialize(writer);
    CompactReader again(writer.data());
    auto back = NodeAddr::deserialize(again);
    if (!back || !again.remaining().empty() || back->node_id != addr->node_id ||
        back->direct_addresses != addr->direct_addresses || back->relay_url.has_value() != addr->relay_url.has_value()) {
        std::abort();
    }
    return 0;
}
