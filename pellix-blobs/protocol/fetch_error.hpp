// How a fetch fails, step by step and as a whole, and what one request
// cost.
//
// Each getter step fails with its own error (`RequestWriteError`,
// `HeaderError`, `ContentError`); a fetch ends with one `FetchError`, whose
// kind tells the caller what to do about it (the downloader: abort on
// NotFound, BadRequest and LocalFailure, retry later on RemoteReset and Io,
// drop the node on NoncompliantNode). The conversions below are the only
// place where stream and connection failures are classified. Plain values.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "lattin-tree/tree.hpp"
#include "pellix/base/error.hpp"
#include "pellix/quic/connection.hpp"

namespace pellix::blobs {

class FetchError {
public:
    enum class Kind : uint8_t {
        NotFound,          // "Hash not found"
        RemoteReset,       // "Remote has reset the connection"
        NoncompliantNode,  // "Remote behaved in a non-compliant way"
        Io,                // "A network or IO operation failed"
        BadRequest,        // "Our download request is invalid"
        LocalFailure,      // "Operation failed on the local node"
    };

    FetchError(Kind kind, pellix::Error cause) : kind_(kind), cause_(std::move(cause)) {}
    static FetchError noncompliant(std::string message) { return {Kind::NoncompliantNode, pellix::Error(std::move(message))}; }
    static FetchError local_failure(std::string message) { return {Kind::LocalFailure, pellix::Error(std::move(message))}; }
    static FetchError io(std::string message) { return {Kind::Io, pellix::Error(std::move(message))}; }

    Kind kind() const { return kind_; }
    // What was converted into this error, with its own causes.
    const pellix::Error& cause() const { return cause_; }
    // The kind's fixed text; it never includes the cause.
    std::string_view to_string() const;
    // "NoncompliantNode(expected StartRoot)".
    std::string debug_string() const;

private:
    Kind kind_;
    pellix::Error cause_;
};

std::string_view to_string(FetchError::Kind kind);

struct RequestWriteError {
    enum class Kind : uint8_t { Encode, RequestTooBig, Write, Closed, Io };
    Kind kind = Kind::Io;
    quic::StreamError write;  // Write
    std::string text;         // Encode, Io

    static RequestWriteError too_big() { return {Kind::RequestTooBig, {}, {}}; }
    // A failed write, or a finish of a stream already closed.
    static RequestWriteError from_write(const quic::StreamError& e);
    std::string to_string() const;
};

struct HeaderError {
    enum class Kind : uint8_t { NotFound, Read, Io };
    Kind kind = Kind::NotFound;
    quic::StreamError read;  // Read
    std::string text;        // Io

    std::string to_string() const;
};

struct ContentError {
    enum class Kind : uint8_t { NotFound, ParentNotFound, LeafNotFound, ParentHashMismatch, LeafHashMismatch, Read, Io };
    Kind kind = Kind::NotFound;
    lattin::TreeNode node;    // ParentNotFound, ParentHashMismatch
    lattin::ChunkNum chunk;   // LeafNotFound, LeafHashMismatch
    quic::StreamError read;   // Read
    std::string text;         // Io

    std::string to_string() const;
};

FetchError to_fetch_error(const quic::ConnectionError& e);
// A stream's read or write failure; also the read failure of the last step.
FetchError to_fetch_error(const quic::StreamError& e);
FetchError to_fetch_error(const RequestWriteError& e);
FetchError to_fetch_error(const HeaderError& e);
FetchError to_fetch_error(const ContentError& e);

// What one request cost: request bytes written, response bytes read for
// headers, pairs and leaves (not trailing bytes), and the time from opening
// the stream to the end of the last step.
struct TransferStats {
    uint64_t request_bytes = 0;
    uint64_t response_bytes = 0;
    std::chrono::nanoseconds duration{0};
    friend bool operator==(const TransferStats&, const TransferStats&) = default;
};

}  // namespace pellix::blobs
