#include "drive/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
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
// No record is larger than the largest WRITE and its framing: a length beyond was not written
// by us.
constexpr std::size_t kMaxSealed = (std::size_t{1} << 20) + 4096;

void put_be(base::Bytes& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

std::uint64_t get_be(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

constexpr std::size_t kMinSealed = ks::model::kAesNonceSize + ks::model::kAesTagSize + kHeadSize;

bool length_fits(std::size_t len) { return len >= kMinSealed && len <= kMaxSealed; }

// Whether the bytes of `fd` from `at` to `end` are all zero: a file the system grew before the
// bytes of its last write reached the disk.
bool zeros_to_end(int fd, std::uint64_t at, std::uint64_t end) {
  std::array<std::uint8_t, 64 * 1024> buf{};
  while (at < end) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - at));
    const auto n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n <= 0) return false;
    for (ssize_t i = 0; i < n; ++i)
      if (buf[static_cast<std::size_t>(i)] != 0) return false;
    at += static_cast<std::uint64_t>(n);
  }
  return true;
}

// The records from `at` to `end` as their lengths frame them; where the framing is lost, the
// rest counts as one.
std::size_t records_to_end(int fd, std::uint64_t at, std::uint64_t end) {
  std::size_t n = 0;
  std::uint8_t len_bytes[4];
  while (at < end) {
    ++n;
    if (end - at < 4 || ::pread(fd, len_bytes, 4, static_cast<off_t>(at)) != 4) break;
    const auto len = static_cast<std::size_t>(get_be(len_bytes, 4));
    if (!length_fits(len) || 4 + len > end - at) break;
    at += 4 + len;
  }
  return n;
}

bool sync_dir(const std::filesystem::path& dir) {
  const int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (d < 0) return false;
  const bool ok = ::fsync(d) == 0;
  ::close(d);
  return ok;
}

std::string os_error(const std::string& what, const std::filesystem::path& p) {
  return what + " " + p.string() + ": " + std::strerror(errno);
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
      new WriteJournal(fd, path, key, static_cast<std::uint64_t>(st.st_size)));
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
  if (!write_parts(fd_, frame, base::ByteView(sealed_).first(*sealed))) {
    // A full disk takes part of a record: the part goes again, so that what could not be
    // appended holds no space (and a later append does not follow a torn record).
    (void)::ftruncate(fd_, static_cast<off_t>(size_));
    return false;
  }
  size_ += frame.size() + *sealed;
  // A record far larger than a WRITE (none is) does not keep its memory.
  if (sealed_.size() > kMaxSealed) sealed_ = {};
  return true;
}

bool WriteJournal::sync() { return ::fdatasync(fd_) == 0; }

bool WriteJournal::cut(std::uint64_t at) {
  if (::ftruncate(fd_, static_cast<off_t>(at)) != 0) return false;
  size_ = at;
  return ::fdatasync(fd_) == 0;
}

JournalContents WriteJournal::read() const {
  JournalContents out;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return out;
  const auto end = static_cast<std::uint64_t>(st.st_size);
  std::uint64_t at = 0;
  std::uint8_t len_bytes[4];
  while (at < end) {
    // A record cut short is the tail of an append a crash interrupted: where reading ends.
    if (end - at < 4 || ::pread(fd_, len_bytes, 4, static_cast<off_t>(at)) != 4) break;
    const auto len = static_cast<std::size_t>(get_be(len_bytes, 4));
    if (length_fits(len) && 4 + len > end - at) break;
    std::optional<JournalOp> op;
    if (length_fits(len)) {
      base::Bytes rec(len);
      if (::pread(fd_, rec.data(), len, static_cast<off_t>(at + 4)) != static_cast<ssize_t>(len))
        break;
      auto plain = ks::model::aes_gcm_open(
          key_, base::ByteView(rec).first(ks::model::kAesNonceSize),
          base::ByteView(rec).subspan(ks::model::kAesNonceSize));
      if (plain && plain->size() >= kHeadSize && (*plain)[16] >= 1 && (*plain)[16] <= 4) {
        op.emplace();
        std::memcpy(op->id.bytes.data(), plain->data(), 16);
        op->kind = static_cast<JournalOp::Kind>((*plain)[16]);
        op->at = get_be(plain->data() + 17, 8);
        op->data.assign(plain->begin() + kHeadSize, plain->end());
      }
    }
    if (!op) {
      // Whole but unreadable: damage, unless the file merely grew before its last bytes came.
      if (!zeros_to_end(fd_, at, end))
        out.damage = JournalDamage{at, records_to_end(fd_, at, end), end - at};
      break;
    }
    out.ops.push_back(std::move(*op));
    at += 4 + len;
    out.readable = at;
  }
  return out;
}

std::expected<std::filesystem::path, std::string> WriteJournal::keep_aside_and_cut(
    std::uint64_t at) {
  // The file itself, under a second name: nothing of it is copied, and a crash before the cut
  // below leaves it whole under both names.
  std::filesystem::path kept;
  for (int n = 1;; ++n) {
    kept = path_;
    kept += ".damaged-" + std::to_string(n);
    if (::link(path_.c_str(), kept.c_str()) == 0) break;
    if (errno != EEXIST || n == 1000) return std::unexpected(os_error("cannot keep the journal as", kept));
  }
  const auto dir = path_.parent_path();
  if (!sync_dir(dir)) return std::unexpected(os_error("cannot sync", dir));
  // The readable part goes into a new file that takes the journal's name; the kept one stays
  // as it was.
  auto tmp = path_;
  tmp += ".cut";
  const int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) return std::unexpected(os_error("cannot create", tmp));
  std::vector<std::uint8_t> buf(256 * 1024);
  bool ok = true;
  for (std::uint64_t done = 0; ok && done < at;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), at - done));
    const auto n = ::pread(fd_, buf.data(), want, static_cast<off_t>(done));
    ok = n > 0 && write_parts(out, base::ByteView(buf.data(), static_cast<std::size_t>(n)), {});
    if (n > 0) done += static_cast<std::uint64_t>(n);
  }
  ok = ok && ::fsync(out) == 0;
  ::close(out);
  if (!ok || ::rename(tmp.c_str(), path_.c_str()) != 0) {
    const auto error = os_error("cannot write", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(error);
  }
  if (!sync_dir(dir)) return std::unexpected(os_error("cannot sync", dir));
  const int fd =
      ::open(path_.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(os_error("cannot open", path_));
  ::close(fd_);
  fd_ = fd;
  size_ = at;
  return kept;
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
                                                             WriteJournal& journal,
                                                             const JournalNotice& notice) {
  auto contents = journal.read();
  if (const auto& damage = contents.damage) {
    // What follows a damaged record cannot be told apart from what it changed: only what
    // precedes it is restored, and the whole file is kept for whoever can do better.
    auto kept = journal.keep_aside_and_cut(damage->at);
    if (!kept) {
      return std::unexpected("the journal of written files is damaged and could not be kept "
                             "aside, so nothing of it is restored: " + kept.error());
    }
    const auto text = "the journal of written files is damaged: " +
                      std::to_string(damage->records) +
                      (damage->records == 1 ? " record (" : " records (") +
                      std::to_string(damage->bytes) + " bytes) from byte " +
                      std::to_string(damage->at) +
                      " on cannot be read and are not restored; the journal as it was is kept in " +
                      kept->string();
    DRIVE_LOG(Level::Error, kDriveTarget, text);
    if (notice) notice(text);
  }
  // Per document, the changes after its last marker, in order.
  // The digest of the content they started from, where the journal says it (journals written
  // before it did hold none, and are restored unchecked).
  std::map<base::Uuid, std::vector<JournalOp>> open_changes;
  std::map<base::Uuid, base::Bytes> started_from;
  for (auto& op : contents.ops) {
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
  std::vector<base::Uuid> done;
  for (const auto& [id, changes] : open_changes) {
    if (changes.empty()) continue;
    // Counted done unless a failure below takes it back.
    done.push_back(id);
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
          done.pop_back();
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
      done.pop_back();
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
          done.pop_back();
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
      done.pop_back();
      continue;
    }
    DRIVE_LOG(Level::Info, kDriveTarget, "restored what clients wrote before the drive stopped",
              display("id", id.to_string()), field("size", whole.size()));
    ++written;
  }
  if (all_done) {
    if (!journal.clear()) return std::unexpected(std::string("cannot empty the journal"));
    return written;
  }
  // What was stored is marked, so that the next restore of this journal makes only the rest;
  // after the records read, not after a torn tail that would hide them.
  bool marked = journal.size() == contents.readable || journal.cut(contents.readable);
  for (const auto& id : done) marked = journal.append({id, JournalOp::Kind::Settled, 0, {}}) && marked;
  if (!marked || !journal.sync()) {
    DRIVE_LOG(Level::Warn, kDriveTarget,
              "cannot mark the restored documents in the journal; the next restore makes them "
              "again, as copies where they changed since");
  }
  return std::unexpected(std::string("some written documents could not be restored"));
}

namespace {

constexpr std::string_view kUnrestoredSuffix = ".unrestored-";

// The journals earlier restores left beside `path`, by their numbers.
std::map<unsigned, std::filesystem::path> unrestored_journals(const std::filesystem::path& path) {
  std::map<unsigned, std::filesystem::path> out;
  const auto prefix = path.filename().string() + std::string(kUnrestoredSuffix);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(path.parent_path(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const auto number = name.substr(prefix.size());
    unsigned n = 0;
    auto [p, err] = std::from_chars(number.data(), number.data() + number.size(), n);
    if (err != std::errc() || p != number.data() + number.size() || n == 0) continue;
    out.emplace(n, it->path());
  }
  return out;
}

}  // namespace

std::expected<std::size_t, std::string> restore_written_files(const ks::core::Ks& core,
                                                              const std::filesystem::path& path,
                                                              const ks::model::AesKey& key,
                                                              const JournalNotice& notice) {
  auto tell = [&](Level level, const std::string& text) {
    DRIVE_LOG(level, kDriveTarget, text);
    if (notice) notice(text);
  };
  std::size_t written = 0;
  auto left = unrestored_journals(path);
  // Oldest first: a later journal's changes came after theirs.
  for (auto it = left.begin(); it != left.end();) {
    const auto& [n, file] = *it;
    auto journal = WriteJournal::open(file, key);
    auto restored = journal ? restore_from_journal(core, **journal, notice)
                            : std::expected<std::size_t, std::string>(
                                  std::unexpected(journal.error()));
    if (!restored) {
      tell(Level::Error, "the writes kept in " + file.string() +
                             " are still not all restored (" + restored.error() +
                             "); the next start tries again");
      ++it;
      continue;
    }
    journal->reset();
    written += *restored;
    if (::unlink(file.c_str()) != 0) {
      tell(Level::Warn, os_error("restored, but cannot remove", file));
    } else {
      (void)sync_dir(path.parent_path());
      DRIVE_LOG(Level::Info, kDriveTarget, "restored the writes kept in " + file.string());
    }
    it = left.erase(it);
  }

  auto journal = WriteJournal::open(path, key);
  if (!journal) return std::unexpected(journal.error());
  auto restored = restore_from_journal(core, **journal, notice);
  if (restored) return written + *restored;
  // The drive's own journal starts empty and is emptied whenever nothing is pending: what could
  // not be restored goes to a file of its own, restored at the next start.
  journal->reset();
  const unsigned next = left.empty() ? 1 : left.rbegin()->first + 1;
  auto aside = path;
  aside += std::string(kUnrestoredSuffix) + std::to_string(next);
  if (::link(path.c_str(), aside.c_str()) != 0 || ::unlink(path.c_str()) != 0 ||
      !sync_dir(path.parent_path())) {
    return std::unexpected(os_error("cannot keep the writes that could not be restored in", aside) +
                           "; the drive does not start without them");
  }
  tell(Level::Error, restored.error() + "; what was written into them is kept in " +
                         aside.string() + " and restored at the next start");
  return written;
}

}  // namespace drive
