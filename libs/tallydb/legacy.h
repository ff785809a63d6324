#pragma once
// Reader of the previous engine's single-file log ("CoreV4.db"), used once by the migration.
// The file: a two-byte stamp (format version 1, a flag byte), then records of a table id (one
// byte), a big-endian 32-bit length and that many body bytes in the fixed-width encoding. The
// oldest form ("CoreV4", no ".db") lacks the stamp and is converted on open.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/bytes.h"
#include "base/debug.h"
#include "base/reflect.h"
#include "os/io_error.h"

namespace tallydb {

namespace legacy_error {

struct Unexpected {
  std::string text;
  static constexpr std::string_view kName = "Unexpected";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("text", &Unexpected::text)}; }
};
struct Io {
  os::IoError error;
  static constexpr std::string_view kName = "Io";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("error", &Io::error)}; }
};
// The fixed-width decoder lives above this library, so its failure arrives as its display
// text and its diagnostic form, filled in by the migration that decoded the body.
struct DecoderFailure {
  std::string message;
  std::string debug;
  bool debug_fmt(base::Formatter& f) const { return f.write(debug); }
};
struct Bincode {
  DecoderFailure error;
  static constexpr std::string_view kName = "Bincode";
  static constexpr bool kTuple = true;
  static constexpr auto fields() { return std::tuple{base::field("error", &Bincode::error)}; }
};
// Kept for the variant order; a C++ mutex cannot be left poisoned, so nothing produces it.
struct MutexPoisoned {
  static constexpr std::string_view kName = "MutexPoisoned";
  static constexpr auto fields() { return std::tuple{}; }
};

}  // namespace legacy_error

struct LegacyDbError {
  using Kind = std::variant<legacy_error::Unexpected, legacy_error::Io, legacy_error::Bincode,
                            legacy_error::MutexPoisoned>;
  Kind kind;

  static LegacyDbError unexpected(std::string text) {
    return {legacy_error::Unexpected{std::move(text)}};
  }
  static LegacyDbError io_errno(int code) {
    return {legacy_error::Io{os::IoError::from_errno(code)}};
  }

  // "unexpected error: ..", "io error: ..", "bincode error: ..", "mutex poisoned".
  std::string message() const;
  bool debug_fmt(base::Formatter& f) const { return base::debug_value(f, kind); }
};

struct LegacyConfig {
  std::filesystem::path dir;
  std::string schema_name;  // "CoreV4"
};

struct LegacyRecord {
  std::uint8_t table_id = 0;
  base::ByteView body;
};

class LegacyDb {
 public:
  // Converts the oldest form when present, then opens "{name}.db" and locks it without
  // waiting: a log another process holds fails at once.
  static std::expected<LegacyDb, LegacyDbError> open(const LegacyConfig& config);

  LegacyDb(LegacyDb&& o) noexcept;
  LegacyDb& operator=(LegacyDb&&) = delete;
  LegacyDb(const LegacyDb&) = delete;
  ~LegacyDb();

  std::array<std::uint8_t, 2> stamp() const { return stamp_; }
  // Every byte after the stamp.
  std::expected<base::Bytes, LegacyDbError> read_log();
  // The records in file order; a last record cut short is left out and remembered.
  std::expected<std::vector<LegacyRecord>, LegacyDbError> split_records(base::ByteView bytes);
  bool last_record_incomplete() const { return incomplete_; }

 private:
  LegacyDb(int fd, std::array<std::uint8_t, 2> stamp) : fd_(fd), stamp_(stamp) {}

  std::mutex mutex_;
  int fd_ = -1;
  std::array<std::uint8_t, 2> stamp_{};
  bool incomplete_ = false;
};

}  // namespace tallydb
