/*
 * Turns system error codes into the store's IoError kinds and renders the store's error types as
 * text. kind_of maps errno values from the system or generic category, and IoError::from_code
 * pairs that kind with the system's message. ActorError and OuterError each pick a text prefix by
 * their kind. Their into_io_error methods hand an Io failure's original IoError back unchanged and
 * turn everything else into kind Other, except a dropped progress receiver, which becomes
 * BrokenPipe.
 */
#include "pellix-blobs/store/errors.hpp"

#include <fmt/format.h>

#include <cerrno>

namespace pellix::blobs {

std::string_view to_string(IoKind kind) {
    switch (kind) {
        case IoKind::NotFound: return "NotFound";
        case IoKind::PermissionDenied: return "PermissionDenied";
        case IoKind::AlreadyExists: return "AlreadyExists";
        case IoKind::InvalidInput: return "InvalidInput";
        case IoKind::InvalidData: return "InvalidData";
        case IoKind::UnexpectedEof: return "UnexpectedEof";
        case IoKind::WriteZero: return "WriteZero";
        case IoKind::BrokenPipe: return "BrokenPipe";
        case IoKind::Unsupported: return "Unsupported";
        case IoKind::CrossesDevices: return "CrossesDevices";
        case IoKind::Interrupted: return "Interrupted";
        case IoKind::Other: return "Other";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from a raw
    // integer.
    return "Other";
}

IoKind kind_of(std::error_code code) {
    // Codes from any other category carry numbers that need not be errno values, so they are not
    // matched against the cases below.
    if (code.category() != std::system_category() && code.category() != std::generic_category()) {
        return IoKind::Other;
    }
    switch (code.value()) {
        case ENOENT: return IoKind::NotFound;
        case EACCES:
        case EPERM: return IoKind::PermissionDenied;
        case EEXIST: return IoKind::AlreadyExists;
        case EINVAL: return IoKind::InvalidInput;
        case EPIPE: return IoKind::BrokenPipe;
        case EOPNOTSUPP: return IoKind::Unsupported;
        case EXDEV: return IoKind::CrossesDevices;
        case EINTR: return IoKind::Interrupted;
        default: return IoKind::Other;
    }
}

IoError IoError::from_code(std::error_code code, std::string_view context) {
    // With context "open /a" the text is "open /a: " followed by the system's message; an empty
    // context leaves the message as it is.
    std::string text = context.empty() ? code.message() : fmt::format("{}: {}", context, code.message());
    return IoError{kind_of(code), std::move(text)};
}

std::string ActorError::to_string() const {
    switch (kind_) {
        case Kind::Table: return fmt::format("table error: {}", inner_);
        case Kind::Database: return fmt::format("database error: {}", inner_);
        case Kind::Transaction: return fmt::format("transaction error: {}", inner_);
        case Kind::Commit: return fmt::format("commit error: {}", inner_);
        case Kind::Storage: return fmt::format("storage error: {}", inner_);
        case Kind::Io: return fmt::format("io error: {}", inner_);
        case Kind::Inconsistent: return fmt::format("inconsistent database state: {}", inner_);
        case Kind::Migration: return fmt::format("error during database migration: {}", inner_);
    }
    return inner_;
}

std::string ActorError::debug_string() const {
    // Indexed by the numeric value of Kind, so this order must match the enum's declaration order;
    // a new Kind needs its name added at the same position.
    static constexpr const char* names[] = {"Table",   "Database", "Transaction",  "Commit",
                                            "Storage", "Io",       "Inconsistent", "Migration"};
    return fmt::format("{}({:?})", names[static_cast<int>(kind_)], inner_);
}

IoError ActorError::into_io_error() const {
    // An error built by ActorError::io keeps its kind, so NotFound stays NotFound; checking io_
    // guards the dereference.
    if (kind_ == Kind::Io && io_) return *io_;
    return IoError::other(to_string());
}

std::string OuterError::to_string() const {
    switch (kind_) {
        case Kind::Inner: return fmt::format("inner error: {}", inner_->to_string());
        case Kind::Send:
            // A store whose actor ended by a failure says why on every later call.
            if (reason_) return fmt::format("send error: the store actor has stopped: {}", *reason_);
            return "send error";
        case Kind::ProgressSend: return "progress send error: receiver dropped";
        case Kind::Recv:
            if (reason_) {
                return fmt::format("recv error: receiving on a closed channel: the store actor has stopped: {}",
                                   *reason_);
            }
            return "recv error: receiving on a closed channel";
        case Kind::AsyncChannelRecv: return "recv error: receiving from an empty and closed channel";
        case Kind::JoinTask: return fmt::format("join error: {}", reason_.value_or("task failed"));
    }
    return "store error";
}

IoError OuterError::into_io_error() const {
    // Takes the actor's Io error directly, so the caller sees the original kind and text without
    // the "inner error: io error: " prefixes that to_string would add.
    if (kind_ == Kind::Inner && inner_->kind() == ActorError::Kind::Io && inner_->io_error()) {
        return *inner_->io_error();
    }
    // A dropped progress receiver becomes BrokenPipe rather than Other, so callers can tell it
    // apart from store failures by its kind.
    if (kind_ == Kind::ProgressSend) return IoError{IoKind::BrokenPipe, to_string()};
    return IoError::other(to_string());
}

}  // namespace pellix::blobs
