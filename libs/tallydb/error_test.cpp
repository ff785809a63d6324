/*
 * Pins the texts of DbError: the message and the diagnostic form of each variant, and which
 * variants report a wrapped cause.
 */
#include "tallydb/error.h"

#include <gtest/gtest.h>

namespace {

using namespace tallydb;

TEST(DbError, MessagesAndDiagnosticForms) {
  struct Case {
    DbError error;
    std::string_view message;
    std::string_view debug;
  };
  // One case per variant, in the order of DbError::Kind, because the loop below compares each
  // case's position with the variant's index. A new variant needs its case at the matching place.
  const Case cases[] = {
      {db_error::Poisoned{},
       "transaction failed or was left unfinished; reopen the database before continuing",
       "Poisoned"},
      {db_error::ReadOnly{}, "database was opened read-only", "ReadOnly"},
      {db_error::MissingSnapshotLog{}, "snapshot log is missing", "MissingSnapshotLog"},
      {db_error::SequenceExhausted{}, "transaction sequence number exhausted", "SequenceExhausted"},
      {db_error::UnknownTable{11}, "unknown table ID: 11", "UnknownTable { table_id: 11 }"},
      {db_error::IndexOutOfBounds{5, 3}, "index 5 is out of bounds for length 3",
       "IndexOutOfBounds { index: 5, len: 3 }"},
      {db_error::OutOfOrderSequence{9, 4}, "log sequence number 4 precedes 9",
       "OutOfOrderSequence { current: 9, found: 4 }"},
      {DbError::io_errno(2, "open /x/db.0.log"),
       "log I/O error: No such file or directory (os error 2)",
       "Io(Os { code: 2, kind: NotFound, message: \"No such file or directory\" })"},
      {db_error::Encode{EncodeError{"no"}}, "event encode error: no",
       "Encode(EncodeError(\"no\"))"},
      {DbError::decode(base::codec::VarintDecodeError::unexpected_end(3)),
       "event decode error: UnexpectedEnd { additional: 3 }",
       "Decode(UnexpectedEnd { additional: 3 })"},
      {db_error::IncompleteLog{25}, "incomplete log entry with 25 trailing bytes",
       "IncompleteLog { remaining_bytes: 25 }"},
      {db_error::TrailingBytes{1}, "decoded value has 1 trailing bytes",
       "TrailingBytes { remaining_bytes: 1 }"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // Fails when the alternatives of Kind are reordered: UnknownTable, for instance, must stay at
    // index 4.
    EXPECT_EQ(c.error.kind.index(), i);
    EXPECT_EQ(c.error.message(), c.message);
    // The I/O case was built with "open /x/db.0.log", yet neither expected text holds it, so this
    // also checks that the operation stays out of both forms.
    EXPECT_EQ(base::debug_string(c.error), c.debug);
  }
}

// Io and Decode give the inner text without the prefix of message(), and a variant that wraps
// nothing gives nullopt. The expected wording for code 13 is the platform's own.
TEST(DbError, OnlyWrappingVariantsHaveACause) {
  EXPECT_EQ(DbError::io_errno(13, "open").source_message(), "Permission denied (os error 13)");
  EXPECT_EQ(DbError(db_error::Poisoned{}).source_message(), std::nullopt);
  EXPECT_EQ(DbError::decode(base::codec::VarintDecodeError::other("x")).source_message(),
            "OtherString(\"x\")");
}

}  // namespace
