// The HTTP/1.1 pieces of the relay client: reading a response head from a
// byte stream (Beast's parser), with the bytes read beyond it handed back,
// and the texts of statuses.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "pellix-relay/client/stream.hpp"

namespace pellix::relay {

struct ResponseHead {
    unsigned status = 0;
    std::vector<std::pair<std::string, std::string>> fields;
    // Bytes that arrived after the head: the first bytes of what follows.
    std::vector<uint8_t> read_ahead;
};

// Reads until the response head is complete (heads over 64 KiB fail).
selvras::rt::awaitable<std::expected<ResponseHead, Error>> read_response_head(ByteStream& stream);

// "101 Switching Protocols"; "<unknown status code>" after the number for a
// code without a standard reason phrase.
std::string status_text(unsigned status);

// Whether `value` may stand in a header field (no CR, LF or NUL).
bool valid_header_value(std::string_view value);

}  // namespace pellix::relay
