// The byte sources and sinks the tree code reads from and writes to, and the
// input/output error they report.
//
// These are the synchronous forms. Code that must not block (a QUIC stream,
// a store entry whose files live on the blocking pool) drives the engines of
// outboard.hpp, encoder.hpp, decoder.hpp and validate.hpp itself and uses
// these only where blocking is fine.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <ostream>
#include <span>
#include <string>
#include <vector>

namespace lattin {

enum class IoErrorKind : uint8_t {
    UnexpectedEof,    // the data ended before a whole item
    ConnectionReset,  // the peer went away
    Interrupted,      // the operating system interrupted the call; retried
    Other,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;

    // What a source that ends too early reports.
    static IoError unexpected_eof() {
        return {IoErrorKind::UnexpectedEof, "failed to fill whole buffer"};
    }
    friend bool operator==(const IoError&, const IoError&) = default;
};

std::string_view to_string(IoErrorKind kind);
std::ostream& operator<<(std::ostream& os, const IoError& e);

// A sequential stream of bytes.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    // Reads up to out.size() bytes; 0 only at the end of the stream (or for
    // an empty `out`).
    virtual std::expected<std::size_t, IoError> read(std::span<uint8_t> out) = 0;
};

// Random access to a blob's bytes (or to an outboard's).
class DataReader {
public:
    virtual ~DataReader() = default;
    // Fills `out` from `offset`; returns fewer bytes only where the data
    // ends, and 0 at or past its end.
    virtual std::expected<std::size_t, IoError> read_at(uint64_t offset,
                                                        std::span<uint8_t> out) = 0;
};

class ByteSink {
public:
    virtual ~ByteSink() = default;
    // Writes all of `bytes`.
    virtual std::expected<void, IoError> write(std::span<const uint8_t> bytes) = 0;
};

// Reads exactly out.size() bytes, retrying interrupted reads. A stream that
// ends first gives `IoError::unexpected_eof()`.
std::expected<void, IoError> read_exact(ByteSource& source, std::span<uint8_t> out);

// Bytes held in memory, read front to back. Does not own them.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    std::expected<std::size_t, IoError> read(std::span<uint8_t> out) override;
    std::size_t position() const { return pos_; }

private:
    std::span<const uint8_t> bytes_;
    std::size_t pos_ = 0;
};

// Random access to bytes held in memory. Does not own them.
class MemoryReader final : public DataReader {
public:
    explicit MemoryReader(std::span<const uint8_t> bytes) : bytes_(bytes) {}
    std::expected<std::size_t, IoError> read_at(uint64_t offset, std::span<uint8_t> out) override;

private:
    std::span<const uint8_t> bytes_;
};

// Appends everything written to a vector it owns.
class VectorSink final : public ByteSink {
public:
    std::expected<void, IoError> write(std::span<const uint8_t> bytes) override;
    const std::vector<uint8_t>& bytes() const { return bytes_; }
    std::vector<uint8_t> take() { return std::move(bytes_); }

private:
    std::vector<uint8_t> bytes_;
};

}  // namespace lattin

template <>
struct fmt::formatter<lattin::IoError> : fmt::formatter<std::string_view> {
    fmt::format_context::iterator format(const lattin::IoError& e, fmt::format_context& ctx) const {
        const std::string text = fmt::format("{}: {}", lattin::to_string(e.kind), e.message);
        return fmt::formatter<std::string_view>::format(text, ctx);
    }
};
