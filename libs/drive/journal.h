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
//   auto j = WriteJournal::open(dir / "drive-journal", key);
//   (*j)->append({id, JournalOp::Kind::Write, offset, bytes});
//   (*j)->sync();            // now it survives kill -9
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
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
  bool clear();
  std::uint64_t size() const { return size_; }

  // Every change in the file in order, up to the first record that does not read whole and
  // open (the tail a crash cut short).
  std::vector<JournalOp> read_all() const;

 private:
  WriteJournal(int fd, const ks::model::AesKey& key, std::uint64_t size)
      : fd_(fd), key_(key), size_(size) {}
  int fd_;
  ks::model::AesKey key_;
  std::uint64_t size_;
};

// The journal's key for the account of `core`.
std::expected<ks::model::AesKey, std::string> journal_key(const ks::core::Ks& core);

// Brings what a journal holds into the documents, before the drive serves again: for each
// document, the changes after its last marker are made to its stored content and stored. When
// the stored content is no longer the one the changes started from (another process stored a
// new version while the drive was down), neither is lost: the stored version stays and what was
// written becomes a copy beside it, as a flush that meets an edit does. A document that is gone
// keeps what was written into it as a copy by the copy rule (the writes at their offsets; what
// lay between them is gone with it). Empties the journal when every document was stored. The
// number of documents written.
std::expected<std::size_t, std::string> restore_from_journal(const ks::core::Ks& core,
                                                             WriteJournal& journal);

}  // namespace drive
