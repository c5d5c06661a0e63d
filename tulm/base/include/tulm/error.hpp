// The database's error values and their display texts.
//
// Five enumerations: `StorageError` (a storage-level operation failed),
// `TableError` (opening a table failed), `DatabaseError` (opening a database
// failed), `TransactionError` (starting a transaction failed) and
// `CommitError` (a commit failed). Their display texts are what the catalog
// index and the blob store show their users, so they are kept exactly.
// Each error is a plain value: copyable, comparable, safe to pass between
// threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace tulm {

// An operating-system I/O failure, or one of the few I/O-shaped failures the
// database reports itself (a file that is not a database, a read past the end).
struct IoError {
    enum class Kind : uint8_t {
        Os,             // errno-style code from the operating system
        InvalidData,    // the file's contents are not what a database file holds
        UnexpectedEof,  // a read ran past the end of the storage
        Other,
    };

    Kind kind = Kind::Other;
    int os_code = 0;      // meaningful for Kind::Os
    std::string message;  // meaningful for the other kinds

    static IoError from_errno(int code);
    static IoError invalid_data(std::string message);
    static IoError unexpected_eof(std::string message);
    static IoError other(std::string message);

    // "No such file or directory (os error 2)" for an OS error, else the message.
    std::string to_string() const;
    std::string debug_string() const;

    friend bool operator==(const IoError&, const IoError&) = default;
};

// A place in the calling code, shown as "file:line:column".
struct SourceLocation {
    std::string file;
    uint32_t line = 0;
    uint32_t column = 0;

    static SourceLocation current(std::source_location where = std::source_location::current());
    std::string to_string() const;

    friend bool operator==(const SourceLocation&, const SourceLocation&) = default;
};

class StorageError {
public:
    enum class Kind : uint8_t { Corrupted, ValueTooLarge, Io, PreviousIo, InvalidUtf8, TransactionEnded };

    static StorageError corrupted(std::string message);
    static StorageError value_too_large(uint64_t length);
    static StorageError io(IoError error);
    static StorageError previous_io();
    // Text given to a table that is not UTF-8: `what` names it ("key",
    // "value", "table name"), `offset` is the first byte that breaks it.
    static StorageError invalid_utf8(std::string_view what, uint64_t length, uint64_t offset);
    // A table, range or drain (`handle`) used after its transaction ended.
    static StorageError transaction_ended(std::string_view handle);

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    // Corrupted: the text after "DB corrupted: ".
    const std::string& corruption_message() const { return text_; }
    // ValueTooLarge: the length that failed; InvalidUtf8: the text's length.
    uint64_t length() const { return length_; }
    // InvalidUtf8: the offset of the first byte that breaks the text.
    uint64_t offset() const { return offset_; }
    const IoError& io_error() const { return io_; }

    std::string to_string() const;
    std::string debug_string() const;

    friend bool operator==(const StorageError&, const StorageError&) = default;

private:
    Kind kind_ = Kind::PreviousIo;
    std::string text_;
    uint64_t length_ = 0;
    uint64_t offset_ = 0;
    IoError io_;
};

// What the database's operations return: a value or a storage error.
template <class T>
using Result = std::expected<T, StorageError>;

// The largest key or value, and key and value together, that a table accepts.
inline constexpr uint64_t MAX_VALUE_LENGTH = 0xC0000000ull;
inline constexpr uint64_t MAX_PAIR_LENGTH = 0xF0000000ull;

class TableError {
public:
    enum class Kind : uint8_t {
        TableTypeMismatch,
        TableIsMultimap,
        TableIsNotMultimap,
        TypeDefinitionChanged,
        TableDoesNotExist,
        TableAlreadyOpen,
        Storage,
    };

    // `key` and `value` are the names of the stored type names.
    static TableError table_type_mismatch(std::string table, std::string key, std::string value);
    static TableError table_is_multimap(std::string table);
    static TableError table_is_not_multimap(std::string table);
    // `name` is the type name's text; `width` is absent for a variable width.
    static TableError type_definition_changed(std::string name, uint64_t alignment,
                                              std::optional<uint64_t> width);
    static TableError table_does_not_exist(std::string table);
    static TableError table_already_open(std::string table, SourceLocation first_open);
    TableError(StorageError error);  // NOLINT: a storage error is a table error

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    // The table name (or, for TypeDefinitionChanged, the type name).
    const std::string& name() const { return name_; }
    const std::string& key_type() const { return key_; }
    const std::string& value_type() const { return value_; }
    uint64_t alignment() const { return alignment_; }
    const std::optional<uint64_t>& width() const { return width_; }
    const SourceLocation& location() const { return location_; }
    const StorageError& storage() const { return storage_; }

    // Where no table error is expected: `Storage` passes its storage error
    // through; any other becomes Corrupted with "{context}: {display}".
    StorageError into_storage_error(std::string_view context) const;

    std::string to_string() const;
    std::string debug_string() const;

    friend bool operator==(const TableError&, const TableError&) = default;

private:
    TableError() = default;

    Kind kind_ = Kind::Storage;
    std::string name_;
    std::string key_;
    std::string value_;
    uint64_t alignment_ = 0;
    std::optional<uint64_t> width_;
    SourceLocation location_;
    StorageError storage_;
};

class DatabaseError {
public:
    enum class Kind : uint8_t { DatabaseAlreadyOpen, RepairAborted, UpgradeRequired, Storage };

    static DatabaseError database_already_open();
    static DatabaseError repair_aborted();
    static DatabaseError upgrade_required(uint8_t file_version);
    DatabaseError(StorageError error);  // NOLINT: a storage error is an open error

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    uint8_t file_version() const { return version_; }
    const StorageError& storage() const { return storage_; }

    std::string to_string() const;
    std::string debug_string() const;

    friend bool operator==(const DatabaseError&, const DatabaseError&) = default;

private:
    DatabaseError() = default;

    Kind kind_ = Kind::Storage;
    uint8_t version_ = 0;
    StorageError storage_;
};

// The file format version this build writes and reads.
inline constexpr uint8_t FILE_FORMAT_VERSION = 2;

class TransactionError {
public:
    enum class Kind : uint8_t { Storage, ReadTransactionStillInUse };

    TransactionError(StorageError error);  // NOLINT: a storage error is a transaction error
    // Hands a read transaction that is still in use back to its caller; the
    // transaction travels type-erased so this header need not know it.
    static TransactionError read_transaction_still_in_use(std::shared_ptr<void> transaction);

    Kind kind() const { return kind_; }
    bool is(Kind k) const { return kind_ == k; }
    const StorageError& storage() const { return storage_; }
    const std::shared_ptr<void>& transaction() const { return transaction_; }

    // For callers that know only `Storage` can occur: anything else is a bug.
    StorageError into_storage_error() const;

    std::string to_string() const;
    std::string debug_string() const;

private:
    TransactionError() = default;

    Kind kind_ = Kind::Storage;
    StorageError storage_;
    std::shared_ptr<void> transaction_;
};

class CommitError {
public:
    enum class Kind : uint8_t { Storage };

    CommitError(StorageError error) : storage_(std::move(error)) {}  // NOLINT

    Kind kind() const { return Kind::Storage; }
    const StorageError& storage() const { return storage_; }
    StorageError into_storage_error() const { return storage_; }

    std::string to_string() const { return storage_.to_string(); }
    std::string debug_string() const;

    friend bool operator==(const CommitError&, const CommitError&) = default;

private:
    StorageError storage_;
};

}  // namespace tulm
