#include "drive/drive.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "drive/logger.h"
#include "ks/diag/logging.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"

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

// How long the last read content may be reused: a bound on what another process's changes, which
// this process hears of only when it next writes, can hide.
constexpr auto kLastReadLife = std::chrono::seconds(2);

}  // namespace

fattr3 attributes_of(const ks::tree::File& file, std::uint64_t size) {
  fattr3 a;
  const bool folder = drive_is_folder(file);
  a.type = folder ? nfs::ftype3::NF3DIR : nfs::ftype3::NF3REG;
  a.mode = folder ? 0755 : 0644;
  a.nlink = 1;
  a.uid = 501;
  a.gid = 20;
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

Drive::Drive(ks::core::Ks core, const base::Uuid& root_id, DriveOptions options)
    : core_(std::move(core)), root_id_(root_id), options_(options) {
  if (options_.idle_flush.count() > 0) idle_thread_ = std::thread([this] { idle_flusher(); });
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

// ---- reading and the pending copies ----------------------------------------------------------

void Drive::forget_read_locked() {
  ++read_generation_;
  last_read_.reset();
}

ks::Result<std::shared_ptr<const base::Bytes>> Drive::stored_for_read(const base::Uuid& id) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(pending_mu_);
    if (last_read_ && last_read_->id == id &&
        std::chrono::steady_clock::now() - last_read_->at < kLastReadLife) {
      return last_read_->content;
    }
    generation = read_generation_;
  }
  auto doc = svc::read_document(core_, id, true);
  if (!doc) return std::unexpected(doc.error());
  auto content = std::make_shared<const base::Bytes>(std::move(*doc));
  std::lock_guard lock(pending_mu_);
  if (generation == read_generation_) {
    last_read_ = LastRead{id, content, std::chrono::steady_clock::now()};
  }
  return content;
}

ks::Result<base::Bytes> Drive::content_of(const base::Uuid& id) {
  {
    std::lock_guard lock(pending_mu_);
    if (auto it = pending_.find(id); it != pending_.end()) return it->second.content;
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
  DRIVE_LOG(Level::Info, kOpsTarget, "storing written document", display("id", id.to_string()),
         field("size", p->content.size()));
  auto stored = svc::write_from_base(core_, id, *p->base, p->content, ks::core::actor::User{});
  if (!stored && stored.error().kind() == ks::KsErrKind::ReReadRequired) {
    // Changed meanwhile in a way that does not merge: the client's content is what it wrote last.
    auto plain = svc::write_document(core_, id, p->content);
    if (plain) stored = ks::service::WriteFromBaseOutcome{};
    else stored = std::unexpected(plain.error());
  }
  if (!stored) {
    const auto kind = stored.error().kind().tag();
    const bool gone =
        kind == ks::KsErrKind::FileNonexistent || kind == ks::KsErrKind::FileNotDocument;
    DRIVE_LOG(Level::Warn, kOpsTarget, "could not store written document",
           display("id", id.to_string()), field("error", stored.error().kind()));
    // A document that is gone takes its writes with it; any other failure keeps them for the
    // next attempt.
    if (gone) drop_pending_locked(id);
    return std::unexpected(status_of(stored.error()));
  }
  std::lock_guard lock(pending_mu_);
  pending_.erase(id);
  forget_read_locked();
  return {};
}

void Drive::drop_pending_locked(const base::Uuid& id) {
  std::lock_guard lock(pending_mu_);
  pending_.erase(id);
  forget_read_locked();
}

NfsResult<void> Drive::flush_all() {
  std::lock_guard lock(cache_mu_);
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

NfsResult<void> Drive::commit(const base::Uuid& id) {
  InSpan span(Level::Info, kOpsTarget, "commit", {display("id", id.to_string())});
  std::lock_guard lock(cache_mu_);
  if (!cache_.contains(id)) return std::unexpected(nfsstat3::NFS3ERR_STALE);
  return flush_locked(id);
}

void Drive::idle_flusher() {
  const auto tick = std::min<std::chrono::milliseconds>(options_.idle_flush,
                                                        std::chrono::milliseconds(250));
  std::unique_lock lock(idle_mu_);
  while (!stopping_) {
    idle_cv_.wait_for(lock, tick, [&] { return stopping_; });
    if (stopping_) break;
    lock.unlock();
    std::vector<base::Uuid> due;
    {
      std::lock_guard plock(pending_mu_);
      const auto now = std::chrono::steady_clock::now();
      for (const auto& [id, p] : pending_)
        if (now - p.last_write >= options_.idle_flush) due.push_back(id);
    }
    if (!due.empty()) {
      std::lock_guard clock(cache_mu_);
      for (const auto& id : due) {
        bool still_due = false;
        {
          std::lock_guard plock(pending_mu_);
          auto it = pending_.find(id);
          still_due = it != pending_.end() &&
                      std::chrono::steady_clock::now() - it->second.last_write >=
                          options_.idle_flush;
        }
        if (still_due) (void)flush_locked(id);
      }
    }
    lock.lock();
  }
}

// ---- handles, attributes and lookup ----------------------------------------------------------

base::Uuid Drive::root_dir() {
  InSpan span(Level::Info, kOpsTarget, "root_dir");
  return root_id_;
}

NfsResult<fattr3> Drive::getattr(const base::Uuid& id) {
  InSpan span(Level::Info, kOpsTarget, "getattr", {display("id", id.to_string())});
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
              {display("dirid", dir.to_string()), display("filename", std::string(name))});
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
  auto children = svc::get_children(core_, dir);
  if (!children) return drive_failed<base::Uuid>(children.error());
  for (const auto& c : *children) {
    if (c.name == name) {
      DRIVE_LOG(Level::Info, kOpsTarget, c.id.to_string());
      return c.id;
    }
  }
  DRIVE_LOG(Level::Info, kOpsTarget, "NOENT");
  return std::unexpected(nfsstat3::NFS3ERR_NOENT);
}

NfsResult<ks::tree::File> Drive::child_named(const base::Uuid& dir, std::string_view name) {
  auto children = svc::get_children(core_, dir);
  if (!children) return drive_failed<ks::tree::File>(children.error());
  for (auto& c : *children)
    if (c.name == name) return std::move(c);
  DRIVE_LOG(Level::Info, kOpsTarget, "NOENT");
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
              {display("dirid", dir.to_string()), display("linkname", std::string(name)),
               display("symlink", std::string(target))});
  DRIVE_LOG(Level::Info, kOpsTarget, "symlink NOTSUPP");
  return std::unexpected(nfsstat3::NFS3ERR_NOTSUPP);
}

// ---- listings --------------------------------------------------------------------------------

NfsResult<nfs::DirListing> Drive::readdir(const base::Uuid& dir, std::uint64_t cookie) {
  InSpan span(Level::Info, kOpsTarget, "readdir",
              {display("dirid", dir.to_string()), field("start_after", cookie)});
  auto children = svc::get_children(core_, dir);
  if (!children) return drive_failed<nfs::DirListing>(children.error());
  std::sort(children->begin(), children->end(),
            [](const auto& a, const auto& b) { return a.id.bytes < b.id.bytes; });
  nfs::DirListing listing;
  std::vector<base::Uuid> ids;
  for (auto& c : *children) {
    ids.push_back(c.id);
    listing.entries.push_back(nfs::DirEntry{c.id, std::move(c.name)});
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

NfsResult<nfs::ReadResult> Drive::read(const base::Uuid& id, std::uint64_t offset,
                                       std::uint32_t count) {
  InSpan span(Level::Info, kOpsTarget, "read",
              {display("id", id.to_string()), field("offset", offset), field("count", count)});
  nfs::ReadResult r;
  auto slice = [&](const base::Bytes& content) {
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
    r.data.assign(content.begin() + static_cast<std::ptrdiff_t>(offset),
                  content.begin() + static_cast<std::ptrdiff_t>(end));
  };
  {
    std::lock_guard lock(pending_mu_);
    if (auto it = pending_.find(id); it != pending_.end()) {
      slice(it->second.content);
      return r;
    }
  }
  auto stored = stored_for_read(id);
  if (!stored) return drive_failed<nfs::ReadResult>(stored.error());
  slice(**stored);
  return r;
}

NfsResult<fattr3> Drive::write(const base::Uuid& id, std::uint64_t offset, base::ByteView data) {
  InSpan span(Level::Info, kOpsTarget, "write",
              {field("offset", offset), display("id", id.to_string()),
               field("buffer", data.size())});
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(id);
  if (it == cache_.end()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
  if (drive_is_folder(it->second.file)) return std::unexpected(nfsstat3::NFS3ERR_ISDIR);
  if (auto started = start_pending_locked(id); !started)
    return std::unexpected(started.error());
  bool expanded = false;
  std::uint64_t size = 0;
  {
    std::lock_guard plock(pending_mu_);
    auto& p = pending_.at(id);
    const std::uint64_t end = offset + data.size();  // bounded by the server
    if (end > p.content.size()) {
      p.content.resize(end, 0);
      expanded = true;
    }
    if (!data.empty()) std::memcpy(p.content.data() + offset, data.data(), data.size());
    p.last_write = std::chrono::steady_clock::now();
    size = p.content.size();
    forget_read_locked();
  }
  it->second.fattr.size = size;
  DRIVE_LOG(Level::Info, kOpsTarget,
         std::string("expanded=") + (expanded ? "true" : "false") +
             ", fattr.size = " + std::to_string(size));
  return it->second.fattr;
}

NfsResult<void> Drive::start_pending_locked(const base::Uuid& id) {
  {
    std::lock_guard plock(pending_mu_);
    if (pending_.contains(id)) return {};
  }
  auto doc = svc::read_document(core_, id, true);
  if (!doc) return drive_failed<void>(doc.error());
  Pending p;
  p.base = std::make_shared<const base::Bytes>(*doc);
  p.content = std::move(*doc);
  std::lock_guard plock(pending_mu_);
  pending_.emplace(id, std::move(p));
  return {};
}

NfsResult<fattr3> Drive::setattr(const base::Uuid& id, const sattr3& attributes) {
  InSpan span(Level::Info, kOpsTarget, "setattr",
              {field("setattr", attributes), display("id", id.to_string())});
  std::lock_guard lock(cache_mu_);
  return setattr_locked(id, attributes);
}

NfsResult<fattr3> Drive::setattr_locked(const base::Uuid& id, const sattr3& attributes) {
  const auto now = cache_now();
  auto it = cache_.find(id);
  if (it == cache_.end()) return std::unexpected(nfsstat3::NFS3ERR_STALE);
  auto& fattr = it->second.fattr;
  if (attributes.size && *attributes.size != fattr.size) {
    if (drive_is_folder(it->second.file)) return std::unexpected(nfsstat3::NFS3ERR_ISDIR);
    // A new size is a change of content: it joins the pending copy like a WRITE.
    if (auto started = start_pending_locked(id); !started)
      return std::unexpected(started.error());
    {
      std::lock_guard plock(pending_mu_);
      auto& p = pending_.at(id);
      p.content.resize(*attributes.size, 0);
      p.last_write = std::chrono::steady_clock::now();
      forget_read_locked();
    }
    fattr.size = *attributes.size;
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
  return std::pair(id, a);
}

NfsResult<std::pair<base::Uuid, fattr3>> Drive::create(const base::Uuid& dir,
                                                       std::string_view name,
                                                       const sattr3& attributes) {
  InSpan span(Level::Info, kOpsTarget, "create",
              {field("attr", attributes), display("dirid", dir.to_string()),
               display("filename", std::string(name))});
  auto made = make(dir, name, ks::model::FileType{ft::Document{}});
  if (!made) return made;
  NfsResult<fattr3> after;
  {
    InSpan inner(Level::Info, kOpsTarget, "setattr",
                 {field("setattr", attributes), display("id", made->first.to_string())});
    std::lock_guard lock(cache_mu_);
    after = setattr_locked(made->first, attributes);
  }
  if (!after) return std::unexpected(after.error());
  DRIVE_LOG(Level::Info, kOpsTarget,
         "(" + made->first.to_string() + ", size=" + std::to_string(after->size) + ")");
  return std::pair(made->first, *after);
}

NfsResult<base::Uuid> Drive::create_exclusive(const base::Uuid& dir, std::string_view name) {
  InSpan span(Level::Info, kOpsTarget, "create_exclusive",
              {display("dirid", dir.to_string()), display("filename", std::string(name))});
  auto children = svc::get_children(core_, dir);
  if (!children) return drive_failed<base::Uuid>(children.error());
  for (const auto& c : *children) {
    if (c.name == name) {
      DRIVE_LOG(Level::Warn, kOpsTarget, "exists already");
      return std::unexpected(nfsstat3::NFS3ERR_EXIST);
    }
  }
  auto made = make(dir, name, ks::model::FileType{ft::Document{}});
  if (!made) return std::unexpected(made.error());
  DRIVE_LOG(Level::Info, kOpsTarget, "(" + made->first.to_string() + ", size=0)");
  return made->first;
}

NfsResult<std::pair<base::Uuid, fattr3>> Drive::mkdir(const base::Uuid& dir,
                                                      std::string_view name) {
  InSpan span(Level::Info, kOpsTarget, "mkdir",
              {display("dirid", dir.to_string()), display("dirname", std::string(name))});
  auto made = make(dir, name, ks::model::FileType{ft::Folder{}});
  if (made) {
    DRIVE_LOG(Level::Info, kOpsTarget,
           "(" + made->first.to_string() + ", fattr=" + base::debug_string(made->second) + ")");
  }
  return made;
}

NfsResult<void> Drive::remove(const base::Uuid& dir, std::string_view name) {
  InSpan span(Level::Info, kOpsTarget, "remove",
              {display("dirid", dir.to_string()), display("filename", std::string(name))});
  return remove_child(dir, name, false);
}

NfsResult<void> Drive::rmdir(const base::Uuid& dir, std::string_view name) {
  InSpan span(Level::Info, kOpsTarget, "remove",
              {display("dirid", dir.to_string()), display("filename", std::string(name))});
  return remove_child(dir, name, true);
}

NfsResult<void> Drive::remove_child(const base::Uuid& dir, std::string_view name,
                                    bool only_folder) {
  std::lock_guard lock(cache_mu_);
  auto child = child_named(dir, name);
  if (!child) return std::unexpected(child.error());
  if (only_folder) {
    // RMDIR removes an empty folder and nothing else.
    if (!drive_is_folder(*child)) return std::unexpected(nfsstat3::NFS3ERR_NOTDIR);
    auto inside = svc::get_children(core_, child->id);
    if (!inside) return drive_failed<void>(inside.error());
    if (!inside->empty()) {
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
               display("from_filename", std::string(from_name)),
               display("to_dirid", to_dir.to_string()),
               display("to_filename", std::string(to_name))});
  std::lock_guard lock(cache_mu_);
  auto from_children = svc::get_children(core_, from_dir);
  if (!from_children) return drive_failed<void>(from_children.error());
  std::optional<ks::tree::File> source, target;
  for (const auto& c : *from_children) {
    if (!source && c.name == from_name) source = c;
    if (from_dir == to_dir && !target && c.name == to_name) target = c;
  }
  if (from_dir != to_dir) {
    auto to_children = svc::get_children(core_, to_dir);
    if (!to_children) return drive_failed<void>(to_children.error());
    for (const auto& c : *to_children)
      if (!target && c.name == to_name) target = c;
  }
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
      auto inside = svc::get_children(core_, target->id);
      if (!inside) return drive_failed<void>(inside.error());
      if (!inside->empty()) return std::unexpected(nfsstat3::NFS3ERR_NOTEMPTY);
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
    auto content = content_of(source->id);
    if (!content) return drive_failed<void>(content.error());
    DRIVE_LOG(Level::Info, kOpsTarget, "|" + std::to_string(content->size()) + "|");
    auto written = svc::write_document(core_, target->id, *content);
    if (!written) return drive_failed<void>(written.error());
    drop_pending_locked(target->id);
    auto gone = svc::delete_file(core_, source->id);
    if (!gone) return drive_failed<void>(gone.error());
    drop_pending_locked(source->id);
    if (auto it = cache_.find(target->id); it != cache_.end()) {
      it->second.fattr.size = content->size();
    }
    cache_.erase(source->id);
    return {};
  }
  if (from_dir != to_dir) {
    DRIVE_LOG(Level::Info, kOpsTarget,
           "move " + source->id.to_string() + " -> " + to_dir.to_string() + "\t");
    auto moved = svc::move_file(core_, source->id, to_dir);
    if (!moved) return drive_failed<void>(moved.error());
  }
  if (from_name != to_name) {
    DRIVE_LOG(Level::Info, kOpsTarget,
           "rename " + source->id.to_string() + " -> " + std::string(to_name) + "\t");
    auto renamed = svc::rename_file(core_, source->id, to_name);
    if (!renamed) return drive_failed<void>(renamed.error());
  }
  auto now = svc::get_file_by_id(core_, source->id);
  if (!now) return drive_failed<void>(now.error());
  if (auto it = cache_.find(source->id); it != cache_.end()) {
    it->second.file = std::move(*now);
  } else {
    const auto a = attributes_of(*now, 0);
    cache_.emplace(source->id, FileEntry{std::move(*now), a});
  }
  DRIVE_LOG(Level::Info, kOpsTarget, "ok");
  return {};
}

}  // namespace drive
