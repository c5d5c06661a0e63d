/*
 * Walks DER bytes and builds them. Reader holds a span over input it does not own; each successful
 * read narrows that span past the value it returns, so every Tlv points into the caller's buffer
 * and lives only as long as that buffer. On the writing side, write appends tag, shortest-form
 * length and contents to a vector, and oid and sequence build a body first and wrap it through
 * tlv.
 */
#include "pellix/endpoint/der.hpp"

namespace pellix::der {

std::optional<uint8_t> Reader::peek_tag() const {
    if (rest_.empty()) {
        return std::nullopt;
    }
    return rest_[0];
}

std::optional<Tlv> Reader::read() {
    if (rest_.size() < 2) {
        return std::nullopt;
    }
    const uint8_t tag = rest_[0];
    if ((tag & 0x1f) == 0x1f) {
        return std::nullopt;  // multi-byte tags are not used in certificates
    }
    std::size_t length = rest_[1];
    std::size_t header = 2;
    // Long form: the low seven bits count the length bytes that follow, at most four here; for
    // example 0x82 0x01 0x00 gives count 2, length 256 and a 4-byte header.
    if (length & 0x80) {
        const std::size_t count = length & 0x7f;
        if (count == 0 || count > 4 || rest_.size() < 2 + count) {
            return std::nullopt;
        }
        length = 0;
        for (std::size_t i = 0; i < count; ++i) {
            length = (length << 8) | rest_[2 + i];
        }
        header += count;
        // Examples of refused lengths: 0x81 0x7f, which fits the short form, and 0x82 0x00 0x90,
        // which has a zero leading byte.
        if (length < 0x80 || (count > 1 && (length >> (8 * (count - 1))) == 0)) {
            return std::nullopt;  // not the shortest form
        }
    }
    // The subtraction cannot wrap, because the checks above ensure rest_ holds at least the whole
    // header.
    if (rest_.size() - header < length) {
        return std::nullopt;
    }
    Tlv out{tag, rest_.subspan(header, length), rest_.first(header + length)};
    // Only a complete value advances the reader; every failure above returns before rest_ changes,
    // so nothing is consumed.
    rest_ = rest_.subspan(header + length);
    return out;
}

std::optional<Tlv> Reader::read(uint8_t tag) {
    // Comparing an empty optional with a tag is false, so an exhausted reader also yields none
    // here.
    if (peek_tag() != tag) {
        return std::nullopt;
    }
    return read();
}

std::vector<uint8_t> oid(std::initializer_list<uint64_t> arcs) {
    std::vector<uint8_t> body;
    auto it = arcs.begin();
    const uint64_t first = *it++;
    const uint64_t second = *it++;
    // The first two arcs share one value, first*40+second; for 1.2.840 that is 42, and 840 follows
    // as its own value.
    std::vector<uint64_t> values{first * 40 + second};
    for (; it != arcs.end(); ++it) {
        values.push_back(*it);
    }
    for (uint64_t v : values) {
        uint8_t tmp[10];
        int n = 0;
        // Base-128: groups go least significant first into tmp, then out most significant first
        // with the high bit set on every byte but the last. For example, 840 becomes 0x86 0x48,
        // and 0 still emits a single byte.
        do {
            tmp[n++] = static_cast<uint8_t>(v & 0x7f);
            v >>= 7;
        } while (v != 0);
        while (n > 0) {
            --n;
            body.push_back(static_cast<uint8_t>(tmp[n] | (n > 0 ? 0x80 : 0)));
        }
    }
    return tlv(kOid, body);
}

void write(std::vector<uint8_t>& out, uint8_t tag, std::span<const uint8_t> value) {
    out.push_back(tag);
    const std::size_t n = value.size();
    // Short form below 128; otherwise the length's big-endian bytes with no leading zeros, after
    // 0x80 plus their count, e.g. 300 becomes 0x82 0x01 0x2c.
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else {
        uint8_t bytes[4];
        int count = 0;
        for (std::size_t v = n; v != 0; v >>= 8) {
            bytes[count++] = static_cast<uint8_t>(v);
        }
        out.push_back(static_cast<uint8_t>(0x80 | count));
        while (count > 0) {
            out.push_back(bytes[--count]);
        }
    }
    out.insert(out.end(), value.begin(), value.end());
}

std::vector<uint8_t> tlv(uint8_t tag, std::span<const uint8_t> value) {
    std::vector<uint8_t> out;
    write(out, tag, value);
    return out;
}

std::vector<uint8_t> sequence(std::initializer_list<std::span<const uint8_t>> items) {
    std::vector<uint8_t> body;
    // Items are copied as given, so each must already be a full encoding; sequence adds only the
    // outer header.
    for (auto item : items) {
        body.insert(body.end(), item.begin(), item.end());
    }
    return tlv(kSequence, body);
}

}  // namespace pellix::der
