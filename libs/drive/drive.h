#pragma once
// The virtual drive: the user's tree as the file system the NFS server serves. Every operation
// goes through the core's file and document services on the drive's own core handle; the drive
// keeps a cache of every file's record and NFS attributes (not their contents), filled at start
// and kept in step by its own operations and by what synchronisation reports.
//
//   auto drive = std::make_shared<drive::Drive>(core, root_id);
//   drive->prepare_cache();
//   auto server = drive::nfs::Server::bind("127.0.0.1:11111", drive);
//   ...
//   drive->flush_all();      // before a sync: what clients wrote becomes documents
//
// Writes are gathered: WRITE changes a pending copy of the document, and the document is written
// once, before a sync, when the file has been idle for a short while, or when another operation
// needs the stored content. Reads see the pending copy. With a journal, every change to a pending
// copy is also appended to it, and a COMMIT (or a WRITE asked to be stable) makes the journal
// durable instead of storing the whole document; without one, COMMIT stores the document.
//
// A client keeps what it wrote across a crash either way: handles name files by id under a
// generation the caller keeps across runs, and the write verifier is new with every Drive, so a
// client whose UNSTABLE writes were not committed sends them again under the same handles.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "base/bytes.h"
#include "base/uuid.h"
#include "drive/file_cache.h"
#include "drive/journal.h"
#include "drive/nfs/file_system.h"
#include "drive/pending.h"
#include "ks/core/events.h"
#include "ks/core/ks.h"
#include "ks/model/errors.h"
#include "ks/service/files.h"
#include "ks/tree/file.h"

namespace drive {

// Log targets of the drive.
inline constexpr std::string_view kDriveTarget = "ks_fs";
inline constexpr std::string_view kOpsTarget = "ks_fs::fs_impl";
inline constexpr std::string_view kCacheTarget = "ks_fs::cache";
inline constexpr std::string_view kMountTarget = "ks_fs::mount";

using nfs::fattr3;
using nfs::nfsstat3;
using nfs::nfstime3;
using nfs::NfsResult;
using nfs::sattr3;

// The attributes of a file of `size` bytes: a folder is a 0700 directory of size 0, anything
// else (links too) a 0600 regular file, all owned by the user the drive runs as (the tree is
// that user's private data); mtime and ctime from last_modified, atime 0.
fattr3 attributes_of(const ks::tree::File& file, std::uint64_t size);
// The time now as an NFS time (seconds saturated at 2^32-1).
nfstime3 cache_now();
// The NFS status for a failed core call.
nfsstat3 status_of(const ks::KsErr& err);

struct DriveOptions {
  // How long a file written through the drive may stay unwritten to its document after its last
  // WRITE; zero: no idle flushing (tests flush by COMMIT or flush_all()).
  std::chrono::milliseconds idle_flush = std::chrono::seconds(2);
  // Where the changes of pending copies are journaled; empty: nowhere, and COMMIT stores the
  // document.
  std::filesystem::path journal;
  // The largest document a client may make; by default what this machine can hold and store
  // (a share of its memory), within the account's data cap when the core knows it.
  std::optional<std::uint64_t> max_file_size;
};

// The largest document the service takes (its request limit, less what wraps the body): a
// WRITE or SETATTR past it is FBIG.
std::uint64_t largest_document();

// How large a document this machine can hold while it is written and stored: a quarter of the
// memory it gives the drive (machine_memory()), as storing it takes four copies.
std::uint64_t machine_file_bound();

class Drive final : public nfs::FileSystem {
 public:
  Drive(ks::core::Ks core, const base::Uuid& root_id, DriveOptions options = {});
  ~Drive() override;
  Drive(const Drive&) = delete;
  Drive& operator=(const Drive&) = delete;

  const ks::core::Ks& core() const { return core_; }

  // Rebuilds the whole cache from the core's list of files, reading every document for its
  // size. Keeps the previous content when the listing fails.
  ks::Result<void> prepare_cache();
  // What the cache does with one event of the core's bus: a rebuild on metadata changed by sync
  // or another process, one entry refreshed on a document written by sync.
  void on_event(const ks::core::CoreEvent& event);
  // Writes every pending document; the first failure, after trying them all.
  NfsResult<void> flush_all();
  // The number of documents with writes not yet stored.
  std::size_t pending_count() const;
  // The bytes of document content the drive holds in memory: pending copies and what it keeps
  // of the documents read last. Once nothing is written or read it falls to nothing.
  std::uint64_t held_bytes() const;
  // A copy of the cache entry of `id`, if any.
  std::optional<FileEntry> entry(const base::Uuid& id) const;

  // ---- nfs::FileSystem ----
  base::Uuid root_dir() override;
  NfsResult<fattr3> getattr(const base::Uuid& id) override;
  NfsResult<base::Uuid> lookup(const base::Uuid& dir, std::string_view name) override;
  NfsResult<fattr3> setattr(const base::Uuid& id, const sattr3& attributes) override;
  NfsResult<nfs::ReadResult> read(const base::Uuid& id, std::uint64_t offset,
                                  std::uint32_t count) override;
  NfsResult<fattr3> write(const base::Uuid& id, std::uint64_t offset,
                          base::ByteView data) override;
  // The journal entry of the write is left to settle() (or to the next call that touches the
  // journal, a COMMIT first of all): the client is answered while it is sealed and appended.
  NfsResult<fattr3> write_unstable(const base::Uuid& id, std::uint64_t offset,
                                   base::ByteView data) override;
  void settle() override;
  NfsResult<std::pair<base::Uuid, fattr3>> create(const base::Uuid& dir, std::string_view name,
                                                  const sattr3& attributes,
                                                  IfTaken if_taken) override;
  NfsResult<base::Uuid> create_exclusive(const base::Uuid& dir, std::string_view name) override;
  NfsResult<std::pair<base::Uuid, fattr3>> mkdir(const base::Uuid& dir,
                                                 std::string_view name) override;
  NfsResult<void> remove(const base::Uuid& dir, std::string_view name) override;
  NfsResult<void> rmdir(const base::Uuid& dir, std::string_view name) override;
  NfsResult<void> rename(const base::Uuid& from_dir, std::string_view from_name,
                         const base::Uuid& to_dir, std::string_view to_name) override;
  NfsResult<nfs::DirListing> readdir(const base::Uuid& dir, std::uint64_t cookie) override;
  NfsResult<std::vector<nfs::DirEntryPlus>> readdirplus(const base::Uuid& dir,
                                                        std::uint64_t cookie) override;
  NfsResult<std::string> readlink(const base::Uuid& id) override;
  NfsResult<std::pair<base::Uuid, fattr3>> symlink(const base::Uuid& dir, std::string_view name,
                                                   std::string_view target,
                                                   const sattr3& attributes) override;
  bool buffers_writes() const override { return true; }
  NfsResult<void> commit(const base::Uuid& id) override;
  std::optional<std::uint64_t> write_verifier() const override { return verifier_; }

  // The largest size a document may reach through the drive.
  std::uint64_t max_file_size() const { return max_size_; }
  // How far past their stored versions the pending documents have grown, in all: what storing
  // them adds to the account's usage at most.
  std::uint64_t pending_growth() const { return pending_growth_.total(); }
  // Whether changes are journaled (false without a journal, or once appending failed).
  bool journaling() const;

 private:
  // A document written through the drive and not yet stored: its content as read at the first
  // WRITE (what the store is merged against) and as the writes have made it.
  struct Pending {
    std::shared_ptr<const base::Bytes> base;
    PendingContent content;
    std::chrono::steady_clock::time_point last_write;
    // Where the document last stood as the drive knew it, for a copy of what was written when
    // the document is gone by the time it is stored.
    ks::service::KnownPlace place;
    // What storing it takes, in the process's store_budget(), and how much larger than `base`
    // it is, in pending_growth_.
    SharedTotal::Share memory;
    SharedTotal::Share growth;
    // Whether a COMMIT (or a stable WRITE) was answered for these writes through the journal:
    // from then on the journal holds them for good.
    bool answered = false;
    // A COMMIT failed before any was answered: the journal no longer holds these writes (the
    // client was told they are not durable, and a full disk is not kept full by them). They
    // stay here, for a store that succeeds later, and a COMMIT stores them.
    bool unjournaled = false;
    // Where its records begin in the journal (its first record since it started).
    std::uint64_t journal_from = 0;
    // Idle stores that failed in a row, and when the idle flush tries again.
    unsigned failed_stores = 0;
    std::chrono::steady_clock::time_point retry_at{};
  };
  using Cache = FileCache;

  // What a handle names now: a document renamed over another became that other one (it keeps
  // its identity), and a client writing through the handle it opened goes on writing there.
  base::Uuid named(const base::Uuid& id) const;
  // Before a call is answered: what other processes committed to the data directory since this
  // process last looked (a `kestrelle write`, `delete` or `new`) is taken in, and the cache with
  // it. A look at the length of the database's log when nothing changed.
  void catch_up();

  // The content a reader or writer sees: the pending copy, else the stored document.
  ks::Result<base::Bytes> content_of(const base::Uuid& id);
  // With the cache lock held: stores the pending copy of `id`, if any. Short of memory for it,
  // the writes stay pending (NOSPC).
  NfsResult<void> flush_locked(const base::Uuid& id);
  NfsResult<void> store_locked(const base::Uuid& id, Pending& p);
  // With the cache lock held: takes what the pending copy `p` needs to grow (or shrink) to
  // `size`: its share of what the process can store, and, within the account's data cap, the
  // usage it adds. NOSPC, with a WARN and nothing taken, past either.
  NfsResult<void> make_room_locked(Pending& p, std::uint64_t size);
  // With the cache lock held: the account's usage as the drive knows it (measured again when
  // the last measure is old), nothing when it cannot be measured.
  std::optional<std::uint64_t> known_usage_locked();
  // The account's data cap as this process last heard it, asked of the server when not yet.
  std::optional<std::uint64_t> learn_data_cap(bool ask_again);
  // With the cache lock held: makes sure `id` has a pending copy, starting from the stored
  // document when it has none yet.
  NfsResult<void> start_pending_locked(const base::Uuid& id);
  // With the cache lock held: forgets the pending copy (its file is gone).
  void drop_pending_locked(const base::Uuid& id);
  // With the cache lock held: a COMMIT of `id` failed. When nothing of its pending copy was
  // answered for, the journal gives up its records of it (see Pending::unjournaled).
  void unjournal_unanswered_locked(const base::Uuid& id);
  // What a store that failed left in the documents folder for `id` since `since` (bodies
  // written and never renamed into place) is removed: a full disk is not filled further by
  // each attempt.
  void remove_failed_bodies(const base::Uuid& id, std::chrono::system_clock::time_point since);
  // With the cache lock held: flush_locked for every pending copy.
  NfsResult<void> flush_all_locked();
  // With the cache lock held: a change to a pending copy or a marker into the journal, and the
  // journal emptied when nothing is pending any more.
  void journal_locked(const base::Uuid& id, JournalOp::Kind kind, std::uint64_t at,
                      base::ByteView data = {});
  void journal_settled_locked(const base::Uuid& id);
  // With the cache lock held: the pending copy could not be stored because the document changed
  // elsewhere in a way that does not merge. The client's version becomes a copy beside it.
  NfsResult<void> keep_both_locked(const base::Uuid& id, const PendingContent& content);
  // With the cache lock held: the pending copy has no document to go to any more (a sync or
  // another process deleted it, or a folder above it). What was written becomes a new document
  // by the copy rule.
  NfsResult<void> keep_gone_locked(const base::Uuid& id, const Pending& pending, base::Bytes whole);
  // With the cache lock held: where the cache places `id` (its name, the folders above it).
  ks::service::KnownPlace place_locked(const base::Uuid& id) const;
  // With the cache lock held: the pending copies learn where the cache now places them.
  void note_places_locked();
  // With the cache lock held: the rebuild of prepare_cache.
  void rebuild_locked(const std::vector<ks::tree::File>& files);
  void refresh_entry(const base::Uuid& id);
  void on_event_cached(const ks::core::CoreEvent& event);
  NfsResult<void> remove_child(const base::Uuid& dir, std::string_view name, bool only_folder);
  // The child of `dir` named `name`, from the cache's children of each folder: STALE for a
  // folder the cache does not have, NOENT without such a child.
  NfsResult<ks::tree::File> child_named(const base::Uuid& dir, std::string_view name);
  NfsResult<ks::tree::File> child_named_locked(const base::Uuid& dir, std::string_view name);
  // The same asked of the core, for a second look.
  NfsResult<ks::tree::File> core_child_named(const base::Uuid& dir, std::string_view name);
  NfsResult<std::pair<base::Uuid, fattr3>> make(const base::Uuid& dir, std::string_view name,
                                                const ks::model::FileType& type);
  NfsResult<fattr3> setattr_locked(const base::Uuid& id, const sattr3& attributes);
  NfsResult<fattr3> write_locked(const base::Uuid& id, std::uint64_t offset, base::ByteView data,
                                 bool journal_later);
  // With the cache lock held: the journal entries still owed, appended in the order of their
  // writes, before anything else goes into the journal or relies on it.
  void pay_owed_locked();
  void idle_flusher();
  // One look of the idle flusher at what is held for reads: what nobody read for a while goes,
  // and large content given back is returned to the system.
  void release_idle();
  // One look of the idle flusher: stores what was left alone long enough.
  void idle_flush_due();
  // The stored content for a reader, from the last one read when nothing changed since.
  ks::Result<std::shared_ptr<const base::Bytes>> stored_for_read(const base::Uuid& id);
  // With pending_mu_ held: the last read content is no longer to be trusted.
  void forget_read_locked();
  // With pending_mu_ held: `content` is what the core holds for `id` now.
  void remember_read_locked(const base::Uuid& id, std::shared_ptr<const base::Bytes> content);

  ks::core::Ks core_;
  base::Uuid root_id_;
  DriveOptions options_;

  // The drive's lock: held by the operations that change files across their core calls, and
  // briefly by those that read the cache.
  mutable std::mutex cache_mu_;
  Cache cache_;
  // Guards pending_ for readers; writers hold cache_mu_ as well.
  mutable std::mutex pending_mu_;
  SharedTotal pending_growth_;  // before pending_, whose shares it holds
  std::unordered_map<base::Uuid, Pending> pending_;
  // The documents read last, so that a client reading a file piece by piece does not decrypt the
  // whole document for every piece. An entry stays while it is being read, within a bound on
  // memory; any change the drive makes or hears of drops them all.
  struct LastRead {
    base::Uuid id;
    std::shared_ptr<const base::Bytes> content;
    std::chrono::steady_clock::time_point used;
  };
  std::list<LastRead> last_read_;  // most recently used first
  std::uint64_t read_generation_ = 0;
  // Content given back (pending copies stored, reads expired) since memory was last returned to
  // the system (guarded by pending_mu_).
  std::uint64_t released_ = 0;
  std::uint64_t read_cache_budget_ = 0;

  std::uint64_t max_size_ = 0;
  // The account's usage measured last (under cache_mu_), when, and what the drive stored since.
  std::optional<std::uint64_t> usage_measured_;
  std::chrono::steady_clock::time_point usage_measured_at_{};
  std::chrono::steady_clock::duration usage_measure_cost_{};
  std::uint64_t stored_since_measure_ = 0;
  std::mutex cap_mu_;
  std::optional<std::chrono::steady_clock::time_point> cap_asked_at_;  // guarded by cap_mu_
  std::uint64_t verifier_ = 0;
  std::unique_ptr<WriteJournal> journal_;  // guarded by cache_mu_
  bool journal_ok_ = false;
  // UNSTABLE writes answered before their journal entries were appended (guarded by cache_mu_).
  // Their bytes are the callers' until those call settle(), which cannot return while another
  // call holds the cache lock and pays them.
  struct Owed {
    base::Uuid id;
    std::uint64_t at = 0;
    base::ByteView data;
  };
  std::vector<Owed> owed_;
  // The document whose records end the journal, and where that run of its records begins
  // (guarded by cache_mu_): what a failed COMMIT gives up is cut off the end when it is there.
  std::optional<base::Uuid> journal_tail_of_;
  std::uint64_t journal_tail_from_ = 0;

  // Documents whose content the last rebuild could not read (guarded by cache_mu_).
  std::unordered_set<base::Uuid> unmeasured_;
  // Documents renamed over others, to the one each became (see named()).
  mutable std::mutex renamed_mu_;
  std::unordered_map<base::Uuid, base::Uuid> renamed_over_;

  std::mutex idle_mu_;
  std::condition_variable idle_cv_;
  bool stopping_ = false;
  std::thread idle_thread_;
};

}  // namespace drive
