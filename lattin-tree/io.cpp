/*
 * Implements the synchronous I/O helpers: names for error kinds, a read loop that turns an early
 * end of stream into an unexpected-EOF error, and an in-memory source, reader and sink, none of
 * which ever returns an error.
 */
#include "lattin-tree/io.hpp"

#include <algorithm>
#include <cstring>

namespace lattin {

std::string_view to_string(IoErrorKind kind) {
    switch (kind) {
        case IoErrorKind::UnexpectedEof:
            return "UnexpectedEof";
        case IoErrorKind::ConnectionReset:
            return "ConnectionReset";
        case IoErrorKind::Interrupted:
            return "Interrupted";
        case IoErrorKind::Other:
            // Other breaks out of the switch so that the fallback return below also covers any
            // value outside the enumerators.
            break;
    }
    return "Other";
}

std::ostream& operator<<(std::ostream& os, const IoError& e) {
    return os << fmt::format("{}", e);
}

std::expected<void, IoError> read_exact(ByteSource& source, std::span<uint8_t> out) {
    std::size_t filled = 0;
    while (filled < out.size()) {
        auto n = source.read(out.subspan(filled));
        if (!n) {
            // An interrupted read is retried with the same remaining span; any other error ends
            // the loop and is returned unchanged.
            if (n.error().kind == IoErrorKind::Interrupted) {
                continue;
            }
            return std::unexpected(std::move(n.error()));
        }
        // A zero-byte read on a non-empty span means the stream ended early. An empty out skips
        // the loop entirely, so it always succeeds.
        if (*n == 0) {
            return std::unexpected(IoError::unexpected_eof());
        }
        filled += *n;
    }
    return {};
}

std::expected<std::size_t, IoError> MemorySource::read(std::span<uint8_t> out) {
    // At the end n is 0, which callers take as end of stream; with 10 bytes, pos_ 8 and a 4-byte
    // out, 2 bytes are copied.
    const std::size_t n = std::min(out.size(), bytes_.size() - pos_);
    if (n > 0) {
        std::memcpy(out.data(), bytes_.data() + pos_, n);
    }
    pos_ += n;
    return n;
}

std::expected<std::size_t, IoError> MemoryReader::read_at(uint64_t offset, std::span<uint8_t> out) {
    // Offsets at or past the end return 0 before the subtraction below, which would otherwise wrap
    // around.
    if (offset >= bytes_.size()) {
        return 0;
    }
    const std::size_t n = std::min<uint64_t>(out.size(), bytes_.size() - offset);
    if (n > 0) {
        std::memcpy(out.data(), bytes_.data() + offset, n);
    }
    return n;
}

std::expected<void, IoError> VectorSink::write(std::span<const uint8_t> bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return {};
}

}  // namespace lattin
