#include "tallydb/error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace tallydb {

IoError IoError::last(std::string what) { return from_code(errno, std::move(what)); }

IoError IoError::from_code(int code, std::string what) { return IoError{code, std::move(what)}; }

std::string IoError::message() const {
  std::string out = what;
  if (!out.empty()) out += ": ";
  out += std::strerror(code);
  out += " (os error " + std::to_string(code) + ")";
  return out;
}

bool IoError::debug_fmt(base::Formatter& f) const {
  return f.debug_struct("Os")
      .field("code", code)
      .field("message", std::string(std::strerror(code)))
      .field("what", what)
      .finish();
}

std::string DbError::message() const {
  using namespace db_error;
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::remove_cvref_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Poisoned>) {
          return "transaction failed or was left unfinished; reopen the database before "
                 "continuing";
        } else if constexpr (std::is_same_v<V, ReadOnly>) {
          return "database was opened read-only";
        } else if constexpr (std::is_same_v<V, MissingSnapshotLog>) {
          return "snapshot log is missing";
        } else if constexpr (std::is_same_v<V, SequenceExhausted>) {
          return "transaction sequence number exhausted";
        } else if constexpr (std::is_same_v<V, UnknownTable>) {
          return "unknown table ID: " + std::to_string(v.table_id);
        } else if constexpr (std::is_same_v<V, IndexOutOfBounds>) {
          return "index " + std::to_string(v.index) + " is out of bounds for length " +
                 std::to_string(v.len);
        } else if constexpr (std::is_same_v<V, OutOfOrderSequence>) {
          return "log sequence number " + std::to_string(v.found) + " precedes " +
                 std::to_string(v.current);
        } else if constexpr (std::is_same_v<V, Io>) {
          return "log I/O error: " + v.error.message();
        } else if constexpr (std::is_same_v<V, Encode>) {
          return "event encode error: " + v.error.message;
        } else if constexpr (std::is_same_v<V, Decode>) {
          return "event decode error: " + v.error.message();
        } else if constexpr (std::is_same_v<V, IncompleteLog>) {
          return "incomplete log entry with " + std::to_string(v.remaining_bytes) +
                 " trailing bytes";
        } else {
          return "decoded value has " + std::to_string(v.remaining_bytes) + " trailing bytes";
        }
      },
      kind);
}

std::optional<std::string> DbError::source_message() const {
  if (auto* e = get<db_error::Io>()) return e->error.message();
  if (auto* e = get<db_error::Encode>()) return e->error.message;
  if (auto* e = get<db_error::Decode>()) return e->error.message();
  return std::nullopt;
}

}  // namespace tallydb
