/*
 * Checks the exact display texts, debug forms and conversions of the database's error values. One
 * table-driven test pairs each factory's to_string with the text users see. The other tests check
 * variant naming and quote escaping in the debug forms. They also check that into_storage_error
 * passes storage errors through, turns other table errors into corruption, and panics for a
 * transaction error that is not a storage error.
 */
#include "tulm/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "platform/panic.hpp"

namespace tulm {
namespace {

// display is the rendered text and expected is the exact text users must see.
struct DisplayCase {
    std::string display;
    std::string expected;
};

TEST(Errors, DisplayTexts) {
    // The test builds this location directly rather than through SourceLocation::current, so the
    // expected file:line:column is fixed.
    const SourceLocation where{"src/catalog.cpp", 12, 7};
    // The ENOENT case expects the glibc English message and the code 2. The length 3221225473 is 3
    // * 2^30 + 1, one byte over the 3 GiB limit.
    const std::vector<DisplayCase> cases = {
        {StorageError::corrupted("Both commit slots are corrupted").to_string(),
         "DB corrupted: Both commit slots are corrupted"},
        {StorageError::value_too_large(3221225473).to_string(),
         "The value (length=3221225473) being inserted exceeds the maximum of 3GiB"},
        {StorageError::io(IoError::from_errno(ENOENT)).to_string(),
         "I/O error: No such file or directory (os error 2)"},
        {StorageError::io(IoError::invalid_data("not a database file")).to_string(),
         "I/O error: not a database file"},
        {StorageError::previous_io().to_string(),
         "Previous I/O error occurred. Please close and re-open the database."},
        {StorageError::invalid_utf8("key", 5, 3).to_string(),
         "The key (5 bytes) is not valid UTF-8 text: the byte at offset 3 breaks it"},
        {StorageError::transaction_ended("range").to_string(),
         "The transaction of this range has ended; open it again in a new transaction"},
        {TableError::table_type_mismatch("blobs-0", "&[u8]", "u64").to_string(),
         "blobs-0 is of type Table<&[u8], u64>"},
        {TableError::table_is_multimap("tags").to_string(), "tags is a multimap table"},
        {TableError::table_is_not_multimap("tags").to_string(), "tags is not a multimap table"},
        {TableError::type_definition_changed("tulm::AllocatorStateKey", 1, 8).to_string(),
         "Current definition of tulm::AllocatorStateKey does not match stored definition "
         "(width=Some(8), alignment=1)"},
        {TableError::type_definition_changed("&str", 1, std::nullopt).to_string(),
         "Current definition of &str does not match stored definition (width=None, alignment=1)"},
        {TableError::table_does_not_exist("media_catalog").to_string(), "Table 'media_catalog' does not exist"},
        {TableError::table_already_open("folder_stats", where).to_string(),
         "Table 'folder_stats' already opened at: src/catalog.cpp:12:7"},
        {TableError(StorageError::previous_io()).to_string(),
         "Previous I/O error occurred. Please close and re-open the database."},
        {DatabaseError::database_already_open().to_string(), "Database already open. Cannot acquire lock."},
        {DatabaseError::repair_aborted().to_string(), "Database repair aborted."},
        {DatabaseError::upgrade_required(1).to_string(),
         "Manual upgrade required. Expected file format version 2, but file is version 1"},
        {DatabaseError(StorageError::corrupted("Both commit slots are corrupted")).to_string(),
         "DB corrupted: Both commit slots are corrupted"},
        {TransactionError(StorageError::previous_io()).to_string(),
         "Previous I/O error occurred. Please close and re-open the database."},
        {TransactionError::read_transaction_still_in_use(nullptr).to_string(), "Transaction still in use"},
        {CommitError(StorageError::corrupted("x")).to_string(), "DB corrupted: x"},
    };
    // EXPECT_EQ does not stop at a failure, so one run reports every mismatching case.
    for (const auto& c : cases) EXPECT_EQ(c.display, c.expected);
}

TEST(Errors, DebugFormsNameTheVariantAndFields) {
    EXPECT_EQ(StorageError::previous_io().debug_string(), "PreviousIo");
    EXPECT_EQ(StorageError::value_too_large(5).debug_string(), "ValueTooLarge(5)");
    // The input a "b" must come out as Corrupted("a \"b\""), with both inner quotes escaped.
    EXPECT_EQ(StorageError::corrupted("a \"b\"").debug_string(), "Corrupted(\"a \\\"b\\\"\")");
    EXPECT_EQ(TableError::table_type_mismatch("t", "k", "v").debug_string(),
              "TableTypeMismatch { table: \"t\", key: \"k\", value: \"v\" }");
    EXPECT_EQ(TableError::type_definition_changed("n", 1, std::nullopt).debug_string(),
              "TypeDefinitionChanged { name: \"n\", alignment: 1, width: None }");
    // A wrapped storage error shows its own debug form inside Storage(...).
    EXPECT_EQ(DatabaseError(StorageError::previous_io()).debug_string(), "Storage(PreviousIo)");
    EXPECT_EQ(DatabaseError::upgrade_required(1).debug_string(), "UpgradeRequired(1)");
    EXPECT_EQ(CommitError(StorageError::previous_io()).debug_string(), "Storage(PreviousIo)");
}

TEST(Errors, TableErrorWhereNoneIsExpected) {
    auto missing = TableError::table_does_not_exist("allocator_state");
    // A table error that is not a storage error becomes a corruption that carries the context
    // followed by the table error's display text.
    EXPECT_EQ(missing.into_storage_error("Unexpected TableError").to_string(),
              "DB corrupted: Unexpected TableError: Table 'allocator_state' does not exist");
    auto storage = TableError(StorageError::previous_io());
    // A storage error goes through with no added context and compares equal to the original.
    EXPECT_EQ(storage.into_storage_error("Unexpected TableError"), StorageError::previous_io());
}

TEST(Errors, TransactionErrorBackToStorage) {
    EXPECT_EQ(TransactionError(StorageError::previous_io()).into_storage_error(), StorageError::previous_io());
    // A transaction still in use cannot become a storage error, so the call must panic instead of
    // returning.
    EXPECT_THROW(TransactionError::read_transaction_still_in_use(nullptr).into_storage_error(),
                 selvras::Panic);
}

}  // namespace
}  // namespace tulm
