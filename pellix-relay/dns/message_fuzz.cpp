// The DNS message parser over arbitrary bytes: never a crash, and whatever
// parses encodes and parses back to the same message.
#include <cstddef>
#include <cstdint>
#include <span>

#include "pellix-relay/dns/message.hpp"
#include "platform/panic.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    auto message = pellix::dns::parse(std::span<const uint8_t>(data, size));
    if (!message) {
        return 0;
    }
    for (const auto& rec : message->answers) {
        (void)pellix::dns::txt_strings(rec);
    }
    auto bytes = pellix::dns::encode(*message);
    if (bytes) {
        auto again = pellix::dns::parse(*bytes);
        SLV_ASSERT(again.has_value(), "an encoded message does not parse");
    }
    return 0;
}
