/*
 * Builds the database's error values and renders each of them as text in two ways. Every class
 * except IoError is made through static factories that start from a private default-constructed
 * value, set the kind, and fill only the fields that kind uses, leaving the others at their
 * defaults so the defaulted equality compares like with like. to_string gives the text users see,
 * and debug_string gives a form that names the variant and passes every string through quoted. The
 * wrapper errors hold a StorageError, delegate both renderings to it for their Storage kind, and
 * hand it back through into_storage_error.
 */
#include "tulm/error.hpp"

#include <cstring>

#include <fmt/format.h>

#include "platform/panic.hpp"

namespace tulm {

namespace {

// Debug form of a text: quoted, with quotes, backslashes and control bytes
// escaped, so a diagnostic line stays one line.
std::string quoted(std::string_view text) {
    // Example: the text a "b" becomes "a \"b\"", with the surrounding quotes added here and at the
    // end.
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

std::string optional_debug(const std::optional<uint64_t>& value) {
    // A width of 8 renders as Some(8) and an absent width renders as None, both in the display
    // text and in the debug form.
    return value ? fmt::format("Some({})", *value) : std::string("None");
}

std::string location_debug(const SourceLocation& l) {
    // Example: Location { file: "src/catalog.cpp", line: 12, col: 7 }. Only the file is quoted,
    // because the line and column are numbers.
    return fmt::format("Location {{ file: {}, line: {}, col: {} }}", quoted(l.file), l.line,
                       l.column);
}

}  // namespace

// ---- IoError ---------------------------------------------------------------

IoError IoError::from_errno(int code) { return IoError{Kind::Os, code, {}}; }
// The message-only kinds keep os_code at 0. to_string returns their message as it is.
IoError IoError::invalid_data(std::string message) {
    return IoError{Kind::InvalidData, 0, std::move(message)};
}
IoError IoError::unexpected_eof(std::string message) {
    return IoError{Kind::UnexpectedEof, 0, std::move(message)};
}
IoError IoError::other(std::string message) { return IoError{Kind::Other, 0, std::move(message)}; }

std::string IoError::to_string() const {
    // Only Os builds its text from the code. For this kind, message is empty.
    if (kind == Kind::Os) {
        char buf[256];
        // The GNU strerror_r returns the text, possibly not in buf.
        const char* text = strerror_r(os_code, buf, sizeof buf);
        return fmt::format("{} (os error {})", text, os_code);
    }
    return message;
}

std::string IoError::debug_string() const {
    switch (kind) {
        // The message field embeds to_string, so for ENOENT on glibc the code appears twice: Os {
        // code: 2, message: "No such file or directory (os error 2)" }.
        case Kind::Os: return fmt::format("Os {{ code: {}, message: {} }}", os_code, quoted(to_string()));
        case Kind::InvalidData:
            return fmt::format("Custom {{ kind: InvalidData, error: {} }}", quoted(message));
        case Kind::UnexpectedEof:
            return fmt::format("Custom {{ kind: UnexpectedEof, error: {} }}", quoted(message));
        case Kind::Other: return fmt::format("Custom {{ kind: Other, error: {} }}", quoted(message));
    }
    // Reached only if kind holds a value outside its enumerators.
    return message;
}

// ---- SourceLocation --------------------------------------------------------

SourceLocation SourceLocation::current(std::source_location where) {
    // file_name() is copied into the std::string, so the location keeps no pointer into the
    // caller's source_location.
    return SourceLocation{where.file_name(), where.line(), where.column()};
}

std::string SourceLocation::to_string() const { return fmt::format("{}:{}:{}", file, line, column); }

// ---- StorageError ----------------------------------------------------------

StorageError StorageError::corrupted(std::string message) {
    // Fields that Corrupted does not use stay zero or empty, so two corruptions with the same
    // message compare equal.
    StorageError e;
    e.kind_ = Kind::Corrupted;
    e.text_ = std::move(message);
    return e;
}

StorageError StorageError::value_too_large(uint64_t length) {
    StorageError e;
    e.kind_ = Kind::ValueTooLarge;
    e.length_ = length;
    return e;
}

StorageError StorageError::io(IoError error) {
    StorageError e;
    e.kind_ = Kind::Io;
    e.io_ = std::move(error);
    return e;
}

StorageError StorageError::previous_io() {
    StorageError e;
    // This matches the member's default kind, so previous_io() compares equal to a
    // default-constructed StorageError.
    e.kind_ = Kind::PreviousIo;
    return e;
}

StorageError StorageError::invalid_utf8(std::string_view what, uint64_t length, uint64_t offset) {
    StorageError e;
    e.kind_ = Kind::InvalidUtf8;
    // text_ is shared between kinds: it holds the corruption message, the what of InvalidUtf8, or
    // the handle of TransactionEnded. kind_ alone says which one it is.
    e.text_ = what;
    e.length_ = length;
    e.offset_ = offset;
    return e;
}

StorageError StorageError::transaction_ended(std::string_view handle) {
    StorageError e;
    e.kind_ = Kind::TransactionEnded;
    e.text_ = handle;
    return e;
}

std::string StorageError::to_string() const {
    switch (kind_) {
        case Kind::Corrupted: return fmt::format("DB corrupted: {}", text_);
        case Kind::ValueTooLarge:
            // MAX_VALUE_LENGTH >> 30 turns 0xC0000000 into 3, so the text says 3GiB. A length of
            // 3221225473 is one byte over that limit.
            return fmt::format("The value (length={}) being inserted exceeds the maximum of {}GiB",
                               length_, MAX_VALUE_LENGTH >> 30);
        case Kind::Io: return fmt::format("I/O error: {}", io_.to_string());
        case Kind::PreviousIo:
            return "Previous I/O error occurred. Please close and re-open the database.";
        case Kind::InvalidUtf8:
            // Example: what "key", length 5 and offset 3 give "The key (5 bytes) is not valid
            // UTF-8 text: the byte at offset 3 breaks it".
            return fmt::format("The {} ({} bytes) is not valid UTF-8 text: the byte at offset {} breaks it", text_,
                               length_, offset_);
        case Kind::TransactionEnded:
            return fmt::format("The transaction of this {} has ended; open it again in a new transaction", text_);
    }
    // Returns an empty text only if kind_ is outside its enumerators.
    return {};
}

std::string StorageError::debug_string() const {
    switch (kind_) {
        case Kind::Corrupted: return fmt::format("Corrupted({})", quoted(text_));
        case Kind::ValueTooLarge: return fmt::format("ValueTooLarge({})", length_);
        case Kind::Io: return fmt::format("Io({})", io_.debug_string());
        case Kind::PreviousIo: return "PreviousIo";
        case Kind::InvalidUtf8:
            // Only what is quoted here. The length and offset print as bare numbers.
            return fmt::format("InvalidUtf8 {{ what: {}, length: {}, offset: {} }}", quoted(text_), length_, offset_);
        case Kind::TransactionEnded: return fmt::format("TransactionEnded({})", quoted(text_));
    }
    return {};
}

// ---- TableError ------------------------------------------------------------

TableError::TableError(StorageError error) : kind_(Kind::Storage), storage_(std::move(error)) {}

// key and value are the stored type names, which are shown as Table<key, value>.
TableError TableError::table_type_mismatch(std::string table, std::string key, std::string value) {
    TableError e;
    e.kind_ = Kind::TableTypeMismatch;
    e.name_ = std::move(table);
    e.key_ = std::move(key);
    e.value_ = std::move(value);
    return e;
}

TableError TableError::table_is_multimap(std::string table) {
    TableError e;
    e.kind_ = Kind::TableIsMultimap;
    e.name_ = std::move(table);
    return e;
}

TableError TableError::table_is_not_multimap(std::string table) {
    TableError e;
    e.kind_ = Kind::TableIsNotMultimap;
    e.name_ = std::move(table);
    return e;
}

// width stays empty for a variable-width type, and the display and debug forms then show None.
TableError TableError::type_definition_changed(std::string name, uint64_t alignment,
                                               std::optional<uint64_t> width) {
    TableError e;
    e.kind_ = Kind::TypeDefinitionChanged;
    e.name_ = std::move(name);
    e.alignment_ = alignment;
    e.width_ = width;
    return e;
}

TableError TableError::table_does_not_exist(std::string table) {
    TableError e;
    e.kind_ = Kind::TableDoesNotExist;
    e.name_ = std::move(table);
    return e;
}

TableError TableError::table_already_open(std::string table, SourceLocation first_open) {
    TableError e;
    e.kind_ = Kind::TableAlreadyOpen;
    e.name_ = std::move(table);
    // first_open is where the table was opened first. to_string prints it as file:line:column.
    e.location_ = std::move(first_open);
    return e;
}

StorageError TableError::into_storage_error(std::string_view context) const {
    // A storage error passes through unchanged. Any other kind becomes Corrupted, for example
    // "Unexpected TableError: Table 'allocator_state' does not exist".
    if (kind_ == Kind::Storage) return storage_;
    return StorageError::corrupted(fmt::format("{}: {}", context, to_string()));
}

std::string TableError::to_string() const {
    switch (kind_) {
        case Kind::TableTypeMismatch: return fmt::format("{} is of type Table<{}, {}>", name_, key_, value_);
        case Kind::TableIsMultimap: return fmt::format("{} is a multimap table", name_);
        case Kind::TableIsNotMultimap: return fmt::format("{} is not a multimap table", name_);
        case Kind::TypeDefinitionChanged:
            // The arguments follow the text, width before alignment, which is the reverse of the
            // factory's parameter order.
            return fmt::format(
                "Current definition of {} does not match stored definition (width={}, alignment={})",
                name_, optional_debug(width_), alignment_);
        case Kind::TableDoesNotExist: return fmt::format("Table '{}' does not exist", name_);
        case Kind::TableAlreadyOpen:
            return fmt::format("Table '{}' already opened at: {}", name_, location_.to_string());
        // The Storage kind reports the wrapped error's text with no prefix of its own.
        case Kind::Storage: return storage_.to_string();
    }
    return {};
}

std::string TableError::debug_string() const {
    switch (kind_) {
        case Kind::TableTypeMismatch:
            return fmt::format("TableTypeMismatch {{ table: {}, key: {}, value: {} }}", quoted(name_),
                               quoted(key_), quoted(value_));
        case Kind::TableIsMultimap: return fmt::format("TableIsMultimap({})", quoted(name_));
        case Kind::TableIsNotMultimap: return fmt::format("TableIsNotMultimap({})", quoted(name_));
        case Kind::TypeDefinitionChanged:
            return fmt::format("TypeDefinitionChanged {{ name: {}, alignment: {}, width: {} }}",
                               quoted(name_), alignment_, optional_debug(width_));
        case Kind::TableDoesNotExist: return fmt::format("TableDoesNotExist({})", quoted(name_));
        case Kind::TableAlreadyOpen:
            // The location uses the structured debug form here, not the file:line:column text of
            // to_string.
            return fmt::format("TableAlreadyOpen({}, {})", quoted(name_), location_debug(location_));
        case Kind::Storage: return fmt::format("Storage({})", storage_.debug_string());
    }
    return {};
}

// ---- DatabaseError ---------------------------------------------------------

DatabaseError::DatabaseError(StorageError error) : kind_(Kind::Storage), storage_(std::move(error)) {}

DatabaseError DatabaseError::database_already_open() {
    DatabaseError e;
    e.kind_ = Kind::DatabaseAlreadyOpen;
    return e;
}

DatabaseError DatabaseError::repair_aborted() {
    DatabaseError e;
    e.kind_ = Kind::RepairAborted;
    return e;
}

DatabaseError DatabaseError::upgrade_required(uint8_t file_version) {
    DatabaseError e;
    e.kind_ = Kind::UpgradeRequired;
    // fmt prints this uint8_t as a number, so version 1 shows as 1 and not as a character.
    e.version_ = file_version;
    return e;
}

std::string DatabaseError::to_string() const {
    switch (kind_) {
        case Kind::DatabaseAlreadyOpen: return "Database already open. Cannot acquire lock.";
        case Kind::RepairAborted: return "Database repair aborted.";
        case Kind::UpgradeRequired:
            // With FILE_FORMAT_VERSION at 2 and a file at version 1, this reads "Expected file
            // format version 2, but file is version 1".
            return fmt::format(
                "Manual upgrade required. Expected file format version {}, but file is version {}",
                FILE_FORMAT_VERSION, version_);
        case Kind::Storage: return storage_.to_string();
    }
    return {};
}

std::string DatabaseError::debug_string() const {
    switch (kind_) {
        case Kind::DatabaseAlreadyOpen: return "DatabaseAlreadyOpen";
        case Kind::RepairAborted: return "RepairAborted";
        case Kind::UpgradeRequired: return fmt::format("UpgradeRequired({})", version_);
        case Kind::Storage: return fmt::format("Storage({})", storage_.debug_string());
    }
    return {};
}

// ---- TransactionError ------------------------------------------------------

TransactionError::TransactionError(StorageError error)
    : kind_(Kind::Storage), storage_(std::move(error)) {}

TransactionError TransactionError::read_transaction_still_in_use(std::shared_ptr<void> transaction) {
    TransactionError e;
    e.kind_ = Kind::ReadTransactionStillInUse;
    // The shared_ptr keeps the read transaction alive for as long as this error or its copies
    // exist, so the caller can take it back through transaction().
    e.transaction_ = std::move(transaction);
    return e;
}

StorageError TransactionError::into_storage_error() const {
    // A kind other than Storage fails the assertion, so the call never returns a
    // default-constructed storage error in that case.
    SLV_ASSERT(kind_ == Kind::Storage,
               "a transaction error other than a storage error where only a storage error can occur");
    return storage_;
}

std::string TransactionError::to_string() const {
    if (kind_ == Kind::ReadTransactionStillInUse) return "Transaction still in use";
    return storage_.to_string();
}

std::string TransactionError::debug_string() const {
    // The held transaction is never printed. The debug form names only the variant.
    if (kind_ == Kind::ReadTransactionStillInUse) return "ReadTransactionStillInUse(ReadTransaction)";
    return fmt::format("Storage({})", storage_.debug_string());
}

std::string CommitError::debug_string() const {
    // Storage is CommitError's only kind, so its debug form is always this wrapper.
    return fmt::format("Storage({})", storage_.debug_string());
}

}  // namespace tulm
