#include "drive/drive.h"

#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <new>
#include <stdexcept>
#include <unordered_set>

#include "drive/logger.h"
#include "drive/nfs/nfs3.h"
#include "ks/core/docs.h"
#include "ks/core/transactions.h"
#include "ks/diag/logging.h"
#include "ks/model/digest.h"
#include "ks/net/request.h"
#include "ks/net/request_limit.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/files_frame.h"
#include "ks/status/usage.h"
#include "os/random.h"

namespace drive {

namespace {

using ks::diag::display;
using ks::diag::field;
using ks::diag::InSpan;
using ks::diag::Level;
namespace svc = ks::service;
namespace ft = ks::model::file_type;

bool drive_is_folder(const ks::tree::File& f) {
  return std::holds_alternative<ft::Folder>(f.file_type);
}
bool drive_is_document(const ks::tree::File& f) {
  return std::holds_alternative<ft::Document>(f.file_type);
}

template <class T>
NfsResult<T> drive_failed(const ks::KsErr& err) {
  DRIVE_LOG(Level::Info, kOpsTarget, "core call failed", field("error", err.kind()));
  return std::unexpected(status_of(err));
}

// How long read content is kept once nobody reads it: a bound on what another process's changes,
// which this process hears of only when it next writes, can hide.
constexpr auto kLastReadIdle = std::chrono::seconds(2);
constexpr std::size_t kLastReadEntries = 4;
// Past this size the journal is compacted: every pending copy stored, the file emptied.
constexpr std::uint64_t kJournalCompactAt = std::uint64_t{512} << 20;
// The longest an idle store that keeps failing waits before it is tried again.
constexpr auto kLongestStoreRetry = std::chrono::seconds(60);
// Given back content past this is returned to the system.
constexpr std::uint64_t kReturnToSystemAt = std::uint64_t{16} << 20;
// How long the pieces a large pending copy gave back are kept for the next one.
constexpr auto kSparePiecesIdle = std::chrono::seconds(10);

template <class T>
NfsResult<T> drive_out_of_memory(std::string_view what) {
  DRIVE_LOG(Level::Warn, kOpsTarget, "no memory for " + std::string(what));
  return std::unexpected(nfsstat3::NFS3ERR_NOSPC);
}

}  // namespace

fattr3 attributes_of(const ks::tree::File& file, std::uint64_t size) {
  fattr3 a;
  const bool folder = drive_is_folder(file);
  a.type = folder ? nfs::ftype3::NF3DIR : nfs::ftype3::NF3REG;
  a.mode = folder ? 0700 : 0600;
  a.nlink = 1;
  a.uid = ::geteuid();
  a.gid = ::getegid();
  a.size = folder ? 0 : size;
  a.used = a.size;
  a.fsid = 0;
  a.fileid = nfs::file_key(file.id);
  a.mtime.seconds = static_cast<std::uint32_t>(file.last_modified / 1000);
  a.mtime.nseconds = static_cast<std::uint32_t>((file.last_modified % 1000) * 1'000'000);
  a.ctime = a.mtime;
  return a;
}

nfstime3 cache_now() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  if (since.count() < 0) return {};
  const auto secs = duration_cast<seconds>(since);
  nfstime3 t;
  t.seconds = static_cast<std::uint32_t>(
      std::min<std::int64_t>(secs.count(), std::numeric_limits<std::uint32_t>::max()));
  t.nseconds = static_cast<std::uint32_t>(duration_cast<nanoseconds>(since - secs).count());
  return t;
}

nfsstat3 status_of(const ks::KsErr& err) {
  using K = ks::KsErrKind;
  const auto& kind = err.kind();
  switch (kind.tag()) {
    case K::FileNonexistent:
    case K::FileParentNonexistent:
      return nfsstat3::NFS3ERR_NOENT;
    case K::FileNameTooLong:
      return nfsstat3::NFS3ERR_NAMETOOLONG;
    case K::FileNameEmpty:
    case K::FileNameInvalid:
    case K::FileNameContainsSlash:
    case K::PathContainsEmptyFileName:
      return nfsstat3::NFS3ERR_INVAL;
    case K::FileNotDocument:
      return nfsstat3::NFS3ERR_ISDIR;
    case K::InsufficientPermission:
    case K::RootModificationInvalid:
    case K::AttachmentsFolderFixed:
      return nfsstat3::NFS3ERR_ACCES;
    case K::UsageIsOverDataCap:
    case K::UsageIsOverFreeTierDataCap:
      return nfsstat3::NFS3ERR_DQUOT;
    case K::Validation: {
      const auto* v = kind.validation_failure();
      if (v == nullptr) return nfsstat3::NFS3ERR_INVAL;
      switch (v->tag()) {
        case ks::ValidationFailure::PathConflict:
          return nfsstat3::NFS3ERR_EXIST;
        case ks::ValidationFailure::FileNameTooLong:
          return nfsstat3::NFS3ERR_NAMETOOLONG;
        case ks::ValidationFailure::NonFolderWithChildren:
          return nfsstat3::NFS3ERR_NOTDIR;
        default:
          return nfsstat3::NFS3ERR_INVAL;
      }
    }
    default:
      return nfsstat3::NFS3ERR_IO;
  }
}

std::uint64_t largest_document() {
  // The service takes a document's sealed, compressed body in one request: what does not
  // compress grows by deflate's few bytes in a thousand, and the request wraps it with the
  // file's record. A megabyte of room holds both.
  return ks::net::max_request_bytes() - ks::net::kReplyEnvelopeBytes;
}

namespace {

// A document grown past what the service takes would be answered for and then never sync:
// every sync would fail on it.
bool drive_past_service(std::uint64_t end) {
  if (end <= largest_document()) return false;
  DRIVE_LOG(Level::Warn, kOpsTarget,
            "a write past the largest document the service takes (" +
                std::to_string(largest_document()) + " bytes)");
  return true;
}

}  // namespace

std::uint64_t machine_file_bound() {
  return std::min<std::uint64_t>(nfs::kMaxFileSize, machine_memory() / 4);
}

Drive::Drive(ks::core::Ks core, const base::Uuid& root_id, DriveOptions options)
    : core_(std::move(core)), root_id_(root_id), options_(options) {
  // A client that grows a file beyond what can be held and stored gets NOSPC for that call,
  // instead of the allocation ending the drive.
  max_size_ = options_.max_file_size ? *options_.max_file_size : machine_file_bound();
  const auto cap = learn_data_cap(false);
  if (!options_.max_file_size && cap) max_size_ = std::min(max_size_, *cap);
  read_cache_budget_ = std::min<std::uint64_t>(max_size_, std::uint64_t{1} << 30);
  std::array<std::uint8_t, 8> v{};
  os::secure_random(v);
  for (auto b : v) verifier_ = (verifier_ << 8) | b;
  if (!options_.journal.empty()) {
    auto key = journal_key(core_);
    auto opened = key ? WriteJournal::open(options_.journal, *key)
                      : std::expected<std::unique_ptr<WriteJournal>, std::string>(
                            std::unexpected(key.error()));
    if (opened) {
      journal_ = std::move(*opened);
      journal_ok_ = true;
    } else {
      DRIVE_LOG(Level::Error, kDriveTarget,
                "no journal of written files; a commit stores the whole document: " +
                    opened.error());
    }
  }
  if (options_.idle_flush.count() > 0) idle_thread_ = std::thread([this] { idle_flusher(); });
}

bool Drive::journaling() const {
  std::lock_guard lock(cache_mu_);
  return journal_ok_;
}

Drive::~Drive() {
  {
    std::lock_guard lock(idle_mu_);
    stopping_ = true;
  }
  idle_cv_.notify_all();
  if (idle_thread_.joinable()) idle_thread_.join();
  // What clients wrote is not lost with the drive.
  (void)flush_all();
}

std::optional<FileEntry> Drive::entry(const base::Uuid& id) const {
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return std::nullopt;
  return it->second;
}

std::size_t Drive::pending_count() const {
  std::lock_guard lock(pending_mu_);
  return pending_.size();
}

std::uint64_t Drive::held_bytes() const {
  std::lock_guard lock(pending_mu_);
  std::uint64_t n = 0;
  for (const auto& [id, p] : pending_) n += p.content.resident() + p.base->size();
  for (const auto& r : last_read_) n += r.content->size();
  return n;
}

void Drive::release_idle() {
  bool trim = false;
  {
    std::lock_guard lock(pending_mu_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(last_read_, [&](const LastRead& r) {
      if (now - r.used < kLastReadIdle) return false;
      released_ += r.content->size();
      return true;
    });
    // Freed content of a large file stays in the allocator's heap, resident, unless it is
    // handed back: after a copy of a large file the drive would keep its size in memory.
    if (released_ >= kReturnToSystemAt) {
      trim = true;
      released_ = 0;
    }
  }
  if (trim) ::malloc_trim(0);
  (void)release_spare_pieces(kSparePiecesIdle);
}

// ---- reading and the pending copies ----------------------------------------------------------

void Drive::forget_read_locked() {
  ++read_generation_;
  for (const auto& r : last_read_) released_ += r.content->size();
  last_read_.clear();
}

ks::Result<std::shared_ptr<const base::Bytes>> Drive::stored_for_read(const base::Uuid& id) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(pending_mu_);
    const auto now = std::chrono::steady_clock::now();
    std::erase_if(last_read_, [&](const LastRead& r) { return now - r.used >= kLastReadIdle; });
    for (auto it = last_read_.begin(); it != last_read_.end(); ++it) {
      if (it->id != id) continue;
      it->used = now;
      last_read_.splice(last_read_.begin(), last_read_, it);
      return last_read_.front().content;
    }
    generation = read_generation_;
  }
  auto doc = svc::read_document(core_, id, true);
  if (!doc) return std::unexpected(doc.error());
  auto content = std::make_shared<const base::Bytes>(std::move(*doc));
  std::lock_guard lock(pending_mu_);
  if (generation == read_generation_) remember_read_locked(id, content);
  return content;
}

void Drive::remember_read_locked(const base::Uuid& id, std::shared_ptr<const base::Bytes> content) {
  if (content->size() > read_cache_budget_) return;
  std::erase_if(last_read_, [&](const LastRead& r) { return r.id == id; });
  last_read_.push_front(LastRead{id, std::move(content), std::chrono::steady_clock::now()});
  std::uint64_t total = 0;
  std::size_t kept = 0;
  for (auto it = last_read_.begin(); it != last_read_.end();) {
    total += it->content->size();
    const bool keep = kept == 0 || (total <= read_cache_budget_ && kept < kLastReadEntries);
    if (keep) {
      ++kept;
      ++it;
    } else {
      it = last_read_.erase(it);
    }
  }
}

ks::Result<base::Bytes> Drive::content_of(const base::Uuid& id) {
  {
    std::lock_guard lock(pending_mu_);
    if (auto it = pending_.find(id); it != pending_.end()) return it->second.content.whole();
  }
  auto stored = stored_for_read(id);
  if (!stored) return std::unexpected(stored.error());
  return **stored;
}

NfsResult<void> Drive::flush_locked(const base::Uuid& id) {
  Pending* p = nullptr;
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return {};
    p = &it->second;
  }
  // Writers hold the cache lock, which is held here too: `p` does not change meanwhile.
  const auto size = p->content.size();
  DRIVE_LOG(Level::Info, kOpsTarget, "storing written document", display("id", id.to_string()),
            field("size", size));
  // Every copy the store makes (the whole content, the merge, compressed and sealed bodies) may
  // find no memory. The writes are the user's: they stay pending, and journaled, for the next
  // attempt (which finds what was already stored, if anything was), and nothing else of the
  // drive stops.
  try {
    return store_locked(id, *p);
  } catch (const std::bad_alloc&) {
    DRIVE_LOG(Level::Warn, kOpsTarget,
              "no memory to store a written document; its writes stay pending",
              display("id", id.to_string()), field("size", size));
    return std::unexpected(nfsstat3::NFS3ERR_NOSPC);
  }
}

void Drive::remove_failed_bodies(const base::Uuid& id,
                                 std::chrono::system_clock::time_point since) {
  const auto dir = std::filesystem::path(ks::core::documents_dir(core_.config.writeable_path));
  const auto prefix = id.to_string() + "-";
  const auto from = since - std::chrono::seconds(1);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with(prefix) || !name.ends_with(".pending")) continue;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const auto changed = std::chrono::system_clock::time_point(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
    // Only what this attempt wrote: an older one may be another process's write under way.
    if (changed < from) continue;
    if (::unlink(it->path().c_str()) == 0) {
      DRIVE_LOG(Level::Info, kOpsTarget, "removed the body of a store that failed",
                display("path", it->path().string()));
    }
  }
}

NfsResult<void> Drive::store_locked(const base::Uuid& id, Pending& pending) {
  Pending* p = &pending;
  base::Bytes whole = p->content.whole();
  const auto started = std::chrono::system_clock::now();
  auto stored = svc::write_from_base(core_, id, *p->base, whole, ks::core::actor::User{});
  if (!stored && stored.error().kind() == ks::KsErrKind::ReReadRequired) {
    // Changed meanwhile (a sync brought another device's edit) in a way that does not merge:
    // neither version may be lost, so the client's one becomes a copy, as a sync would make it.
    return keep_both_locked(id, p->content);
  }
  if (!stored) {
    const auto kind = stored.error().kind().tag();
    DRIVE_LOG(Level::Warn, kOpsTarget, "could not store written document",
              display("id", id.to_string()), field("error", stored.error().kind()));
    // A document that is gone cannot take the writes; they are the user's all the same. Any
    // other failure keeps them for the next attempt.
    if (kind == ks::KsErrKind::FileNonexistent || kind == ks::KsErrKind::FileNotDocument) {
      return keep_gone_locked(id, *p, std::move(whole));
    }
    remove_failed_bodies(id, started);
    return std::unexpected(status_of(stored.error()));
  }
  if (stored->merged) {
    // What is stored now is the merge, not what the client wrote: its size is the one to show,
    // and a new mtime tells the client's cache that the content moved.
    if (auto now_stored = svc::read_document(core_, id, true)) {
      if (auto it = cache_.find(id); it != cache_.end()) {
        it->second.fattr.size = now_stored->size();
        it->second.fattr.used = now_stored->size();
        it->second.fattr.mtime = it->second.fattr.ctime = cache_now();
      }
    }
  }
  stored_since_measure_ += p->growth.amount();
  {
    std::lock_guard lock(pending_mu_);
    released_ += p->content.resident() + p->base->size();
    pending_.erase(id);
    forget_read_locked();
    // A client that wrote a file often reads it next: what was just stored is what it reads,
    // without decrypting it again.
    if (!stored->merged) remember_read_locked(id, std::make_shared<const base::Bytes>(std::move(whole)));
  }
  journal_settled_locked(id);
  return {};
}

NfsResult<void> Drive::keep_both_locked(const base::Uuid& id, const PendingContent& content) {
  base::Bytes mine;
  try {
    mine = content.whole();
  } catch (const std::bad_alloc&) {
    return drive_out_of_memory<void>("keeping a written document");
  }
  svc::DuplicateContent as_written = svc::document_content();
  as_written.read = [&](const ks::core::Ks&, const base::Uuid&) -> ks::Result<base::Bytes> {
    return mine;
  };
  auto copy = svc::duplicate_file(core_, id, as_written);
  if (!copy) {
    DRIVE_LOG(Level::Warn, kOpsTarget, "could not keep a written document beside its new version",
              display("id", id.to_string()), field("error", copy.error().kind()));
    return std::unexpected(status_of(copy.error()));
  }
  DRIVE_LOG(Level::Warn, kOpsTarget,
            "the document changed elsewhere and the versions do not merge; what was written "
            "here is kept in " + copy->name,
            display("id", id.to_string()), display("copy", copy->id.to_string()));
  auto copy_attributes = attributes_of(*copy, mine.size());
  cache_.insert_or_assign(copy->id, FileEntry{*copy, copy_attributes});
  stored_since_measure_ += mine.size() + ks::status::kPerFileAllowance;
  {
    std::lock_guard lock(pending_mu_);
    pending_.erase(id);
    forget_read_locked();
  }
  journal_settled_locked(id);
  // The original now shows what is stored in it.
  if (auto now_stored = svc::read_document(core_, id, true)) {
    if (auto it = cache_.find(id); it != cache_.end()) {
      it->second.fattr.size = it->second.fattr.used = now_stored->size();
      it->second.fattr.mtime = it->second.fattr.ctime = cache_now();
    }
  }
  return {};
}

NfsResult<void> Drive::keep_gone_locked(const base::Uuid& id, const Pending& pending,
                                        base::Bytes whole) {
  auto copy = svc::keep_as_copy(core_, id, whole, pending.place);
  if (!copy) {
    // Kept pending (and journaled): the next flush tries again.
    DRIVE_LOG(Level::Error, kOpsTarget,
              "could not keep what was written into a document that is gone",
              display("id", id.to_string()), field("error", copy.error().kind()));
    return std::unexpected(status_of(copy.error()));
  }
  DRIVE_LOG(Level::Warn, kOpsTarget,
            "the document is gone; what was written here is kept in " + copy->name,
            display("id", id.to_string()), display("copy", copy->id.to_string()));
  const auto size = whole.size();
  cache_.insert_or_assign(copy->id, FileEntry{*copy, attributes_of(*copy, size)});
  stored_since_measure_ += size + ks::status::kPerFileAllowance;
  {
    std::lock_guard lock(pending_mu_);
    pending_.erase(id);
    forget_read_locked();
    remember_read_locked(copy->id, std::make_shared<const base::Bytes>(std::move(whole)));
  }
  journal_settled_locked(id);
  return {};
}

ks::service::KnownPlace Drive::place_locked(const base::Uuid& id) const {
  ks::service::KnownPlace place;
  auto it = cache_.find(id);
  if (it == cache_.end()) return place;
  place.name = it->second.file.name;
  std::unordered_set<base::Uuid> passed{id};
  for (auto cur = it->second.file.parent; passed.insert(cur).second;) {
    place.folders.push_back(cur);
    auto up = cache_.find(cur);
    if (up == cache_.end() || up->second.file.parent == cur) break;
    cur = up->second.file.parent;
  }
  return place;
}

void Drive::note_places_locked() {
  std::lock_guard lock(pending_mu_);
  for (auto& [id, p] : pending_) {
    // A document the cache no longer has keeps the place it had last.
    if (cache_.contains(id)) p.place = place_locked(id);
  }
}

void Drive::journal_locked(const base::Uuid& id, JournalOp::Kind kind, std::uint64_t at,
                           base::ByteView data) {
  pay_owed_locked();
  if (!journal_ok_) return;
  if (kind != JournalOp::Kind::Settled) {
    std::lock_guard plock(pending_mu_);
    if (auto it = pending_.find(id); it != pending_.end() && it->second.unjournaled) return;
  }
  const auto from = journal_->size();
  if (!journal_->append(id, kind, at, data)) {
    // From now on a commit stores the document itself; what was journaled stays valid.
    DRIVE_LOG(Level::Error, kDriveTarget,
              "cannot append to the journal of written files; commits store whole documents");
    journal_ok_ = false;
    return;
  }
  if (journal_tail_of_ != id) {
    journal_tail_of_ = id;
    journal_tail_from_ = from;
  }
}

void Drive::journal_settled_locked(const base::Uuid& id) {
  if (!journal_) return;
  pay_owed_locked();
  bool empty = false;
  {
    std::lock_guard lock(pending_mu_);
    empty = pending_.empty();
  }
  if (empty) {
    // Everything journaled is stored: the journal starts again, and with it a journal that had
    // failed gets another chance.
    journal_ok_ = journal_->clear();
    journal_tail_of_.reset();
    return;
  }
  journal_locked(id, JournalOp::Kind::Settled, 0);
}

void Drive::unjournal_unanswered_locked(const base::Uuid& id) {
  std::uint64_t from = 0;
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(id);
    if (it == pending_.end() || it->second.answered || it->second.unjournaled) return;
    from = it->second.journal_from;
  }
  if (!journal_) return;
  DRIVE_LOG(Level::Warn, kOpsTarget,
            "a commit failed: the journal no longer holds the writes it was to make durable; "
            "they are stored once that succeeds",
            display("id", id.to_string()));
  pay_owed_locked();
  bool alone = false;
  {
    std::lock_guard lock(pending_mu_);
    pending_.at(id).unjournaled = true;
    alone = pending_.size() == 1;
  }
  if (alone) {
    journal_ok_ = journal_->clear();
    journal_tail_of_.reset();
  } else if (journal_tail_of_ == id && from >= journal_tail_from_ && from <= journal_->size()) {
    // Its records are the end of the journal: cut off, they hold no space.
    journal_ok_ = journal_->cut(from) && journal_ok_;
    journal_tail_of_.reset();
  } else {
    // Marked, so that a restore does not make them; what they took stays until the journal is
    // emptied.
    journal_ok_ = journal_->append(id, JournalOp::Kind::Settled, 0, {}) && journal_ok_;
  }
}

void Drive::drop_pending_locked(const base::Uuid& id) {
  bool had = false;
  {
    std::lock_guard lock(pending_mu_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      released_ += it->second.content.resident() + it->second.base->size();
      pending_.erase(it);
      had = true;
    }
    forget_read_locked();
  }
  if (had) journal_settled_locked(id);
}

NfsResult<void> Drive::flush_all() {
  std::lock_guard lock(cache_mu_);
  return flush_all_locked();
}

NfsResult<void> Drive::flush_all_locked() {
  std::vector<base::Uuid> ids;
  {
    std::lock_guard plock(pending_mu_);
    for (const auto& [id, p] : pending_) ids.push_back(id);
  }
  NfsResult<void> first;
  for (const auto& id : ids) {
    auto r = flush_locked(id);
    if (!r && first) first = r;
  }
  return first;
}

NfsResult<void> Drive::commit(const base::Uuid& given) {
  InSpan span(Level::Info, kOpsTarget, "commit", {display("id", given.to_string())});
  std::lock_guard lock(cache_mu_);
  const auto id = named(given);
  if (!cache_.contains(id)) return std::unexpected(nfsstat3::NFS3ERR_STALE);
  {
    std::lock_guard plock(pending_mu_);
    if (!pending_.contains(id)) return {};
  }
  // Every change of the pending copy is in the journal once what is owed is paid: making it
  // durable is the commit.
  pay_owed_locked();
  bool journaled = false;
  {
    std::lock_guard plock(pending_mu_);
    if (auto it = pending_.find(id); it != pending_.end()) journaled = !it->second.unjournaled;
  }
  if (journaled && journal_ok_ && journal_->sync()) {
    std::lock_guard plock(pending_mu_);
    if (auto it = pending_.find(id); it != pending_.end()) it->second.answered = true;
    return {};
  }
  auto stored = flush_locked(id);
  if (!stored) unjournal_unanswered_locked(id);
  return stored;
}

void Drive::idle_flush_due() {
  auto is_due = [&](const Pending& p, std::chrono::steady_clock::time_point now) {
    return now - p.last_write >= options_.idle_flush && now >= p.retry_at;
  };
  std::vector<base::Uuid> due;
  {
    std::lock_guard plock(pending_mu_);
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [id, p] : pending_)
      if (is_due(p, now)) due.push_back(id);
  }
  // The cache lock is taken for one store at a time: the calls of clients (a copy that goes on
  // making files while the ones it made first are stored) are served between them, instead of
  // waiting for every store that came due at once.
  for (const auto& id : due) {
    std::lock_guard clock(cache_mu_);
    Pending* p = nullptr;
    {
      std::lock_guard plock(pending_mu_);
      auto it = pending_.find(id);
      if (it != pending_.end() && is_due(it->second, std::chrono::steady_clock::now())) {
        p = &it->second;
      }
    }
    if (p == nullptr || flush_locked(id)) continue;
    // Still pending: tried again after a wait that doubles with each failure, so that a store
    // that cannot succeed yet (no memory, no space) is not retried, and warned of, every tick.
    std::lock_guard plock(pending_mu_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      auto& q = it->second;
      q.failed_stores = std::min(q.failed_stores + 1, 16u);
      const auto wait = std::min<std::chrono::steady_clock::duration>(
          options_.idle_flush * (1u << std::min(q.failed_stores, 10u)), kLongestStoreRetry);
      q.retry_at = std::chrono::steady_clock::now() + wait;
    }
  }
}

void Drive::idle_flusher() {
  const auto tick = std::min<std::chrono::milliseconds>(options_.idle_flush,
                                                        std::chrono::milliseconds(250));
  std::unique_lock lock(idle_mu_);
  while (!stopping_) {
    idle_cv_.wait_for(lock, tick, [&] { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    try {
      idle_flush_due();
      release_idle();
    } catch (const std::bad_alloc&) {
      DRIVE_LOG(Level::Warn, kOpsTarget, "no memory to look for idle written documents");
    }
    lock.lock();
  }
}

// ---- handles, attributes and lookup ----------------------------------------------------------

base::Uuid Drive::root_dir() {
  InSpan span(Level::Info, kOpsTarget, "root_dir");
  return root_id_;
}

base::Uuid Drive::named(const base::Uuid& id) const {
  std::lock_guard lock(renamed_mu_);
  base::Uuid cur = id;
  // Each step was a rename over a live document, so the chain has no loop; the bound is for
  // the walk all the same.
  for (std::size_t steps = 0; steps <= renamed_over_.size(); ++steps) {
    auto it = renamed_over_.find(cur);
    if (it == renamed_over_.end()) break;
    cur = it->second;
  }
  return cur;
}

void Drive::catch_up() {
  bool behind = false;
  {
    // A write of this process under way (a sync, a store) replays the others' changes itself
    // as it begins: a call does not wait behind it only to look.
    auto db = core_.db->try_read();
    if (!db) return;
    const auto& log = (*db)->log();
    const auto at = log.position();
    const auto size = log.file_size();
    behind = at && size && *at < *size;
  }
  if (!behind) return;
  // A write transaction replays what the others appended (a read one sees only what this
  // process holds); it changes nothing and so writes nothing.
  if (auto tx = ks::core::rw_transaction(core_); tx) {
    if (auto done = tx->commit(); !done) ks::log_and_ignore(std::move(done));
  } else {
    ks::log_and_ignore(std::move(tx));
    return;
  }
  {
    std::lock_guard plock(pending_mu_);
    forget_read_locked();
  }
  (void)prepare_cache();
}

NfsResult<fattr3> Drive::getattr(const base::Uuid& given) {
  InSpan span(Level::Info, kOpsTarget, "getattr", {display("id", given.to_string())});
  catch_up();
  const auto id = named(given);
  fattr3 a;
  {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(id);
    if (it == cache_.end()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    a = it->second.fattr;
  }
  DRIVE_LOG(Level::Info, kOpsTarget, "fattr = " + base::debug_string(a));
  return a;
}

NfsResult<base::Uuid> Drive::lookup(const base::Uuid& dir, std::string_view name) {
  InSpan span(Level::Info, kOpsTarget, "lookup",
              {display("dirid", dir.to_string()), svc::name_field("filename", name)});
  catch_up();
  ks::tree::File folder;
  {
    std::lock_guard lock(cache_mu_);
    auto it = cache_.find(dir);
    if (it == cache_.end()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    folder = it->second.file;
  }
  if (drive_is_document(folder)) {
    DRIVE_LOG(Level::Info, kOpsTarget, "NOTDIR");
    return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
  }
  if (name == ".") {
    DRIVE_LOG(Level::Info, kOpsTarget, ". == " + dir.to_string());
    return dir;
  }
  if (name == "..") {
    DRIVE_LOG(Level::Info, kOpsTarget, ".. == " + folder.parent.to_string());
    return folder.parent;
  }
  std::optional<base::Uuid> child;
  {
    std::lock_guard lock(cache_mu_);
    child = cache_.child_named(dir, name);
  }
  if (child) {
    DRIVE_LOG(Level::Info, kOpsTarget, child->to_string());
    return *child;
  }
  DRIVE_LOG(Level::Info, kOpsTarget, "NOENT");
  return std::unexpected(nfsstat3::NFS3ERR_NOENT);
}

NfsResult<ks::tree::File> Drive::child_named_locked(const base::Uuid& dir, std::string_view name) {
  if (!cache_.contains(dir)) return std::unexpected(nfsstat3::NFS3ERR_STALE);
  if (auto id = cache_.child_named(dir, name)) return cache_.find(*id)->second.file;
  DRIVE_LOG(Level::Info, kOpsTarget, "NOENT");
  return std::unexpected(nfsstat3::NFS3ERR_NOENT);
}

NfsResult<ks::tree::File> Drive::child_named(const base::Uuid& dir, std::string_view name) {
  std::lock_guard lock(cache_mu_);
  return child_named_locked(dir, name);
}

NfsResult<ks::tree::File> Drive::core_child_named(const base::Uuid& dir, std::string_view name) {
  auto child = svc::get_child_named(core_, dir, name);
  if (!child) return drive_failed<ks::tree::File>(child.error());
  if (*child) return std::move(**child);
  return std::unexpected(nfsstat3::NFS3ERR_NOENT);
}

NfsResult<std::string> Drive::readlink(const base::Uuid& id) {
  InSpan span(Level::Info, kOpsTarget, "readlink", {display("id", id.to_string())});
  DRIVE_LOG(Level::Info, kOpsTarget, "readlink NOTSUPP");
  return std::unexpected(nfsstat3::NFS3ERR_NOTSUPP);
}

NfsResult<std::pair<base::Uuid, fattr3>> Drive::symlink(const base::Uuid& dir,
                                                        std::string_view name,
                                                        std::string_view target,
                                                        const sattr3&) {
  InSpan span(Level::Info, kOpsTarget, "symlink",
              {display("dirid", dir.to_string()), svc::name_field("linkname", name),
               svc::name_field("symlink", target)});
  DRIVE_LOG(Level::Info, kOpsTarget, "symlink NOTSUPP");
  return std::unexpected(nfsstat3::NFS3ERR_NOTSUPP);
}

// ---- listings --------------------------------------------------------------------------------

NfsResult<nfs::DirListing> Drive::readdir(const base::Uuid& dir, std::uint64_t cookie) {
  InSpan span(Level::Info, kOpsTarget, "readdir",
              {display("dirid", dir.to_string()), field("start_after", cookie)});
  catch_up();
  nfs::DirListing listing;
  std::vector<base::Uuid> ids;
  {
    std::lock_guard lock(cache_mu_);
    if (!cache_.contains(dir)) return std::unexpected(nfsstat3::NFS3ERR_STALE);
    ids = cache_.children(dir);
    std::sort(ids.begin(), ids.end(),
              [](const auto& a, const auto& b) { return a.bytes < b.bytes; });
    listing.entries.reserve(ids.size());
    for (const auto& id : ids) listing.entries.push_back(nfs::DirEntry{id, cache_.find(id)->second.file.name});
  }
  listing.skip = nfs::entries_through_cookie(ids, cookie);
  if (cookie != 0 && listing.skip == ids.size()) {
    DRIVE_LOG(Level::Warn, kOpsTarget, "cookie " + std::to_string(cookie) + " not found");
  }
  return listing;
}

NfsResult<std::vector<nfs::DirEntryPlus>> Drive::readdirplus(const base::Uuid& dir,
                                                             std::uint64_t cookie) {
  InSpan span(Level::Info, kOpsTarget, "readdirplus",
              {display("dirid", dir.to_string()), field("start_after", cookie)});
  auto listing = readdir(dir, cookie);
  if (!listing) return std::unexpected(listing.error());
  std::vector<nfs::DirEntryPlus> out;
  std::lock_guard lock(cache_mu_);
  for (std::size_t i = listing->skip; i < listing->entries.size(); ++i) {
    auto& e = listing->entries[i];
    nfs::DirEntryPlus p;
    p.fileid = p.cookie = nfs::file_key(e.id);
    p.name = std::move(e.name);
    p.id = e.id;
    if (auto it = cache_.find(e.id); it != cache_.end()) p.attributes = it->second.fattr;
    out.push_back(std::move(p));
  }
  return out;
}

// ---- reads, writes and attributes ------------------------------------------------------------

NfsResult<nfs::ReadResult> Drive::read(const base::Uuid& given, std::uint64_t offset,
                                       std::uint32_t count) {
  InSpan span(Level::Info, kOpsTarget, "read",
              {display("id", given.to_string()), field("offset", offset), field("count", count)});
  catch_up();
  const auto id = named(given);
  nfs::ReadResult r;
  auto slice = [&](base::ByteView content) {
    const std::uint64_t len = content.size();
    if (offset >= len) {
      DRIVE_LOG(Level::Info, kOpsTarget, "[] EOF");
      r.eof = true;
      return;
    }
    std::uint64_t end = len;
    if (count < len - offset) {
      end = offset + count;
      DRIVE_LOG(Level::Info, kOpsTarget, "|" + std::to_string(count) + "|");
    } else {
      r.eof = true;
      DRIVE_LOG(Level::Info, kOpsTarget, "|" + std::to_string(len - offset) + "| EOF");
    }
    r.shared =
        content.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(end - offset));
  };
  try {
    std::lock_guard lock(pending_mu_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      const auto& p = it->second.content;
      if (offset >= p.size()) {
        DRIVE_LOG(Level::Info, kOpsTarget, "[] EOF");
        r.eof = true;
        return r;
      }
      r.data = p.read(offset, count);
      r.eof = offset + r.data.size() >= p.size();
      DRIVE_LOG(Level::Info, kOpsTarget,
                "|" + std::to_string(r.data.size()) + "|" + (r.eof ? " EOF" : ""));
      return r;
    }
  } catch (const std::bad_alloc&) {
    return drive_out_of_memory<nfs::ReadResult>("a read");
  }
  auto stored = stored_for_read(id);
  if (!stored) return drive_failed<nfs::ReadResult>(stored.error());
  // The reply is sent from the content itself, which it keeps alive until then.
  slice(**stored);
  r.keep = std::move(*stored);
  return r;
}

NfsResult<fattr3> Drive::write(const base::Uuid& id, std::uint64_t offset, base::ByteView data) {
  InSpan span(Level::Info, kOpsTarget, "write",
              {field("offset", offset), display("id", id.to_string()),
               field("buffer", data.size())});
  catch_up();
  std::lock_guard lock(cache_mu_);
  return write_locked(named(id), offset, data, false);
}

NfsResult<fattr3> Drive::write_unstable(const base::Uuid& id, std::uint64_t offset,
                                        base::ByteView data) {
  InSpan span(
      Level::Info, kOpsTarget, "write",
      {field("offset", offset), display("id", id.to_string()), field("buffer", data.size())});
  catch_up();
  std::lock_guard lock(cache_mu_);
  return write_locked(named(id), offset, data, true);
}

void Drive::settle() {
  std::lock_guard lock(cache_mu_);
  pay_owed_locked();
}

void Drive::pay_owed_locked() {
  if (owed_.empty()) return;
  auto owed = std::move(owed_);
  owed_.clear();
  for (const auto& o : owed) journal_locked(o.id, JournalOp::Kind::Write, o.at, o.data);
}

NfsResult<fattr3> Drive::write_locked(const base::Uuid& id, std::uint64_t offset,
                                      base::ByteView data, bool journal_later) {
  auto it = cache_.find(id);
  if (it == cache_.end()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
  if (drive_is_folder(it->second.file)) return std::unexpected(nfsstat3::NFS3ERR_ISDIR);
  if (drive_past_service(offset > largest_document() ? offset : offset + data.size())) {
    return std::unexpected(nfsstat3::NFS3ERR_FBIG);
  }
  if (offset > max_size_ || data.size() > max_size_ - offset) {
    DRIVE_LOG(Level::Warn, kOpsTarget,
              "a write past the largest document this drive can store (" +
                  std::to_string(max_size_) + " bytes)");
    return std::unexpected(nfsstat3::NFS3ERR_NOSPC);
  }
  if (auto started = start_pending_locked(id); !started)
    return std::unexpected(started.error());
  bool expanded = false;
  std::uint64_t size = 0;
  {
    // Only writers change the pending copies, and they hold the cache lock: it may be looked
    // at before readers are kept out.
    auto& p = pending_.at(id);
    const auto before = p.content.size();
    const auto memory = p.memory.amount();
    const auto growth = p.growth.amount();
    if (auto room = make_room_locked(p, std::max(before, offset + data.size())); !room) {
      return std::unexpected(room.error());
    }
    auto undo_room = [&] {
      (void)p.memory.set(memory);
      (void)p.growth.set(growth);
    };
    std::lock_guard plock(pending_mu_);
    try {
      p.content.write(offset, data);
    } catch (const std::bad_alloc&) {
      undo_room();
      return drive_out_of_memory<fattr3>("a write");
    } catch (const std::length_error&) {
      undo_room();
      return drive_out_of_memory<fattr3>("a write");
    }
    expanded = p.content.size() > before;
    p.last_write = std::chrono::steady_clock::now();
    size = p.content.size();
    forget_read_locked();
  }
  if (journal_later && journal_ok_) {
    owed_.push_back(Owed{id, offset, data});
  } else {
    journal_locked(id, JournalOp::Kind::Write, offset, data);
  }
  it->second.fattr.size = size;
  it->second.fattr.used = size;
  // New content is a new mtime: clients (make, rsync, backups) read a change from it, and an
  // NFS client keeps serving the pages it cached until mtime or ctime moves.
  if (!data.empty()) it->second.fattr.mtime = it->second.fattr.ctime = cache_now();
  DRIVE_LOG(Level::Info, kOpsTarget,
            std::string("expanded=") + (expanded ? "true" : "false") +
                ", fattr.size = " + std::to_string(size));
  const auto answer = it->second.fattr;
  if (journal_ && journal_->size() > kJournalCompactAt) (void)flush_all_locked();
  return answer;
}

NfsResult<void> Drive::start_pending_locked(const base::Uuid& id) {
  {
    std::lock_guard plock(pending_mu_);
    if (pending_.contains(id)) return {};
  }
  auto doc = svc::read_document(core_, id, true);
  if (!doc) return drive_failed<void>(doc.error());
  try {
    Pending p;
    p.memory = SharedTotal::Share(store_budget());
    p.growth = SharedTotal::Share(pending_growth_);
    p.base = std::make_shared<const base::Bytes>(std::move(*doc));
    // Its share for the size it has; a write that grows it asks for more.
    if (auto room = make_room_locked(p, p.base->size()); !room) {
      return std::unexpected(room.error());
    }
    p.content = PendingContent(*p.base);
    p.place = place_locked(id);
    p.journal_from = journal_ ? journal_->size() : 0;
    // A restore after a crash checks that the stored content is still the one these changes
    // start from, so that it never writes them over a version stored meanwhile.
    if (journal_ok_) {
      const auto digest = ks::model::sha256(*p.base);
      journal_locked(id, JournalOp::Kind::Base, 0, base::ByteView(digest.data(), digest.size()));
    }
    std::lock_guard plock(pending_mu_);
    pending_.emplace(id, std::move(p));
  } catch (const std::bad_alloc&) {
    return drive_out_of_memory<void>("a written document");
  }
  return {};
}

NfsResult<fattr3> Drive::setattr(const base::Uuid& id, const sattr3& attributes) {
  InSpan span(Level::Info, kOpsTarget, "setattr",
              {field("setattr", attributes), display("id", id.to_string())});
  catch_up();
  std::lock_guard lock(cache_mu_);
  return setattr_locked(named(id), attributes);
}

NfsResult<fattr3> Drive::setattr_locked(const base::Uuid& id, const sattr3& attributes) {
  const auto now = cache_now();
  auto it = cache_.find(id);
  if (it == cache_.end()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
  auto& fattr = it->second.fattr;
  if (attributes.size && *attributes.size != fattr.size) {
    if (drive_is_folder(it->second.file)) return std::unexpected(nfsstat3::NFS3ERR_ISDIR);
    if (drive_past_service(*attributes.size)) return std::unexpected(nfsstat3::NFS3ERR_FBIG);
    if (*attributes.size > max_size_) {
      DRIVE_LOG(Level::Warn, kOpsTarget,
                "a size past the largest document this drive can store (" +
                    std::to_string(max_size_) + " bytes)");
      return std::unexpected(nfsstat3::NFS3ERR_NOSPC);
    }
    // A new size is a change of content: it joins the pending copy like a WRITE. A longer one
    // is a tail of zeros that is not held as bytes.
    if (auto started = start_pending_locked(id); !started)
      return std::unexpected(started.error());
    {
      auto& p = pending_.at(id);  // see write_locked
      if (auto room = make_room_locked(p, *attributes.size); !room) {
        return std::unexpected(room.error());
      }
      std::lock_guard plock(pending_mu_);
      p.content.resize(*attributes.size);
      p.last_write = std::chrono::steady_clock::now();
      forget_read_locked();
    }
    journal_locked(id, JournalOp::Kind::Resize, *attributes.size);
    fattr.size = fattr.used = *attributes.size;
    fattr.mtime = fattr.ctime = now;
  }
  using nfs::time_how;
  if (attributes.atime.how == time_how::SET_TO_SERVER_TIME) fattr.atime = now;
  if (attributes.atime.how == time_how::SET_TO_CLIENT_TIME) fattr.atime = attributes.atime.time;
  if (attributes.mtime.how == time_how::SET_TO_SERVER_TIME) fattr.mtime = fattr.ctime = now;
  if (attributes.mtime.how == time_how::SET_TO_CLIENT_TIME) {
    fattr.mtime = fattr.ctime = attributes.mtime.time;
  }
  if (attributes.uid) {
    fattr.uid = *attributes.uid;
    fattr.ctime = now;
  }
  if (attributes.gid) {
    fattr.gid = *attributes.gid;
    fattr.ctime = now;
  }
  if (attributes.mode) {
    fattr.mode = *attributes.mode;
    fattr.ctime = now;
  }
  DRIVE_LOG(Level::Info, kOpsTarget, "fattr = " + base::debug_string(fattr));
  return fattr;
}

// ---- creating and removing -------------------------------------------------------------------

NfsResult<std::pair<base::Uuid, fattr3>> Drive::make(const base::Uuid& dir,
                                                     std::string_view name,
                                                     const ks::model::FileType& type) {
  auto made = svc::create_file(core_, name, dir, type);
  if (!made) return drive_failed<std::pair<base::Uuid, fattr3>>(made.error());
  const auto a = attributes_of(*made, 0);
  const auto id = made->id;
  std::lock_guard lock(cache_mu_);
  cache_.insert_or_assign(id, FileEntry{std::move(*made), a});
  stored_since_measure_ += ks::status::kPerFileAllowance;
  return std::pair(id, a);
}

NfsResult<std::pair<base::Uuid, fattr3>> Drive::create(const base::Uuid& dir,
                                                       std::string_view name,
                                                       const sattr3& attributes,
                                                       IfTaken if_taken) {
  InSpan span(Level::Info, kOpsTarget, "create",
              {field("attr", attributes), display("dirid", dir.to_string()),
               svc::name_field("filename", name)});
  catch_up();
  auto with_attributes = [&](const base::Uuid& id) -> NfsResult<std::pair<base::Uuid, fattr3>> {
    InSpan inner(Level::Info, kOpsTarget, "setattr",
                 {field("setattr", attributes), display("id", id.to_string())});
    NfsResult<fattr3> after;
    {
      std::lock_guard lock(cache_mu_);
      after = setattr_locked(id, attributes);
    }
    if (!after) return std::unexpected(after.error());
    DRIVE_LOG(Level::Info, kOpsTarget,
              "(" + id.to_string() + ", size=" + std::to_string(after->size) + ")");
    return std::pair(id, *after);
  };
  // A document made by another client between the look and the make is opened all the same.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (if_taken == IfTaken::OpenDocument) {
      // The second look asks the core itself: a file a sync brought in may not have reached
      // the cache yet.
      auto there = attempt == 0 ? child_named(dir, name) : core_child_named(dir, name);
      if (there) {
        if (!drive_is_document(*there)) {
          DRIVE_LOG(Level::Info, kOpsTarget, "exists already, and not as a document");
          return std::unexpected(nfsstat3::NFS3ERR_EXIST);
        }
        DRIVE_LOG(Level::Info, kOpsTarget, "exists already: opened");
        if (!entry(there->id)) refresh_entry(there->id);
        return with_attributes(there->id);
      }
      if (there.error() != nfsstat3::NFS3ERR_NOENT) return std::unexpected(there.error());
    }
    auto made = make(dir, name, ks::model::FileType{ft::Document{}});
    if (made) return with_attributes(made->first);
    if (if_taken == IfTaken::Fail || made.error() != nfsstat3::NFS3ERR_EXIST) return made;
  }
  return std::unexpected(nfsstat3::NFS3ERR_EXIST);
}

NfsResult<base::Uuid> Drive::create_exclusive(const base::Uuid& dir, std::string_view name) {
  InSpan span(Level::Info, kOpsTarget, "create_exclusive",
              {display("dirid", dir.to_string()), svc::name_field("filename", name)});
  catch_up();
  if (auto there = child_named(dir, name); there || there.error() != nfsstat3::NFS3ERR_NOENT) {
    if (!there) return std::unexpected(there.error());
    DRIVE_LOG(Level::Warn, kOpsTarget, "exists already");
    return std::unexpected(nfsstat3::NFS3ERR_EXIST);
  }
  auto made = make(dir, name, ks::model::FileType{ft::Document{}});
  if (!made) return std::unexpected(made.error());
  DRIVE_LOG(Level::Info, kOpsTarget, "(" + made->first.to_string() + ", size=0)");
  return made->first;
}

NfsResult<std::pair<base::Uuid, fattr3>> Drive::mkdir(const base::Uuid& dir,
                                                      std::string_view name) {
  InSpan span(Level::Info, kOpsTarget, "mkdir",
              {display("dirid", dir.to_string()), svc::name_field("dirname", name)});
  catch_up();
  auto made = make(dir, name, ks::model::FileType{ft::Folder{}});
  if (made) {
    DRIVE_LOG(Level::Info, kOpsTarget,
           "(" + made->first.to_string() + ", fattr=" + base::debug_string(made->second) + ")");
  }
  return made;
}

NfsResult<void> Drive::remove(const base::Uuid& dir, std::string_view name) {
  InSpan span(Level::Info, kOpsTarget, "remove",
              {display("dirid", dir.to_string()), svc::name_field("filename", name)});
  return remove_child(dir, name, false);
}

NfsResult<void> Drive::rmdir(const base::Uuid& dir, std::string_view name) {
  InSpan span(Level::Info, kOpsTarget, "remove",
              {display("dirid", dir.to_string()), svc::name_field("filename", name)});
  return remove_child(dir, name, true);
}

NfsResult<void> Drive::remove_child(const base::Uuid& dir, std::string_view name,
                                    bool only_folder) {
  catch_up();
  std::lock_guard lock(cache_mu_);
  auto child = child_named_locked(dir, name);
  if (!child) return std::unexpected(child.error());
  if (only_folder) {
    // RMDIR removes an empty folder and nothing else.
    if (!drive_is_folder(*child)) return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
    if (cache_.has_children(child->id)) {
      DRIVE_LOG(Level::Info, kOpsTarget, "NOTEMPTY");
      return std::unexpected(nfsstat3::NFS3ERR_NOTEMPTY);
    }
  }
  DRIVE_LOG(Level::Info, kOpsTarget, "deleted");
  auto done = svc::delete_file(core_, child->id);
  if (!done) return drive_failed<void>(done.error());
  drop_pending_locked(child->id);
  cache_.erase(child->id);
  return {};
}

// ---- rename and move -------------------------------------------------------------------------

NfsResult<void> Drive::rename(const base::Uuid& from_dir, std::string_view from_name,
                              const base::Uuid& to_dir, std::string_view to_name) {
  InSpan span(Level::Info, kOpsTarget, "rename",
              {display("from_dirid", from_dir.to_string()),
               svc::name_field("from_filename", from_name),
               display("to_dirid", to_dir.to_string()),
               svc::name_field("to_filename", to_name)});
  catch_up();
  std::lock_guard lock(cache_mu_);
  if (!cache_.contains(from_dir) || !cache_.contains(to_dir))
    return std::unexpected(nfsstat3::NFS3ERR_STALE);
  std::optional<ks::tree::File> source, target;
  if (auto id = cache_.child_named(from_dir, from_name)) source = cache_.find(*id)->second.file;
  if (auto id = cache_.child_named(to_dir, to_name)) target = cache_.find(*id)->second.file;
  if (!source) {
    DRIVE_LOG(Level::Info, kOpsTarget, "NOENT");
    return std::unexpected(nfsstat3::NFS3ERR_NOENT);
  }
  // A file renamed onto its own name stays as it is.
  if (target && target->id == source->id) {
    DRIVE_LOG(Level::Info, kOpsTarget, "ok");
    return {};
  }
  if (target) {
    const bool source_folder = drive_is_folder(*source);
    const bool target_folder = drive_is_folder(*target);
    if (source_folder || target_folder) {
      // Only an empty folder may be replaced, and only by a folder.
      if (!source_folder) return std::unexpected(nfsstat3::NFS3ERR_ISDIR);
      if (!target_folder) return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
      if (cache_.has_children(target->id)) return std::unexpected(nfsstat3::NFS3ERR_NOTEMPTY);
      DRIVE_LOG(Level::Info, kOpsTarget, "replacing empty folder " + target->id.to_string());
      auto gone = svc::delete_file(core_, target->id);
      if (!gone) return drive_failed<void>(gone.error());
      cache_.erase(target->id);
      target.reset();
    }
  }
  if (target) {
    // Onto another document: the target keeps its identity and takes the source's content.
    DRIVE_LOG(Level::Info, kOpsTarget,
           "overwrite " + source->id.to_string() + " -> " + target->id.to_string());
    ks::Result<base::Bytes> content;
    try {
      content = content_of(source->id);
    } catch (const std::bad_alloc&) {
      return drive_out_of_memory<void>("a document renamed onto another");
    }
    if (!content) return drive_failed<void>(content.error());
    DRIVE_LOG(Level::Info, kOpsTarget, "|" + std::to_string(content->size()) + "|");
    auto written = svc::write_document(core_, target->id, *content);
    if (!written) return drive_failed<void>(written.error());
    drop_pending_locked(target->id);
    auto gone = svc::delete_file(core_, source->id);
    if (!gone) return drive_failed<void>(gone.error());
    drop_pending_locked(source->id);
    {
      // The source's handles name the target from now on.
      std::lock_guard alias(renamed_mu_);
      renamed_over_.insert_or_assign(source->id, target->id);
    }
    if (auto it = cache_.find(target->id); it != cache_.end()) {
      it->second.fattr.size = it->second.fattr.used = content->size();
      it->second.fattr.mtime = it->second.fattr.ctime = cache_now();
    }
    cache_.erase(source->id);
    return {};
  }
  if (from_dir != to_dir && from_name != to_name) {
    // One change: moved first under its old name, the file would need that name free in the
    // new folder, which RENAME does not ask for.
    DRIVE_LOG(Level::Info, kOpsTarget,
              "move " + source->id.to_string() + " -> " + to_dir.to_string() + "\t");
    DRIVE_LOG(Level::Info, kOpsTarget,
              "rename " + source->id.to_string() + " -> " + svc::shown_name(to_name) + "\t");
    auto moved = svc::move_and_rename_file(core_, source->id, to_dir, to_name);
    if (!moved) return drive_failed<void>(moved.error());
  } else if (from_dir != to_dir) {
    DRIVE_LOG(Level::Info, kOpsTarget,
              "move " + source->id.to_string() + " -> " + to_dir.to_string() + "\t");
    auto moved = svc::move_file(core_, source->id, to_dir);
    if (!moved) return drive_failed<void>(moved.error());
  } else if (from_name != to_name) {
    DRIVE_LOG(Level::Info, kOpsTarget,
              "rename " + source->id.to_string() + " -> " + svc::shown_name(to_name) + "\t");
    auto renamed = svc::rename_file(core_, source->id, to_name);
    if (!renamed) return drive_failed<void>(renamed.error());
  }
  auto now = svc::get_file_by_id(core_, source->id);
  if (!now) return drive_failed<void>(now.error());
  if (auto it = cache_.find(source->id); it != cache_.end()) {
    auto a = it->second.fattr;
    cache_.insert_or_assign(source->id, FileEntry{std::move(*now), a});
  } else {
    const auto a = attributes_of(*now, 0);
    cache_.insert_or_assign(source->id, FileEntry{std::move(*now), a});
  }
  if (from_dir != to_dir && drive_is_document(*source) && core_.config.list_attachments) {
    // The document's attachments folder, which the drive shows, went with it.
    if (auto files = svc::list_metadatas(core_)) rebuild_locked(*files);
  }
  note_places_locked();
  DRIVE_LOG(Level::Info, kOpsTarget, "ok");
  return {};
}

}  // namespace drive
