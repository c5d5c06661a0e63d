/*
 * Converts page numbers to and from their 8-byte little-endian packed form, and formats the short
 * text form that corruption messages show.
 */
#include "tulm/page_store/page_number.hpp"

#include <fmt/format.h>

#include "tulm/base/endian.hpp"

namespace tulm {

std::array<uint8_t, 8> PageNumber::to_bytes() const {
    std::array<uint8_t, 8> out;
    store_le64(out.data(), to_u64());
    return out;
}

PageNumber PageNumber::from_bytes(const uint8_t* bytes) { return from_u64(load_le64(bytes)); }

std::string PageNumber::to_string() const {
    return fmt::format("r{}.{}/{}", region, page_index, page_order);
}

}  // namespace tulm
