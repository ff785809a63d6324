// The drive's file cache: rebuilt from the core's list of files at start and whenever a sync or
// another process changed the tree; one entry replaced when a sync wrote a document.
#include "drive/logger.h"
#include "ks/diag/logging.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "drive/drive.h"

namespace drive {

namespace {

using ks::diag::display;
using ks::diag::field;
using ks::diag::Level;

template <class... F>
struct CacheEventVisitor : F... {
  using F::operator()...;
};

bool cache_actor_is_sync(const ks::core::Actor& a) {
  return std::holds_alternative<ks::core::actor::Sync>(a);
}

}  // namespace

ks::Result<void> Drive::prepare_cache() {
  DRIVE_LOG(Level::Info, kCacheTarget, "preparing cache, are you release build?");
  // The listing is taken under the cache lock: one taken before it could miss a file that a
  // client's call made meanwhile (a CREATE, a conflict copy of a flush), and the rebuild would
  // then drop that file's entry and answer its handle STALE.
  std::lock_guard lock(cache_mu_);
  auto files = ks::service::list_metadatas(core_);
  if (!files) {
    DRIVE_LOG(Level::Error, kCacheTarget, "could not list the files; the cache stays as it was",
           field("error", files.error().kind()));
    return std::unexpected(files.error());
  }
  rebuild_locked(*files);
  DRIVE_LOG(Level::Info, kCacheTarget, "cache ready");
  return {};
}

void Drive::rebuild_locked(const std::vector<ks::tree::File>& files) {
  Cache before;
  before.swap(cache_);
  for (const auto& f : files) {
    std::uint64_t size = 0;
    const FileEntry* was = nullptr;
    if (auto it = before.find(f.id); it != before.end()) was = &it->second;
    bool pending = false;
    if (!std::holds_alternative<ks::model::file_type::Folder>(f.file_type)) {
      {
        std::lock_guard plock(pending_mu_);
        if (auto it = pending_.find(f.id); it != pending_.end()) {
          size = it->second.content.size();
          pending = true;
        }
      }
      if (!pending) {
        // A record signed at the same moment over a body of the same length is the content
        // already measured: a rebuild after another process's change reads only what changed.
        if (was != nullptr && was->file.last_modified == f.last_modified &&
            was->file.size_bytes == f.size_bytes && was->file.file_type == f.file_type &&
            !unmeasured_.contains(f.id)) {
          size = was->fattr.size;
        } else if (auto doc = ks::service::read_document(core_, f.id, false)) {
          size = doc->size();
          unmeasured_.erase(f.id);
        } else {
          // Listed empty, and read again at the next rebuild.
          unmeasured_.insert(f.id);
        }
      }
    }
    auto a = attributes_of(f, size);
    // Writes not yet stored moved the times the clients were shown; they stay until stored.
    if (pending && was != nullptr) {
      a.mtime = was->fattr.mtime;
      a.ctime = was->fattr.ctime;
    }
    cache_.insert_or_assign(f.id, FileEntry{f, a});
  }
  // A sync may have renamed or moved a document that has writes pending: a copy of them, should
  // it be deleted later, goes where it is now.
  note_places_locked();
}

void Drive::refresh_entry(const base::Uuid& id) {
  auto file = ks::service::get_file_by_id(core_, id);
  if (!file) {
    DRIVE_LOG(Level::Warn, kCacheTarget, "could not refresh a written document",
           display("id", id.to_string()), field("error", file.error().kind()));
    return;
  }
  std::uint64_t size = 0;
  if (std::holds_alternative<ks::model::file_type::Document>(file->file_type)) {
    auto doc = ks::service::read_document(core_, id, false);
    if (!doc) {
      DRIVE_LOG(Level::Warn, kCacheTarget, "could not refresh a written document",
             display("id", id.to_string()), field("error", doc.error().kind()));
      return;
    }
    size = doc->size();
  }
  auto a = attributes_of(*file, size);
  a.mtime = a.ctime = cache_now();
  std::lock_guard lock(cache_mu_);
  {
    // Writes of a client that are still pending decide the size it sees.
    std::lock_guard plock(pending_mu_);
    if (auto it = pending_.find(id); it != pending_.end()) a.size = it->second.content.size();
  }
  cache_.insert_or_assign(id, FileEntry{std::move(*file), a});
  note_places_locked();
}

void Drive::on_event(const ks::core::CoreEvent& event) {
  // A rebuild reads every document: short of memory it fails alone, and the cache is rebuilt
  // on the next change.
  try {
    on_event_cached(event);
  } catch (const std::bad_alloc&) {
    DRIVE_LOG(Level::Warn, kCacheTarget, "no memory to refresh the cache");
  }
}

void Drive::on_event_cached(const ks::core::CoreEvent& event) {
  namespace ev = ks::core::core_event;
  std::visit(
      CacheEventVisitor{
          [&](const ev::MetadataChanged& e) {
            if (!cache_actor_is_sync(e.actor)) return;
            {
              std::lock_guard plock(pending_mu_);
              forget_read_locked();
            }
            (void)prepare_cache();
          },
          [&](const ev::IpcChangesApplied&) {
            {
              std::lock_guard plock(pending_mu_);
              forget_read_locked();
            }
            (void)prepare_cache();
          },
          [&](const ev::DocumentWritten& e) {
            // The drive's own writes (actor User: nothing else writes in its core but sync)
            // already left the read content as it should be; a sync's write changes it.
            if (!cache_actor_is_sync(e.actor)) return;
            {
              std::lock_guard plock(pending_mu_);
              forget_read_locked();
            }
            refresh_entry(e.id);
          },
          [&](const ev::Sync& e) {
            // A sync is when the account's data cap may be learnt anew.
            if (std::holds_alternative<ks::core::sync_increment::SyncFinished>(e.increment)) {
              (void)learn_data_cap(true);
            }
          },
          [](const auto&) {},
      },
      event);
}

}  // namespace drive
