// The relay frame decoders over arbitrary bytes: the stream decoder fed in
// two pieces and the WebSocket decoder. Never a crash; every frame that
// decodes encodes back to the bytes it came from.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "pellix-relay/protos/relay.hpp"
#include "platform/panic.hpp"

using namespace pellix;
using namespace pellix::relay;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const KeyCache cache(16);
    std::span<const uint8_t> input(data, size);
    (void)decode_from_ws_msg(Bytes::copy_of(input), cache);

    RecvBuffer buffer(256);
    RelayCodec codec(cache);
    const std::size_t split = size == 0 ? 0 : data[0] % (size + 1);
    std::size_t fed = 0;
    for (std::size_t piece : {split, size - split}) {
        auto room = buffer.prepare(piece);
        std::copy_n(data + fed, piece, room.begin());
        buffer.commit(piece);
        fed += piece;
        for (;;) {
            const auto before = buffer.data();
            std::vector<uint8_t> original(before.begin(), before.end());
            auto frame = codec.decode(buffer);
            if (!frame || !*frame) {
                break;
            }
            std::vector<uint8_t> again;
            SLV_ASSERT(write_to(**frame, again).has_value(), "a decoded frame does not encode");
            SLV_ASSERT(std::equal(again.begin(), again.end(), original.begin()), "a frame re-encodes differently");
        }
    }
    return 0;
}
