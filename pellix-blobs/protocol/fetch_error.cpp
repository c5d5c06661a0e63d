/*
 * Turns each fetch step's failure, and any QUIC stream or connection failure, into one of the six
 * `FetchError` kinds, and gives every error its text. Step errors are first rendered by their own
 * `to_string`. That text is then wrapped with a chosen kind into the `pellix::Error` cause. Read
 * and write failures go to the stream classifier, which hands a lost connection on to the
 * connection classifier. After each switch the fallback gives `Io` (or its text) for any value
 * outside the listed enumerators.
 */
#include "pellix-blobs/protocol/fetch_error.hpp"

#include <fmt/format.h>

namespace pellix::blobs {

namespace {

using StreamKind = quic::StreamError::Kind;
using ConnKind = quic::ConnectionError::Kind;

// Only the rendered text is kept as the cause; the source error object is not stored, so the kind
// is the only structured part callers can branch on.
FetchError wrap(FetchError::Kind kind, std::string text) { return FetchError(kind, pellix::Error(std::move(text))); }

// Only `TransportError` blames the node (`NoncompliantNode`). Every way a connection closes, times
// out or is refused becomes `Io`, which the downloader retries later.
FetchError::Kind kind_of(const quic::ConnectionError& e) {
    switch (e.kind) {
        case ConnKind::TransportError: return FetchError::Kind::NoncompliantNode;
        case ConnKind::ApplicationClosed:
        case ConnKind::ConnectionClosed:
        case ConnKind::LocallyClosed:
        case ConnKind::TimedOut:
        case ConnKind::Refused: return FetchError::Kind::Io;
    }
    return FetchError::Kind::Io;
}

// A peer reset or stop becomes `RemoteReset`, and a stream that finished before the data arrived
// counts as `NotFound`. A lost connection takes its connection's kind, so a loss caused by
// `TimedOut` ends as `Io`.
FetchError::Kind kind_of(const quic::StreamError& e) {
    switch (e.kind) {
        case StreamKind::Reset:
        case StreamKind::Stopped: return FetchError::Kind::RemoteReset;
        case StreamKind::ConnectionLost: return kind_of(e.connection);
        case StreamKind::FinishedEarly: return FetchError::Kind::NotFound;
        case StreamKind::Closed:
        case StreamKind::TooLong: return FetchError::Kind::Io;
    }
    return FetchError::Kind::Io;
}

}  // namespace

std::string_view to_string(FetchError::Kind kind) {
    switch (kind) {
        case FetchError::Kind::NotFound: return "Hash not found";
        case FetchError::Kind::RemoteReset: return "Remote has reset the connection";
        case FetchError::Kind::NoncompliantNode: return "Remote behaved in a non-compliant way";
        case FetchError::Kind::Io: return "A network or IO operation failed";
        case FetchError::Kind::BadRequest: return "Our download request is invalid";
        case FetchError::Kind::LocalFailure: return "Operation failed on the local node";
    }
    return "A network or IO operation failed";
}

// Qualified on purpose: inside the member, an unqualified `to_string` would find this
// zero-argument member first and not the free overload taking a kind.
std::string_view FetchError::to_string() const { return blobs::to_string(kind_); }

std::string FetchError::debug_string() const {
    // Indexed by the enum's numeric value, so this array must list the names in the enumerators'
    // order. For example, `LocalFailure` is 5 and gives "LocalFailure(...)".
    static constexpr std::string_view names[] = {"NotFound", "RemoteReset", "NoncompliantNode",
                                                 "Io",       "BadRequest",  "LocalFailure"};
    return fmt::format("{}({})", names[static_cast<int>(kind_)], cause_.chain());
}

RequestWriteError RequestWriteError::from_write(const quic::StreamError& e) {
    // `Closed` carries no stream error and maps straight to `Io`. Any other write failure keeps
    // its `StreamError`, so its kind is decided by the stream classifier.
    if (e.kind == StreamKind::Closed) return {Kind::Closed, {}, {}};
    return {Kind::Write, e, {}};
}

std::string RequestWriteError::to_string() const {
    switch (kind) {
        case Kind::Encode: return "failed to encode the request: " + text;
        case Kind::RequestTooBig: return "request too big";
        case Kind::Write: return "write: " + write.to_string();
        case Kind::Closed: return "closed";
        case Kind::Io: return "io " + text;
    }
    return "io " + text;
}

std::string HeaderError::to_string() const {
    switch (kind) {
        case Kind::NotFound: return "not found";
        case Kind::Read: return "read: " + read.to_string();
        case Kind::Io: return "io: " + text;
    }
    return "io: " + text;
}

std::string ContentError::to_string() const {
    switch (kind) {
        case Kind::NotFound: return "not found";
        case Kind::ParentNotFound: return fmt::format("parent not found {:#}", node);
        case Kind::LeafNotFound: return fmt::format("chunk not found {:#}", chunk);
        case Kind::ParentHashMismatch: return fmt::format("parent hash mismatch: {:#}", node);
        case Kind::LeafHashMismatch: return fmt::format("leaf hash mismatch: {:#}", chunk);
        case Kind::Read: return "read: " + read.to_string();
        case Kind::Io: return "io: " + text;
    }
    return "io: " + text;
}

FetchError to_fetch_error(const quic::ConnectionError& e) { return wrap(kind_of(e), e.to_string()); }

FetchError to_fetch_error(const quic::StreamError& e) { return wrap(kind_of(e), e.to_string()); }

FetchError to_fetch_error(const RequestWriteError& e) {
    switch (e.kind) {
        // Encoding failures and oversized requests are faults of our own request, hence
        // `BadRequest`. A write failure is classified like any stream failure; for example, a
        // reset during the write gives `RemoteReset`.
        case RequestWriteError::Kind::Encode:
        case RequestWriteError::Kind::RequestTooBig: return wrap(FetchError::Kind::BadRequest, e.to_string());
        case RequestWriteError::Kind::Write: return wrap(kind_of(e.write), e.to_string());
        case RequestWriteError::Kind::Closed:
        case RequestWriteError::Kind::Io: return wrap(FetchError::Kind::Io, e.to_string());
    }
    return wrap(FetchError::Kind::Io, e.to_string());
}

FetchError to_fetch_error(const HeaderError& e) {
    switch (e.kind) {
        case HeaderError::Kind::NotFound: return wrap(FetchError::Kind::NotFound, e.to_string());
        case HeaderError::Kind::Read: return wrap(kind_of(e.read), e.to_string());
        case HeaderError::Kind::Io: return wrap(FetchError::Kind::Io, e.to_string());
    }
    return wrap(FetchError::Kind::Io, e.to_string());
}

FetchError to_fetch_error(const ContentError& e) {
    switch (e.kind) {
        // Missing content, parent or leaf all mean the provider lacks the data (`NotFound`). Hash
        // mismatches mean it sent data that fails verification, so the node is marked
        // `NoncompliantNode`.
        case ContentError::Kind::NotFound:
        case ContentError::Kind::ParentNotFound:
        case ContentError::Kind::LeafNotFound: return wrap(FetchError::Kind::NotFound, e.to_string());
        case ContentError::Kind::ParentHashMismatch:
        case ContentError::Kind::LeafHashMismatch: return wrap(FetchError::Kind::NoncompliantNode, e.to_string());
        case ContentError::Kind::Read: return wrap(kind_of(e.read), e.to_string());
        case ContentError::Kind::Io: return wrap(FetchError::Kind::Io, e.to_string());
    }
    return wrap(FetchError::Kind::Io, e.to_string());
}

}  // namespace pellix::blobs
