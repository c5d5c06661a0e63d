// Base32 with the extended-hex alphabet of RFC 4648 section 7, lower case,
// without padding: how node ids travel in TLS server names. And z-base-32
// (alphabet "ybndrfg8ejkmcpqxot1uwisza345h769", unpadded): how node ids
// appear in DNS names of published address records.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellix {

std::string base32hex_encode(std::span<const uint8_t> bytes);
// Accepts upper and lower case; refuses padding, lengths that cannot come
// from whole bytes, and non-zero unused bits in the last character.
std::optional<std::vector<uint8_t>> base32hex_decode(std::string_view text);

// 32 bytes become 52 characters.
std::string z32_encode(std::span<const uint8_t> bytes);
// Accepts only the 32 lower-case characters of the alphabet; bits left over
// after the last whole byte are ignored.
std::optional<std::vector<uint8_t>> z32_decode(std::string_view text);

}  // namespace pellix
