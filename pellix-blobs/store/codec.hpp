// The compact binary form of store values, and later of requests and
// tickets: unsigned LEB128 varints (a variant index is a u32 of at most 5
// bytes whose fifth byte is at most 0x0F; a size or count a u64 of at most
// 10 bytes whose tenth byte is at most 0x01), raw fixed-size arrays, an
// option as one byte 0 or 1 before its value, a list as its varint count
// before its items. The writer always writes the shortest form; the reader
// accepts any form within the limits. Nothing marks the end of a value:
// bytes after it are ignored.
//
// The reader never trusts a count: a list may announce at most as many items
// as bytes remain (every item takes at least one byte), so damaged input
// cannot make a caller reserve memory it does not hold.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pellix::blobs {

struct CodecError {
    // What went wrong, for readers that answer each case differently (the
    // request decoder of the transfer protocol).
    enum class Kind : uint8_t {
        UnexpectedEnd,  // the input ended inside a value
        BadVarint,      // a varint longer than its type allows
        Invalid,        // anything else
    };
    std::string message;
    Kind kind = Kind::Invalid;
    friend bool operator==(const CodecError&, const CodecError&) = default;
};

template <class T>
using Decoded = std::expected<T, CodecError>;

// Bytes held in place up to N, on the heap beyond.
template <size_t N>
class InlineBytes {
public:
    void push_back(uint8_t b) {
        if (heap_.empty() && len_ < N) {
            inline_[len_++] = b;
            return;
        }
        spill();
        heap_.push_back(b);
    }
    void append(std::span<const uint8_t> bytes) {
        for (uint8_t b : bytes) push_back(b);
    }
    const uint8_t* data() const { return heap_.empty() ? inline_.data() : heap_.data(); }
    size_t size() const { return heap_.empty() ? len_ : heap_.size(); }
    std::span<const uint8_t> span() const { return {data(), size()}; }
    std::vector<uint8_t> to_vec() const { return {data(), data() + size()}; }

private:
    void spill() {
        if (heap_.empty()) heap_.assign(inline_.begin(), inline_.begin() + static_cast<ptrdiff_t>(len_));
    }
    std::array<uint8_t, N> inline_{};
    size_t len_ = 0;
    std::vector<uint8_t> heap_;
};

template <class Out>
class CompactWriter {
public:
    explicit CompactWriter(Out& out) : out_(out) {}

    void varint(uint64_t v) {
        while (v >= 0x80) {
            out_.push_back(static_cast<uint8_t>(v | 0x80));
            v >>= 7;
        }
        out_.push_back(static_cast<uint8_t>(v));
    }
    void variant(uint32_t index) { varint(index); }
    void byte(uint8_t b) { out_.push_back(b); }
    void raw(std::span<const uint8_t> bytes) {
        for (uint8_t b : bytes) out_.push_back(b);
    }
    // Length-prefixed bytes (text, byte strings).
    void bytes(std::span<const uint8_t> b) {
        varint(b.size());
        raw(b);
    }
    void text(std::string_view s) { bytes({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }
    void option_tag(bool present) { byte(present ? 1 : 0); }

private:
    Out& out_;
};

class CompactReader {
public:
    explicit CompactReader(std::span<const uint8_t> in) : in_(in) {}

    Decoded<uint64_t> u64() { return varint(10, 0x01); }
    // At most 3 bytes, the third at most 0x03.
    Decoded<uint16_t> u16() {
        auto v = varint(3, 0x03);
        if (!v) return std::unexpected(v.error());
        return static_cast<uint16_t>(*v);
    }
    Decoded<uint32_t> variant() {
        auto v = varint(5, 0x0F);
        if (!v) return std::unexpected(v.error());
        return static_cast<uint32_t>(*v);
    }
    Decoded<uint8_t> byte() {
        if (pos_ >= in_.size()) return eof();
        return in_[pos_++];
    }
    Decoded<std::span<const uint8_t>> raw(size_t n) {
        if (in_.size() - pos_ < n) return std::unexpected(eof().error());
        auto out = in_.subspan(pos_, n);
        pos_ += n;
        return out;
    }
    template <size_t N>
    Decoded<std::array<uint8_t, N>> array() {
        auto r = raw(N);
        if (!r) return std::unexpected(r.error());
        std::array<uint8_t, N> out;
        std::memcpy(out.data(), r->data(), N);
        return out;
    }
    Decoded<std::span<const uint8_t>> bytes() {
        auto n = u64();
        if (!n) return std::unexpected(n.error());
        if (*n > in_.size() - pos_) return eof_in_value();
        return raw(static_cast<size_t>(*n));
    }
    Decoded<bool> option_tag() {
        auto b = byte();
        if (!b) return std::unexpected(b.error());
        if (*b > 1) return std::unexpected(CodecError{"invalid option tag"});
        return *b == 1;
    }
    // A list's item count, refused when more items are announced than bytes
    // remain (each item takes at least `min_item_bytes`).
    Decoded<uint64_t> list_len(size_t min_item_bytes = 1) {
        auto n = u64();
        if (!n) return std::unexpected(n.error());
        if (min_item_bytes == 0) min_item_bytes = 1;
        if (*n > (in_.size() - pos_) / min_item_bytes) {
            return std::unexpected(CodecError{"list longer than its input"});
        }
        return *n;
    }

    size_t position() const { return pos_; }
    size_t remaining() const { return in_.size() - pos_; }

private:
    static std::unexpected<CodecError> eof() {
        return std::unexpected(CodecError{"unexpected end of input", CodecError::Kind::UnexpectedEnd});
    }
    static std::unexpected<CodecError> bad_varint() {
        return std::unexpected(CodecError{"varint out of range", CodecError::Kind::BadVarint});
    }
    static std::unexpected<CodecError> eof_in_value() { return eof(); }

    Decoded<uint64_t> varint(unsigned max_bytes, uint8_t last_max) {
        uint64_t v = 0;
        for (unsigned i = 0; i < max_bytes; ++i) {
            if (pos_ >= in_.size()) return eof();
            const uint8_t b = in_[pos_++];
            if (i + 1 == max_bytes) {
                if (b > last_max) return bad_varint();
                return v | (uint64_t{b} << (7 * i));
            }
            v |= uint64_t{b & 0x7fu} << (7 * i);
            if ((b & 0x80) == 0) return v;
        }
        return bad_varint();
    }

    std::span<const uint8_t> in_;
    size_t pos_ = 0;
};

}  // namespace pellix::blobs
