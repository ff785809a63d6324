#pragma once
// What clients wrote into documents not yet stored, kept on disk so that a WRITE answered
// FILE_SYNC or a COMMIT answered OK outlives the process, without storing (compressing and
// encrypting) the whole document for each of them. Every change to a pending copy is appended;
// a sync of the file makes all appended so far durable. When a document is stored a marker says
// so, and once nothing is pending the journal is emptied.
//
// Records are sealed with a key derived from the account's key: the journal holds plain content
// that the document store only ever holds encrypted.
//
// A record that cannot be read is never passed over in silence: what precedes it is restored,
// the file as it was is kept beside it ("drive-journal.damaged-1"), and the user is told. Writes
// a restore could not store stay in a file of their own ("drive-journal.unrestored-1") until a
// later start stores them, while the drive begins a new journal.
//
//   auto j = WriteJournal::open(dir / "drive-journal", key);
//   (*j)->append({id, JournalOp::Kind::Write, offset, bytes});
//   (*j)->sync();            // now it survives kill -9
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/uuid.h"
#include "ks/model/aes_gcm.h"

namespace ks::core {
struct Ks;
}

namespace drive {

inline constexpr std::string_view kJournalFileName = "drive-journal";

struct JournalOp {
  enum class Kind : std::uint8_t {
    Write = 1,    // `data` at offset `at`
    Resize = 2,   // the length becomes `at`
    Settled = 3,  // what came before for this document is stored, or has no document to go to
    Base = 4,     // the changes after it start from stored content whose SHA-256 is `data`
  };
  base::Uuid id;
  Kind kind = Kind::Write;
  std::uint64_t at = 0;
  base::Bytes data;
};

// Where reading a journal met a record that cannot be read, short of a tail a crash cut off.
struct JournalDamage {
  std::uint64_t at = 0;     // where that record begins
  std::size_t records = 0;  // the records from there to the end, as far as their lengths tell
  std::uint64_t bytes = 0;  // from there to the end
};

struct JournalContents {
  // Every change before the first record that does not read whole and open.
  std::vector<JournalOp> ops;
  // Where those records end.
  std::uint64_t readable = 0;
  // None when the file ends there, or in a torn tail: a record cut short, or zeros where the
  // file grew before its bytes were written.
  std::optional<JournalDamage> damage;
};

class WriteJournal {
 public:
  // Opens or creates the file (0600, not through a link). The error says why.
  static std::expected<std::unique_ptr<WriteJournal>, std::string> open(
      const std::filesystem::path& path, const ks::model::AesKey& key);
  ~WriteJournal();
  WriteJournal(const WriteJournal&) = delete;
  WriteJournal& operator=(const WriteJournal&) = delete;

  // Appends one change; it is durable after the next sync(). False when the system refused.
  bool append(const JournalOp& op) { return append(op.id, op.kind, op.at, op.data); }
  bool append(const base::Uuid& id, JournalOp::Kind kind, std::uint64_t at, base::ByteView data);
  bool sync();
  // Empties the file, durably.
  bool clear() { return cut(0); }
  // Keeps the first `at` bytes only (a torn tail goes before anything is appended after it),
  // durably.
  bool cut(std::uint64_t at);
  std::uint64_t size() const { return size_; }

  // Every change in the file in order, and whether a damaged record ended the reading early.
  JournalContents read() const;
  std::vector<JournalOp> read_all() const { return read().ops; }

  // Keeps the file as it is under a name of its own beside it (the journal's name followed by
  // ".damaged-1", or the first number free), and from then on this journal holds only its first
  // `at` bytes; both durably. The kept file's path.
  std::expected<std::filesystem::path, std::string> keep_aside_and_cut(std::uint64_t at);

 private:
  WriteJournal(int fd, std::filesystem::path path, const ks::model::AesKey& key,
               std::uint64_t size)
      : fd_(fd), path_(std::move(path)), key_(key), size_(size) {}
  int fd_;
  std::filesystem::path path_;
  ks::model::AesKey key_;
  std::uint64_t size_;
  base::Bytes sealed_;
};

// A sentence the user must see (on standard error, besides the log).
using JournalNotice = std::function<void(const std::string&)>;

// The journal's key for the account of `core`.
std::expected<ks::model::AesKey, std::string> journal_key(const ks::core::Ks& core);

// Brings what a journal holds into the documents, before the drive serves again: for each
// document, the changes after its last marker are made to its stored content and stored. When
// the stored content is no longer the one the changes started from (another process stored a
// new version while the drive was down), neither is lost: the stored version stays and what was
// written becomes a copy beside it, as a flush that meets an edit does. A document that is gone
// keeps what was written into it as a copy by the copy rule (the writes at their offsets; what
// lay between them is gone with it). Empties the journal when every document was stored; when
// some could not be, marks those that were, so that a later restore does not make them again,
// and fails with the journal kept. A damaged record: see keep_aside_and_cut; what precedes it
// is restored and `notice` hears how much was dropped and where the file is kept. The number
// of documents written.
std::expected<std::size_t, std::string> restore_from_journal(const ks::core::Ks& core,
                                                             WriteJournal& journal,
                                                             const JournalNotice& notice = {});

// What the drive does before it serves: restores the writes of the journals that earlier
// restores left (the journal's name followed by ".unrestored-N", oldest first, each removed once
// restored), then those of the journal at `path`. When that one cannot be restored whole it is
// renamed to the next such name, so that the drive's new journal, which is emptied whenever
// nothing is pending, never holds them. `notice` hears of damage and of writes left for later.
// Fails when the journal cannot be opened or set aside; the number of documents written by the
// journals restored whole.
std::expected<std::size_t, std::string> restore_written_files(const ks::core::Ks& core,
                                                              const std::filesystem::path& path,
                                                              const ks::model::AesKey& key,
                                                              const JournalNotice& notice = {});

}  // namespace drive
