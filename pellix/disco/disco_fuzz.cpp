// Fuzz target: received disco bytes. Every input is tried as a message body
// (what parses writes back to bytes that parse to the same message), as a
// packet (the header test and the STUN test), and as a sealed box opened with
// a fixed key (whatever opens is parsed too). Nothing may crash.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "pellix/disco/disco.hpp"
#include "pellix/disco/shared_secret.hpp"

namespace {

const pellix::disco::SharedSecret& fixed_secret() {
    static const auto secret = [] {
        std::array<uint8_t, 32> a{}, b{};
        a.fill(1);
        b.fill(2);
        return *pellix::disco::SharedSecret::make(
            pellix::disco::EncryptionKey::from_secret_key(pellix::SecretKey::from_bytes(a)),
            pellix::SecretKey::from_bytes(b).public_key());
    }();
    return secret;
}

void check_body(std::span<const uint8_t> body) {
    auto message = pellix::disco::Message::from_bytes(body);
    if (!message) {
        return;
    }
    auto again = pellix::disco::Message::from_bytes(message->as_bytes());
    if (!again || !(*again == *message)) {
        std::abort();
    }
    (void)message->to_string();
    (void)message->debug_string();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> input(data, size);
    check_body(input);
    if (auto packet = pellix::disco::split_packet(input)) {
        if (packet->sealed_box.size() + pellix::disco::kHeaderLength != size) {
            std::abort();
        }
    }
    (void)pellix::disco::stun_is(input);
    std::vector<uint8_t> box(input.begin(), input.end());
    if (fixed_secret().open(box)) {
        check_body(box);
    }
    return 0;
}
