// The blob store's errors.
//
// `IoError`: what every store operation finally hands its caller: a kind and
// a text (the system's error, or a store error's display text for kind
// Other). `ActorError`: a failure inside the store actor or one of its
// handlers. `OuterError`: the failure of one store call around the actor.
// All are plain copyable values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>

#include "tulm/error.hpp"

namespace pellix::blobs {

enum class IoKind : uint8_t {
    NotFound,
    PermissionDenied,
    AlreadyExists,
    InvalidInput,
    InvalidData,
    UnexpectedEof,
    WriteZero,
    BrokenPipe,
    Unsupported,
    CrossesDevices,
    Interrupted,
    Other,
};

std::string_view to_string(IoKind kind);

struct IoError {
    IoKind kind = IoKind::Other;
    std::string message;

    static IoError new_(IoKind kind, std::string message) { return IoError{kind, std::move(message)}; }
    static IoError other(std::string message) { return IoError{IoKind::Other, std::move(message)}; }
    // The system's error with the operation and path in front of its text.
    static IoError from_code(std::error_code code, std::string_view context = {});
    static IoError unexpected_eof() { return IoError{IoKind::UnexpectedEof, "failed to fill whole buffer"}; }
    static IoError write_zero() { return IoError{IoKind::WriteZero, "failed to write whole buffer"}; }

    const std::string& to_string() const { return message; }
    friend bool operator==(const IoError&, const IoError&) = default;
};

IoKind kind_of(std::error_code code);

class ActorError {
public:
    enum class Kind : uint8_t { Table, Database, Transaction, Commit, Storage, Io, Inconsistent, Migration };

    static ActorError table(const tulm::TableError& e) { return ActorError(Kind::Table, e.to_string()); }
    static ActorError database(const tulm::DatabaseError& e) { return ActorError(Kind::Database, e.to_string()); }
    static ActorError transaction(const tulm::TransactionError& e) {
        return ActorError(Kind::Transaction, e.to_string());
    }
    static ActorError commit(const tulm::CommitError& e) { return ActorError(Kind::Commit, e.to_string()); }
    static ActorError storage(const tulm::StorageError& e) { return ActorError(Kind::Storage, e.to_string()); }
    static ActorError io(IoError e) {
        ActorError out(Kind::Io, e.message);
        out.io_ = std::move(e);
        return out;
    }
    static ActorError inconsistent(std::string text) { return ActorError(Kind::Inconsistent, std::move(text)); }
    static ActorError migration(std::string text) { return ActorError(Kind::Migration, std::move(text)); }

    Kind kind() const { return kind_; }
    // The display text of what the variant carries.
    const std::string& inner_text() const { return inner_; }
    const std::optional<IoError>& io_error() const { return io_; }
    // "table error: {}", "io error: {}", "inconsistent database state: {}", ...
    std::string to_string() const;
    // The variant name around the inner text: `Inconsistent("...")`.
    std::string debug_string() const;
    // `Io` gives its error back unchanged; the rest become kind Other.
    IoError into_io_error() const;

private:
    ActorError(Kind kind, std::string inner) : kind_(kind), inner_(std::move(inner)) {}
    Kind kind_;
    std::string inner_;
    std::optional<IoError> io_;
};

class OuterError {
public:
    enum class Kind : uint8_t { Inner, Send, ProgressSend, Recv, AsyncChannelRecv, JoinTask };

    static OuterError inner(ActorError e) { return OuterError(Kind::Inner, std::move(e)); }
    // `actor_failure`: why the actor ended, when it ended by a failure.
    static OuterError send(std::optional<std::string> actor_failure) {
        OuterError out(Kind::Send);
        out.reason_ = std::move(actor_failure);
        return out;
    }
    static OuterError progress_send() { return OuterError(Kind::ProgressSend); }
    static OuterError recv(std::optional<std::string> actor_failure) {
        OuterError out(Kind::Recv);
        out.reason_ = std::move(actor_failure);
        return out;
    }
    static OuterError join_task(std::string text) {
        OuterError out(Kind::JoinTask);
        out.reason_ = std::move(text);
        return out;
    }

    Kind kind() const { return kind_; }
    const std::optional<ActorError>& actor_error() const { return inner_; }
    std::string to_string() const;
    IoError into_io_error() const;

private:
    explicit OuterError(Kind kind) : kind_(kind) {}
    OuterError(Kind kind, ActorError e) : kind_(kind), inner_(std::move(e)) {}
    Kind kind_;
    std::optional<ActorError> inner_;
    std::optional<std::string> reason_;
};

}  // namespace pellix::blobs
