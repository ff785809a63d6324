#pragma once
// The core handle: the one value through which a client reaches everything the core keeps for a
// data directory. Every public core operation takes a `const Ks&`. Copies are cheap and share
// every part but the configuration, which is copied; hand copies to tasks freely.
//
// Clients start it through ks/start/start.h, which hands in what the layers above the core add
// (the libcurl API client, background work, the first status):
//
//   auto rt = ks::runtime::Runtime::build();
//   auto core = ks::start::init(ks::core::client_config("cli"), **rt, {.status = false});
//   if (!core) return core.error();
//   auto tx = ks::core::ro_transaction(*core);
//
// Start-up, in order: logging; the database (read-only, or read-write with the one-time
// migration of CoreV4); the "sync.lock" path; the API client handed in; the keychain from the
// stored account; the database behind its lock; status, event channel and activity state; then
// the start-up work handed in, in its order. There is no shutdown: the core ends with its last
// handle.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "base/uuid.h"
#include "ks/core/config.h"
#include "ks/core/core_db.h"
#include "ks/core/docs.h"
#include "ks/core/events.h"
#include "ks/core/keychain.h"
#include "ks/core/transactions.h"
#include "ks/core/usage_measured.h"
#include "ks/model/errors.h"
#include "ks/model/meta.h"
#include "ks/model/status.h"
#include "ks/core/local_changes.h"
#include "ks/runtime/broadcast.h"
#include "ks/runtime/runtime.h"
#include "ks/runtime/rw_lock.h"

namespace ks::net {
class HttpTransport;
}

namespace ks::core {

// ---- Core events ----------------------------------------------------------------------------
// The event bus lives in ks/core/events.h.
inline constexpr std::size_t kEventChannelCapacity = kEventCapacity;

// ---- Shared state of later subsystems -------------------------------------------------------

// Wakes the background synchronisation early.
class Notifier {
 public:
  void notify_all() {
    {
      std::lock_guard lock(mu_);
      ++generation_;
    }
    cv_.notify_all();
  }
  // Waits until notified or `timeout` passed; true when notified.
  bool wait_for(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu_);
    const auto seen = generation_;
    return cv_.wait_for(lock, timeout, [&] { return generation_ != seen; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t generation_ = 0;
};

template <class T>
struct Guarded {
  std::mutex mu;
  T value{};
};

// The usage refresh's record, in memory only (ks/status/usage.h, ks/status/status.h).
struct UsageRefreshState {
  // The last breakdown measured and what it was measured from: a sync measures at its start and
  // at its end, and a sync with nothing to do changes neither table.
  std::optional<UsageMeasured> measured;
  std::shared_ptr<const std::vector<UsageFileBytes>> breakdown;
  std::optional<std::uint64_t> data_cap;  // of the server's last usage answer in this process
  std::optional<std::chrono::steady_clock::time_point> last_refresh;  // end of the last one
  bool refresh_scheduled = false;    // a server refresh waits or runs
  bool recompute_scheduled = false;  // a local recomputation waits
};
// The working record of one synchronisation, held (with its mutex) for the whole of it; the
// status code and the debug information only try the mutex without waiting. Each pull empties it
// first, so nothing of one pull reaches the next; it is left as the last pull made it.
struct SyncContext {
  // The server's changes this pull accepted, in the server's order.
  std::vector<model::SignedMeta> remote_changes;
  // The documents whose versions the pull brought into the store, in the order fetched.
  std::vector<base::Uuid> fetched_docs;
  // The server version the pull asks from (0 when none is recorded) and the one it got.
  std::uint64_t since_version = 0;
  std::uint64_t as_of_version = 0;
  // The root folder found among the changes, when none was recorded.
  std::optional<base::Uuid> new_root;
  // The changes the pull refused to trust (file id, why), in the server's order.
  std::vector<std::pair<base::Uuid, std::string>> refused;
  // Of those, the files whose refused record deletes them: the server holds them deleted.
  std::vector<base::Uuid> refused_deletions;
  // Of those, the files whose refused record names another owner than the last-synced one.
  std::vector<base::Uuid> refused_owner_changes;
  // Of those, the share tops whose record no later pull takes while the server holds it.
  std::vector<base::Uuid> owner_changes_refused_for_good;
  // The server's records of the refused files, as the pull received them: the places they hold
  // there, which this device does not show, are taken there all the same.
  std::vector<model::SignedMeta> refused_records;
  // The refused files with a local change, which the push holds back.
  std::vector<base::Uuid> held_back;
  // Of those, the server's records of the files this account owns and deleted here: the owner's
  // deletion goes over them after the push.
  std::vector<model::SignedMeta> deletions_over_refused;
  // Last-synced files the pull found moved where this device cannot see; they leave both tables
  // with what lies below them when the pull is recorded.
  std::vector<base::Uuid> left_view;
  // Last-synced files the server still lists that go with a folder it no longer lists (a refused
  // file keeps its place there, and what lies below it); the prune of the unlisted takes them.
  std::vector<base::Uuid> left_with_folder;
  // The accepted changes that brought a file into this account's tree: its last-synced version
  // named another owner, or this device had none. The owner's signature vouches for none of them.
  std::vector<base::Uuid> came_to_account;
  // The accepted changes, signed by another, that took a file out of this account's tree: its
  // last-synced version was this account's, and the change names another owner.
  std::vector<base::Uuid> left_account;
};
using SyncGuardState = SyncContext;

// The HTTP side of the API client: whatever carries one exchange to the server. libcurl in the
// core (ks/net/curl_transport.h); tests and the local server can stand there instead.
using HttpClient = net::HttpTransport;

// "26.12.2": what every request reports as the client's version.
std::string_view client_version_string();
// Milliseconds since the Unix epoch, negative before it: the time stamped on requests.
std::int64_t current_timestamp();

// The API client the handle holds, shared by every copy; nothing changes it after start-up.
// Requests go to the signing account's api_url (ks/net/request.h).
struct NetworkClient {
  std::shared_ptr<const HttpClient> http;
  std::string_view (*version_fn)() = &client_version_string;
  std::int64_t (*clock_fn)() = &current_timestamp;
  ClientType client_type = ClientType::Unknown;

  std::string version() const { return std::string(version_fn()); }
  std::int64_t now_ms() const { return clock_fn(); }
};

// ---- The handle -----------------------------------------------------------------------------

struct Ks;

// What start-up takes from the layers above the core, handed in as values so that every call of
// the core points down (ks/start/start.h assembles the usual ones).
struct StartParts {
  // The handle's API client; Ks::init sets its kind from the Config. Without a transport every
  // request fails unsent.
  NetworkClient client;
  // One complete synchronisation (ks/sync/run.h); Ks::sync runs it.
  Result<void> (*sync)(const Ks&) = nullptr;
  // Run on the assembled handle as start-up's last step, in order (background work, the first
  // status and its subscriber); the first failure fails start-up, and tasks already started keep
  // their own copies of the handle.
  std::vector<std::function<Result<void>(const Ks&, runtime::Runtime&)>> on_start;
};

struct Ks {
  Config config;
  std::shared_ptr<runtime::RwLock<std::chrono::steady_clock::time_point>> last_activity;
  std::shared_ptr<Notifier> sync_wakeup;
  Keychain keychain;
  std::shared_ptr<DbLock> db;
  DocStore docs;
  NetworkClient client;
  EventSender events;
  std::shared_ptr<runtime::RwLock<model::Status>> status;
  std::shared_ptr<Guarded<UsageRefreshState>> usage_refresh;
  std::shared_ptr<Guarded<SyncContext>> sync_guard;
  std::optional<std::string> sync_lock_path;
  bool sync_flag = false;
  // The synchronisation handed in at start-up (StartParts::sync): it lives above the core.
  Result<void> (*run_sync)(const Ks&) = nullptr;
  // What this process's commits did to the local-changes table (ks/core/local_changes.h).
  std::shared_ptr<LocalChangeJournal> local_changes = std::make_shared<LocalChangeJournal>();

  // Builds a complete handle or none. Work that `parts` starts (background work, the status
  // subscriber) runs as tasks of `runtime` holding copies of the handle.
  static Result<Ks> init(Config config, runtime::Runtime& runtime, StartParts parts);

  // One complete synchronisation with the server, by the function start-up was given
  // (ks/sync/run.h); Unexpected when it was given none.
  Result<void> sync() const;

  // What write transactions tell listeners after catching up with other processes.
  void queue_ipc_changes_applied() const;
  void queue_user_signed_in() const;
};

// For callers that are not running on a runtime: a core with a runtime of its own. Dropping the
// last copy shuts the runtime down, ending the tasks the core started on it.
struct BlockingKs {
  Ks core;
  std::shared_ptr<runtime::Runtime> runtime;

  // "Failed building the Runtime: {reason}" as Unexpected when the threads cannot start.
  static Result<BlockingKs> init(Config config, StartParts parts);
};

}  // namespace ks::core
