/*
 * Assembles the core handle from a Config and the parts handed in by the layers above. Ks::init
 * wraps init_steps in a log span and records a failure; init_steps builds each piece in a fixed
 * order, moves them into one Ks and then runs the start-up functions on it. BlockingKs::init does
 * the same on a runtime it builds and keeps beside the handle.
 */
#include "ks/core/ks.h"

#include "ks/model/signed.h"
#include "ks/model/user_lists.h"

#include <filesystem>

#include "ks/core/logging_init.h"
#include "ks/core/valid_tree.h"
#include "ks/diag/logging.h"

namespace ks::core {

namespace {

using diag::Level;

// The values are matched by position, so their order must follow the fields of LoggingConfig.
LoggingConfig logging_config(const Config& c) {
  return {c.client_name,    c.build_info, c.os_version,  c.ks_version,   c.ks_commit,
          c.writeable_path, c.logs,       c.stdout_logs, c.colored_logs, config_json(c)};
}

// An empty directory gives the bare name: "/data" and "sync.lock" make "/data/sync.lock", while ""
// and "sync.lock" stay "sync.lock".
std::string join(const std::string& dir, std::string_view name) {
  return dir.empty() ? std::string(name) : (std::filesystem::path(dir) / name).string();
}

Result<Ks> init_steps(Config config, runtime::Runtime& runtime, StartParts parts) {
  // Comes before the database is opened so that what opening reports, such as a migration, reaches
  // the log.
  if (auto r = init_logging(logging_config(config)); !r)
    return std::unexpected(std::move(r.error()));

  model::load_user_lists_from_env();

  DocStore docs(config.writeable_path);

  auto opened = config.read_only ? open_core_db_read_only(config.writeable_path)
                                 : open_core_db(config.writeable_path);
  if (!opened)
    return fail(KsErrKind::unexpected("could not open the database: " + opened.error().describe()));

  // Only the path is worked out here; the file itself is not created.
  std::optional<std::string> sync_lock_path = join(config.writeable_path, "sync.lock");

  NetworkClient client = std::move(parts.client);
  client.client_type = config.client_type;

  // A reference into the opened database, so it must be used before the database is moved into its
  // lock below. The keychain takes its own copy of the account.
  const auto& stored = opened->table<kAccount>().get();
  Keychain keychain = Keychain::from_account(stored ? &*stored : nullptr);
  // Without a stored account there is no public key, and the valid tree is not loaded.
  if (auto key = keychain.cached_public_key()) load_valid_tree(opened->log().dir(), *key);

  auto db = std::make_shared<DbLock>(std::move(*opened));

  auto status = std::make_shared<runtime::RwLock<model::Status>>(model::initial_status());
  auto usage_refresh = std::make_shared<Guarded<UsageRefreshState>>();
  auto sync_guard = std::make_shared<Guarded<SyncContext>>();
  EventSender events = create_event_channel();
  auto last_activity = std::make_shared<runtime::RwLock<std::chrono::steady_clock::time_point>>(
      std::chrono::steady_clock::now());
  auto sync_wakeup = std::make_shared<Notifier>();

  // Filled by position in the order Ks declares its fields; local_changes is left out and gets its
  // default. The config is moved away here, so steps that read it must stay above.
  Ks ks{std::move(config),
        std::move(last_activity),
        std::move(sync_wakeup),
        std::move(keychain),
        std::move(db),
        std::move(docs),
        std::move(client),
        std::move(events),
        std::move(status),
        std::move(usage_refresh),
        std::move(sync_guard),
        std::move(sync_lock_path),
        false,
        parts.sync};

  for (auto& start : parts.on_start)
    if (auto r = start(ks, runtime); !r) return std::unexpected(std::move(r.error()));
  return ks;
}

}  // namespace

std::string_view client_version_string() { return kKsVersion; }

std::int64_t current_timestamp() { return model::get_time(); }

Result<Ks> Ks::init(Config config, runtime::Runtime& runtime, StartParts parts) {
  // Only active when logging already ran before this start-up (a second core in the process).
  diag::InSpan span(Level::Info, "vo_ra", "Ks::init");
  auto ks = init_steps(std::move(config), runtime, std::move(parts));
  // Logged while the span is still open, so the error line carries the span's name.
  if (!ks) KS_LOG(Level::Error, "vo_ra", "", diag::field("error", ks.error()));
  return ks;
}

Result<void> Ks::sync() const {
  if (!run_sync) return fail(KsErrKind::unexpected("this core was started without synchronisation"));
  return run_sync(*this);
}

void Ks::queue_ipc_changes_applied() const {
  queue_event(events, core::core_event::IpcChangesApplied{});
}

void Ks::queue_user_signed_in() const {
  queue_event(events, core::core_event::UserSignedIn{});
}

Result<BlockingKs> BlockingKs::init(Config config, StartParts parts) {
  auto rt = runtime::Runtime::build();
  if (!rt) return fail(KsErrKind::unexpected("Failed building the Runtime: " + rt.error()));
  std::shared_ptr<runtime::Runtime> runtime(std::move(*rt));
  auto core = Ks::init(std::move(config), *runtime, std::move(parts));
  // Returning here also drops the runtime, which this function still owns.
  if (!core) return std::unexpected(std::move(core.error()));
  return BlockingKs{std::move(*core), std::move(runtime)};
}

}  // namespace ks::core
