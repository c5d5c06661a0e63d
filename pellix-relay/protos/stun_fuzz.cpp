// Both STUN parsers over arbitrary bytes: never a crash, and a request this
// node writes always parses back as a binding request.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pellix-relay/protos/stun.hpp"
#include "platform/panic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::span<const uint8_t> bytes(data, size);
    (void)pellix::stun::parse_response(bytes);
    (void)pellix::stun::parse_binding_request(bytes);
    if (size >= 12) {
        pellix::stun::TransactionId id{};
        std::copy(data, data + 12, id.begin());
        auto req = pellix::stun::request(id);
        auto back = pellix::stun::parse_binding_request(req);
        SLV_ASSERT(back && *back == id, "request does not parse back");
    }
    return 0;
}
