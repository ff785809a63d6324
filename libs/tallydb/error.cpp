/*
 * Turns a DbError into text at three levels. The bare message is chosen by the variant held, the
 * description wraps that message with the operation, file, offset and note where they are set, and
 * the source message gives only the wrapped error's own text. The I/O wording is shared, so the
 * message and the source message agree on it.
 */
#include "tallydb/error.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace tallydb {

namespace {

// As the platform's own display of an I/O error: "No such file or directory (os error 2)".
std::string io_text(const os::IoError& e) {
  // The code is optional; an error without one shows its message alone.
  if (e.os_code) return e.message + " (os error " + std::to_string(*e.os_code) + ")";
  return e.message;
}

}  // namespace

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
          // The found number comes first: current 9 and found 4 read "4 precedes 9".
          return "log sequence number " + std::to_string(v.found) + " precedes " +
                 std::to_string(v.current);
        } else if constexpr (std::is_same_v<V, Io>) {
          // The operation in `what` is left out here; describe() puts it in front.
          return "log I/O error: " + io_text(v.error);
        } else if constexpr (std::is_same_v<V, Encode>) {
          return "event encode error: " + v.error.message;
        } else if constexpr (std::is_same_v<V, Decode>) {
          return "event decode error: " + v.error.message();
        } else if constexpr (std::is_same_v<V, IncompleteLog>) {
          return "incomplete log entry with " + std::to_string(v.remaining_bytes) +
                 " trailing bytes";
        } else {
          // The last branch takes whatever no test above named, which today is TrailingBytes
          // alone. A new variant needs its own branch before this one, or it is worded as trailing
          // bytes if it has the same field and fails to compile if not.
          return "decoded value has " + std::to_string(v.remaining_bytes) + " trailing bytes";
        }
      },
      kind);
}

std::string DbError::describe() const {
  std::string out;
  if (const auto* io = get<db_error::Io>(); io && !io->what.empty()) out = io->what + ": ";
  out += message();
  if (!file.empty()) {
    out += " in " + file;
    // An offset is shown only together with a file, since alone it would not say where to look.
    if (offset) out += " at offset " + std::to_string(*offset);
  }
  if (!note.empty()) out += ": " + note;
  return out;
}

std::optional<std::string> DbError::source_message() const {
  // Without the "log I/O error: " prefix that message() adds.
  if (auto* e = get<db_error::Io>()) return io_text(e->error);
  if (auto* e = get<db_error::Encode>()) return e->error.message;
  if (auto* e = get<db_error::Decode>()) return e->error.message();
  return std::nullopt;
}

}  // namespace tallydb
