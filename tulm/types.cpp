/*
 * Implements the byte-level helpers behind the key and value types: a UTF-8 validator, the byte
 * forms of type names and of the two system key types, and the per-order comparisons that trees
 * run on raw key bytes. Each comparator falls back to plain byte order when a length is wrong, so
 * ordering stays total even on damaged input.
 */
#include "tulm/types.hpp"

#include <fmt/format.h>

namespace tulm {

bool is_well_formed_utf8(Bytes bytes) {
    const uint8_t* p = bytes.data();
    const uint8_t* end = p + bytes.size();
    while (p < end) {
        // ASCII runs are the common case; take them eight bytes at a time.
        while (end - p >= 8) {
            uint64_t chunk;
            std::memcpy(&chunk, p, 8);
            if (chunk & 0x8080808080808080ull) {
                break;
            }
            p += 8;
        }
        if (p >= end) {
            break;
        }
        const uint8_t b0 = *p;
        if (b0 < 0x80) {
            ++p;
            continue;
        }
        // need counts the continuation bytes after b0; lead bytes C0, C1 and F5 and above fall to
        // the final else and are rejected.
        size_t need;
        uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (b0 >= 0xC2 && b0 <= 0xDF) {
            need = 1;
        } else if (b0 >= 0xE0 && b0 <= 0xEF) {
            need = 2;
            if (b0 == 0xE0) {
                lo = 0xA0;  // no overlong three-byte forms
            } else if (b0 == 0xED) {
                hi = 0x9F;  // no surrogates
            }
        } else if (b0 >= 0xF0 && b0 <= 0xF4) {
            need = 3;
            if (b0 == 0xF0) {
                lo = 0x90;  // no overlong four-byte forms
            } else if (b0 == 0xF4) {
                hi = 0x8F;  // nothing above U+10FFFF
            }
        } else {
            return false;
        }
        // A character takes need + 1 bytes, so fewer remaining means it is truncated; for example,
        // a lone E2 at the end (need 2) fails here.
        if (static_cast<size_t>(end - p) <= need) {
            return false;
        }
        // Only the second byte has a narrowed range; the later ones need just the 10xxxxxx
        // pattern.
        if (p[1] < lo || p[1] > hi) {
            return false;
        }
        for (size_t i = 2; i <= need; ++i) {
            if ((p[i] & 0xC0) != 0x80) {
                return false;
            }
        }
        p += need + 1;
    }
    return true;
}

std::string TypeName::to_bytes() const {
    std::string out;
    out.reserve(name_.size() + 1);
    // The classification byte comes first; the enum values 1 and 2 are exactly the codes
    // from_bytes accepts back.
    out.push_back(static_cast<char>(classification_));
    out.append(name_);
    return out;
}

std::optional<TypeName> TypeName::from_bytes(Bytes bytes) {
    if (bytes.empty()) {
        return std::nullopt;
    }
    TypeClassification c;
    switch (bytes[0]) {
        case 1:
            c = TypeClassification::Internal;
            break;
        case 2:
            c = TypeClassification::UserDefined;
            break;
        default:
            return std::nullopt;
    }
    // A record of just a valid classification byte gives an empty name, since empty bytes pass the
    // UTF-8 check.
    Bytes name = bytes.subspan(1);
    if (!is_well_formed_utf8(name)) {
        return std::nullopt;
    }
    return TypeName(c, std::string(as_text(name)));
}

std::string TypeName::debug_string() const {
    return fmt::format(
        "TypeName {{ classification: {}, name: \"{}\" }}",
        classification_ == TypeClassification::Internal ? "Internal" : "UserDefined", name_);
}

namespace {

// Eight-byte keys compare as little-endian numbers, so 256 (bytes 00 01 …) sorts after 1 (bytes 01
// 00 …), the reverse of their byte order.
std::strong_ordering compare_u64(Bytes a, Bytes b) {
    if (a.size() == 8 && b.size() == 8) {
        return load_le64(a.data()) <=> load_le64(b.data());
    }
    return compare_bytes(a, b);  // only a damaged page gets here
}

std::strong_ordering compare_freed(Bytes a, Bytes b) {
    if (a.size() == 16 && b.size() == 16) {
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
    // Tags compare first, so every Region key (tag 0) sorts before the RegionTracker and
    // TransactionId keys.
    if (auto c = a[0] <=> b[0]; c != 0) {
        return c;
    }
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
    // Reached only for an order value outside the enum's named cases.
    return compare_bytes(a, b);
}

std::array<uint8_t, 5> AllocatorStateKey::to_bytes() const {
    // Zero-initialised, so non-region tags carry four zero bytes after the tag, as the 5-byte form
    // requires.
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
            // Only region keys must be exactly 5 bytes; tags 1 and 2 are accepted at any length,
            // and any bytes after the tag are ignored.
            if (bytes.size() != 5) {
                return std::nullopt;
            }
            return AllocatorStateKey{Tag::Region, load_le32(bytes.data() + 1)};
        case 1:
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
    // Any length other than 16 is rejected; the two halves are read back as little-endian u64 in
    // the order to_bytes wrote them.
    if (bytes.size() != 16) {
        return std::nullopt;
    }
    return FreedTableKey{load_le64(bytes.data()), load_le64(bytes.data() + 8)};
}

}  // namespace tulm
