/*
 * Implements the key orders behind `compare_keys` and the byte forms of the allocator-state and
 * freed-pages keys. Each order reads its fixed-width fields as little-endian numbers when both
 * keys have the expected length; otherwise it falls back to `compare_bytes`, so every pair of
 * inputs gets an answer. The `to_bytes` and `from_bytes` pairs write and read the layouts that
 * these comparisons assume.
 */
#include "tulm/base/keys.hpp"

namespace tulm {

namespace {

// The order is numeric, not bytewise. 1 is 01 00 … 00 and 256 is 00 01 … 00, so comparing bytes
// would put 256 first, while comparing the loaded numbers puts 1 first.
std::strong_ordering compare_u64(Bytes a, Bytes b) {
    if (a.size() == 8 && b.size() == 8) {
        return load_le64(a.data()) <=> load_le64(b.data());
    }
    return compare_bytes(a, b);  // only a damaged page gets here
}

std::strong_ordering compare_freed(Bytes a, Bytes b) {
    if (a.size() == 16 && b.size() == 16) {
        // The transaction id decides first, and the pagination id only breaks ties, so {1, 9}
        // sorts before {2, 0}.
        if (auto c = load_le64(a.data()) <=> load_le64(b.data()); c != 0) {
            return c;
        }
        return load_le64(a.data() + 8) <=> load_le64(b.data() + 8);
    }
    return compare_bytes(a, b);
}

// By tag; two region keys by region number; two keys of another equal tag are
// equal. Keys a damaged page made the wrong length fall back to their bytes.
std::strong_ordering compare_allocator_state(Bytes a, Bytes b) {
    if (a.empty() || b.empty()) {
        return compare_bytes(a, b);
    }
    if (auto c = a[0] <=> b[0]; c != 0) {
        return c;
    }
    // Tags 1 and 2 carry no region number, so two keys that share one of these tags compare equal
    // whatever their later bytes are.
    if (a[0] != 0) {
        return std::strong_ordering::equal;
    }
    if (a.size() == 5 && b.size() == 5) {
        return load_le32(a.data() + 1) <=> load_le32(b.data() + 1);
    }
    return compare_bytes(a, b);
}

}  // namespace

std::strong_ordering compare_keys(KeyOrder order, Bytes a, Bytes b) {
    switch (order) {
        case KeyOrder::Bytes:
            return compare_bytes(a, b);
        case KeyOrder::Unit:
            return std::strong_ordering::equal;
        case KeyOrder::U64:
            return compare_u64(a, b);
        case KeyOrder::FreedTableKey:
            return compare_freed(a, b);
        case KeyOrder::AllocatorStateKey:
            return compare_allocator_state(a, b);
    }
    // This is reached only for a value outside the listed orders, since every listed order returns
    // above.
    return compare_bytes(a, b);
}

std::array<uint8_t, 5> AllocatorStateKey::to_bytes() const {
    // The array is zero-initialised so that non-region tags keep four zero bytes after the tag.
    std::array<uint8_t, 5> out{};
    out[0] = static_cast<uint8_t>(tag);
    if (tag == Tag::Region) {
        store_le32(out.data() + 1, region);
    }
    return out;
}

std::optional<AllocatorStateKey> AllocatorStateKey::from_bytes(Bytes bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    switch (bytes[0]) {
        case 0:
            if (bytes.size() != 5) {
                return std::nullopt;
            }
            return AllocatorStateKey{Tag::Region, load_le32(bytes.data() + 1)};
        case 1:
            // Tags 1 and 2 map to their fixed keys without reading the bytes after the tag.
            return region_tracker();
        case 2:
            return transaction_id();
        default:
            return std::nullopt;
    }
}

std::array<uint8_t, 16> FreedTableKey::to_bytes() const {
    std::array<uint8_t, 16> out;
    store_le64(out.data(), transaction_id);
    store_le64(out.data() + 8, pagination_id);
    return out;
}

std::optional<FreedTableKey> FreedTableKey::from_bytes(Bytes bytes) {
    if (bytes.size() != 16) {
        return std::nullopt;
    }
    return FreedTableKey{load_le64(bytes.data()), load_le64(bytes.data() + 8)};
}

}  // namespace tulm
