#pragma once
// The one error of the database engine. Every fallible operation returns its result or one
// DbError, created where the failure happens and handed up unchanged.
#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/codec/varint.h"
#include "base/debug.h"
#include "base/reflect.h"
#include "os/io_error.h"

namespace tallydb {

// The encoder's failure. Writing the variable-width form into memory cannot fail today; the
// variant exists so that a table whose value cannot be encoded has somewhere to say so.
struct EncodeError {
  std::string message;
  static constexpr std::string_view kName = "EncodeError";
  static constexpr bool kTuple = true;
  static constexpr auto fields() {
    return std::tuple{base::field("message", &EncodeError::message)};
  }
  bool operator==(const EncodeError&) const = default;
};

namespace db_error {

struct Poisoned {
  static constexpr std::string_view kName = "Poisoned";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const Poisoned&) const = default;
};
struct ReadOnly {
  static constexpr std::string_view kName = "ReadOnly";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const ReadOnly&) const = default;
};
struct MissingSnapshotLog {
  static constexpr std::string_view kName = "MissingSnapshotLog";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const MissingSnapshotLog&) const = default;
};
struct SequenceExhausted {
  static constexpr std::string_view kName = "SequenceExhausted";
  static constexpr auto fields() { return std::tuple{}; }
  bool operator==(const SequenceExhausted&) const = default;
};
struct UnknownTable {
  std::uint64_t table_id = 0;
  static constexpr std::string_view kName = "UnknownTable";
  static constexpr auto fields() {
    return std::tuple{base::field("table_id", &UnknownTable::table_id)};
  }
  bool operator==(const UnknownTable&) const = default;
};
struct IndexOutOfBounds {
  std::uint64_t index = 0;
  std::uint64_t len = 0;
  static constexpr std::string_view kName = "IndexOutOfBounds";
  static constexpr auto fields() {
    return std::tuple{base::field("index", &IndexOutOfBounds::index),
                      base::field("len", &IndexOutOfBounds::len)};
  }
  bool operator==(const IndexOutOfBounds&) const = default;
};
struct OutOfOrderSequence {
  std::uint64_t current = 0;
  std::uint64_t found = 0;
  static constexpr std::string_view kName = "OutOfOrderSequence";
  static constexpr auto fields() {
    return std::tuple{base::field("current", &OutOfOrderSequence::current),
                      base::field("found", &OutOfOrderSequence::found)};
  }
  bool operator==(const OutOfOrderSequence&) const = default;
};
struct Io {
  os::IoError error;
  // Which operation on which file failed; for logs, not part of the diagnostic form.
  std::string what;
  static constexpr std::string_view kName = "Io";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("error", &Io::error)}; }
  bool operator==(const Io& o) const {
    return error.os_code == o.error.os_code && error.kind == o.error.kind &&
           error.message == o.error.message && what == o.what;
  }
};
struct Encode {
  EncodeError error;
  static constexpr std::string_view kName = "Encode";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("error", &Encode::error)}; }
  bool operator==(const Encode&) const = default;
};
struct Decode {
  base::codec::VarintDecodeError error;
  static constexpr std::string_view kName = "Decode";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("error", &Decode::error)}; }
  bool operator==(const Decode&) const = default;
};
struct IncompleteLog {
  std::uint64_t remaining_bytes = 0;
  static constexpr std::string_view kName = "IncompleteLog";
  static constexpr auto fields() {
    return std::tuple{base::field("remaining_bytes", &IncompleteLog::remaining_bytes)};
  }
  bool operator==(const IncompleteLog&) const = default;
};
struct TrailingBytes {
  std::uint64_t remaining_bytes = 0;
  static constexpr std::string_view kName = "TrailingBytes";
  static constexpr auto fields() {
    return std::tuple{base::field("remaining_bytes", &TrailingBytes::remaining_bytes)};
  }
  bool operator==(const TrailingBytes&) const = default;
};

}  // namespace db_error

struct DbError {
  // In this order; the index is the variant number.
  using Kind =
      std::variant<db_error::Poisoned, db_error::ReadOnly, db_error::MissingSnapshotLog,
                   db_error::SequenceExhausted, db_error::UnknownTable, db_error::IndexOutOfBounds,
                   db_error::OutOfOrderSequence, db_error::Io, db_error::Encode, db_error::Decode,
                   db_error::IncompleteLog, db_error::TrailingBytes>;
  Kind kind;
  // Where the failure was met when it was met reading a log: the file and the offset of the
  // record. Neither the display text nor the diagnostic form shows them; `describe` does.
  std::string file;
  std::optional<std::uint64_t> offset;
  // What the bare message leaves out, e.g. why an incomplete record is not a torn tail.
  std::string note;

  // Every variant converts, so `return std::unexpected(DbError{db_error::ReadOnly{}})` and a
  // plain variant value both work.
  template <class V>
  requires(!std::is_same_v<std::remove_cvref_t<V>, DbError> && std::is_constructible_v<Kind, V>)
      DbError(V&& v)
      : kind(std::forward<V>(v)) {}  // NOLINT(google-explicit-constructor)
  static DbError io(os::IoError e, std::string what) {
    return {db_error::Io{std::move(e), std::move(what)}};
  }
  static DbError io_errno(int code, std::string what) {
    return io(os::IoError::from_errno(code), std::move(what));
  }
  // From errno as it is now.
  static DbError io_last(std::string what) { return io_errno(errno, std::move(what)); }
  static DbError decode(base::codec::VarintDecodeError e) {
    return {db_error::Decode{std::move(e)}};
  }

  template <class V>
  bool is() const {
    return std::holds_alternative<V>(kind);
  }
  template <class V>
  const V* get() const {
    return std::get_if<V>(&kind);
  }

  DbError&& at(std::string in_file, std::optional<std::uint64_t> at_offset) && {
    file = std::move(in_file);
    offset = at_offset;
    return std::move(*this);
  }

  // The display text, e.g. "index 5 is out of bounds for length 3".
  std::string message() const;
  // One sentence for people, naming what failed where: "open /d/db.0.log: log I/O error: ..."
  // or "log sequence number 4 precedes 9 in /d/db.0.log at offset 120".
  std::string describe() const;
  // The wrapped error's own text for Io, Encode and Decode; nothing for the others.
  std::optional<std::string> source_message() const;
  // `IndexOutOfBounds { index: 5, len: 3 }`, `Io(Os { .. })`, `Decode(UnexpectedEnd { .. })`.
  bool debug_fmt(base::Formatter& f) const { return base::debug_value(f, kind); }
  bool operator==(const DbError&) const = default;
};

}  // namespace tallydb
