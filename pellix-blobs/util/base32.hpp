// Base32 with the RFC 4648 alphabet ("A"-"Z", "2"-"7"), five bits per
// character, most significant bit first, without padding: how hashes are
// shown and how blob tickets travel.
//
// The encoder writes lower case. The decoder takes upper case only (callers
// that accept any case fold first) and says where and why it refused.
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pellix/base/base32.hpp"

namespace pellix::blobs {

using pellix::base32_len;
using pellix::Base32Error;

// Writes base32_len(bytes.size()) lower-case characters to `out`.
void base32_encode_into(std::span<const uint8_t> bytes, char* out);
std::string base32_encode(std::span<const uint8_t> bytes);

std::expected<std::vector<uint8_t>, Base32Error> base32_decode(std::string_view text);

}  // namespace pellix::blobs
