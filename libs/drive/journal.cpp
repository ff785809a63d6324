#include "drive/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>

#include "drive/drive.h"
#include "drive/logger.h"
#include "drive/pending.h"
#include "ks/model/digest.h"
#include "ks/service/account.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "os/vectored_write.h"

namespace drive {

namespace {

using ks::diag::display;
using ks::diag::field;
using ks::diag::Level;

constexpr std::size_t kHeadSize = 16 + 1 + 8;
// No record is larger than the largest WRITE and its framing; a length beyond is a torn tail.
constexpr std::size_t kMaxSealed = (std::size_t{1} << 20) + 4096;

void put_be(base::Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

bool write_parts(int fd, base::ByteView first, base::ByteView second) {
  std::array<iovec, 2> parts{{{const_cast<std::uint8_t*>(first.data()), first.size()},
                              {const_cast<std::uint8_t*>(second.data()), second.size()}}};
  return os::write_all_parts(parts, [fd](const iovec* iov, std::size_t count) {
    return ::writev(fd, iov, static_cast<int>(count));
  });
}

}  // namespace

std::expected<std::unique_ptr<WriteJournal>, std::string> WriteJournal::open(
    const std::filesystem::path& path, const ks::model::AesKey& key) {
  const int fd =
      ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(path.string() + " is not a regular file");
  }
  // Whatever mode an earlier file had, it holds private content.
  ::fchmod(fd, 0600);
  return std::unique_ptr<WriteJournal>(
      new WriteJournal(fd, key, static_cast<std::uint64_t>(st.st_size)));
}

WriteJournal::~WriteJournal() { ::close(fd_); }

bool WriteJournal::append(const base::Uuid& id, JournalOp::Kind kind, std::uint64_t at,
                          base::ByteView data) {
  base::Bytes head;
  head.reserve(kHeadSize);
  head.insert(head.end(), id.bytes.begin(), id.bytes.end());
  head.push_back(static_cast<std::uint8_t>(kind));
  put_be(head, at, 8);
  const auto nonce = ks::model::new_aes_nonce();
  // Sealed into the memory of the last record: a copy of a large file appends a megabyte per
  // WRITE, and fresh memory for each would be mapped, faulted in and unmapped again.
  auto sealed = ks::model::aes_gcm_seal_into(key_, nonce, {base::ByteView(head), data}, sealed_);
  if (!sealed) return false;
  base::Bytes frame;
  frame.reserve(4 + nonce.size());
  put_be(frame, nonce.size() + *sealed, 4);
  frame.insert(frame.end(), nonce.begin(), nonce.end());
  // One write to an O_APPEND file, or, when it is cut short, more: a crash between them leaves
  // a torn tail, which reading stops at.
  if (!write_parts(fd_, frame, base::ByteView(sealed_).first(*sealed))) return false;
  size_ += frame.size() + *sealed;
  // A record far larger than a WRITE (none is) does not keep its memory.
  if (sealed_.size() > kMaxSealed) sealed_ = {};
  return true;
}

bool WriteJournal::sync() { return ::fdatasync(fd_) == 0; }

bool WriteJournal::clear() {
  if (::ftruncate(fd_, 0) != 0) return false;
  size_ = 0;
  return ::fdatasync(fd_) == 0;
}

std::vector<JournalOp> WriteJournal::read_all() const {
  std::vector<JournalOp> out;
  std::uint64_t at = 0;
  std::uint8_t len_bytes[4];
  while (true) {
    if (::pread(fd_, len_bytes, 4, static_cast<off_t>(at)) != 4) break;
    const auto len = static_cast<std::size_t>(get_be(len_bytes, 4));
    if (len < ks::model::kAesNonceSize + ks::model::kAesTagSize + kHeadSize || len > kMaxSealed)
      break;
    base::Bytes rec(len);
    if (::pread(fd_, rec.data(), len, static_cast<off_t>(at + 4)) != static_cast<ssize_t>(len))
      break;
    auto plain = ks::model::aes_gcm_open(
        key_, base::ByteView(rec).first(ks::model::kAesNonceSize),
        base::ByteView(rec).subspan(ks::model::kAesNonceSize));
    if (!plain || plain->size() < kHeadSize) break;
    JournalOp op;
    std::memcpy(op.id.bytes.data(), plain->data(), 16);
    const auto kind = (*plain)[16];
    if (kind < 1 || kind > 4) break;
    op.kind = static_cast<JournalOp::Kind>(kind);
    op.at = get_be(plain->data() + 17, 8);
    op.data.assign(plain->begin() + kHeadSize, plain->end());
    out.push_back(std::move(op));
    at += 4 + len;
  }
  return out;
}

std::expected<ks::model::AesKey, std::string> journal_key(const ks::core::Ks& core) {
  auto key = ks::service::export_account_private_key(core);
  if (!key) return std::unexpected(key.error().kind().user_text());
  auto mac = ks::model::hmac_sha256(base::to_bytes(*key), {base::to_bytes("kestrelle drive journal")});
  if (!mac) return std::unexpected(std::string("cannot derive the journal's key"));
  ks::model::AesKey out{};
  std::copy_n(mac->begin(), out.size(), out.begin());
  return out;
}

std::expected<std::size_t, std::string> restore_from_journal(const ks::core::Ks& core,
                                                             WriteJournal& journal) {
  // Per document, the changes after its last marker, in order.
  // The digest of the content they started from, where the journal says it (journals written
  // before it did hold none, and are restored unchecked).
  std::map<base::Uuid, std::vector<JournalOp>> open_changes;
  std::map<base::Uuid, base::Bytes> started_from;
  for (auto& op : journal.read_all()) {
    auto& mine = open_changes[op.id];
    if (op.kind == JournalOp::Kind::Settled) {
      mine.clear();
      started_from.erase(op.id);
    } else if (op.kind == JournalOp::Kind::Base) {
      started_from[op.id] = std::move(op.data);
    } else {
      mine.push_back(std::move(op));
    }
  }
  std::size_t written = 0;
  bool all_done = true;
  for (const auto& [id, changes] : open_changes) {
    if (changes.empty()) continue;
    auto stored = ks::service::read_document(core, id, false);
    if (!stored) {
      const auto kind = stored.error().kind().tag();
      if (kind == ks::KsErrKind::FileNonexistent || kind == ks::KsErrKind::FileNotDocument) {
        // Deleted while the drive was down (a sync in another process): what the clients wrote
        // is still theirs. The content it was written over is gone with the document, so the
        // copy holds the writes at their offsets and zeros elsewhere; a client that wrote the
        // whole file (a save, a copy) gets it back exactly.
        PendingContent content;
        for (const auto& c : changes) {
          if (c.kind == JournalOp::Kind::Write)
            content.write(c.at, c.data);
          else
            content.resize(c.at);
        }
        auto copy = ks::service::keep_as_copy(core, id, content.whole());
        if (!copy) {
          DRIVE_LOG(Level::Error, kDriveTarget,
                    "cannot keep the restored writes of a document that is gone",
                    display("id", id.to_string()), field("error", copy.error().kind()));
          all_done = false;
          continue;
        }
        DRIVE_LOG(Level::Warn, kDriveTarget,
                  "a written document was deleted while the drive was stopped; what clients "
                  "wrote into it is kept in " +
                      copy->name,
                  display("id", id.to_string()), display("copy", copy->id.to_string()));
        ++written;
        continue;
      }
      DRIVE_LOG(Level::Error, kDriveTarget, "cannot read a document to restore its writes",
                display("id", id.to_string()), field("error", stored.error().kind()));
      all_done = false;
      continue;
    }
    const auto before = *stored;
    PendingContent content(std::move(*stored));
    for (const auto& c : changes) {
      if (c.kind == JournalOp::Kind::Write) content.write(c.at, c.data);
      else content.resize(c.at);
    }
    auto whole = content.whole();
    if (whole == before) continue;
    if (auto base = started_from.find(id); base != started_from.end()) {
      const auto now = ks::model::sha256(before);
      if (!std::equal(now.begin(), now.end(), base->second.begin(), base->second.end())) {
        ks::service::DuplicateContent as_written = ks::service::document_content();
        as_written.read = [&](const ks::core::Ks&, const base::Uuid&) -> ks::Result<base::Bytes> {
          return whole;
        };
        auto copy = ks::service::duplicate_file(core, id, as_written);
        if (!copy) {
          DRIVE_LOG(Level::Error, kDriveTarget,
                    "cannot keep the restored writes of a document that changed meanwhile",
                    display("id", id.to_string()), field("error", copy.error().kind()));
          all_done = false;
          continue;
        }
        DRIVE_LOG(Level::Warn, kDriveTarget,
                  "the document changed while the drive was stopped; what clients wrote before "
                  "is kept in " + copy->name,
                  display("id", id.to_string()), display("copy", copy->id.to_string()));
        ++written;
        continue;
      }
    }
    if (auto w = ks::service::write_document(core, id, whole); !w) {
      DRIVE_LOG(Level::Error, kDriveTarget, "cannot store the restored writes of a document",
                display("id", id.to_string()), field("error", w.error().kind()));
      all_done = false;
      continue;
    }
    DRIVE_LOG(Level::Info, kDriveTarget, "restored what clients wrote before the drive stopped",
              display("id", id.to_string()), field("size", whole.size()));
    ++written;
  }
  if (all_done && !journal.clear()) return std::unexpected(std::string("cannot empty the journal"));
  if (!all_done) return std::unexpected(std::string("some written documents could not be restored; the journal is kept"));
  return written;
}

}  // namespace drive
