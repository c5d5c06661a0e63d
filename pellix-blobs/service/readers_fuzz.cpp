// Fuzz target: the readers of outside input in the blob service. The first
// byte picks one: 0 a ticket's text, 1 a ticket's binary body, 2 a
// collection's meta blob; the rest is the input. Reading never crashes;
// what reads writes back to bytes that read to the same value.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "pellix-blobs/service/collection.hpp"
#include "pellix-blobs/service/ticket.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace pellix::blobs;
    if (size == 0) return 0;
    const auto input = std::span(data + 1, size - 1);
    switch (data[0] % 3) {
        case 0: {
            auto ticket = BlobTicket::deserialize(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
            if (!ticket) return 0;
            auto back = BlobTicket::deserialize(ticket->serialize());
            if (!back || !(*back == *ticket)) std::abort();
            break;
        }
        case 1: {
            auto ticket = BlobTicket::from_bytes(input);
            if (!ticket) return 0;
            if (ticket->node_addr().direct_addresses.size() > kMaxTicketAddresses) std::abort();
            auto back = BlobTicket::from_bytes(ticket->to_bytes());
            if (!back || !(*back == *ticket)) std::abort();
            break;
        }
        default: {
            auto meta = CollectionMeta::decode(input);
            if (!meta) return 0;
            auto back = CollectionMeta::decode(meta->encode());
            if (!back || back->header != meta->header || back->names != meta->names) std::abort();
            break;
        }
    }
    return 0;
}
