#include "ks/status/status.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "base/debug.h"
#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/tree/attachments_filter.h"
#include "ks/tree/tree_usage.h"
#include "ks/diag/logging.h"
#include "ks/status/kept_figures.h"
#include "ks/status/usage.h"
#include "ks/status/views.h"

namespace ks::status {

namespace {

namespace ev = core::core_event;
namespace inc = core::sync_increment;
using Clock = std::chrono::steady_clock;

// The list of local changes is read again at most once in this many times what its last reading
// took (see status_subscriber_loop).
constexpr int kRereadSpacing = 20;
// And never sooner than this after the last one: a reading costs little, but waking for every
// event of a burst (a copy of many small files commits one each) cost the writer as much again.
constexpr auto kRereadFloor = std::chrono::milliseconds(2);
// While it waits, the subscriber looks at the channel this often instead of being woken by each
// event: any other event ends the wait within it.
constexpr auto kRereadPeek = std::chrono::milliseconds(2);

std::mutex g_pending_query_mu;
PendingSharesQuery g_pending_query;

// The last pending-shares answer and the tables it was found from. The events of a long sync
// ask again after every burst they fell behind, while the tables change a few times a sync;
// what has not moved keeps its answer. One core at a time (the one a process works with): the
// core is known by its usage record, which lives exactly as long as it does. The next process
// finds the answer beside the database (kept_figures.h).
struct PendingAnswer {
  std::weak_ptr<const void> core;
  core::UsageMeasured from;
  bool with_attachments = false;
  bool pending = false;
};
std::mutex g_pending_answer_mu;
std::optional<PendingAnswer> g_pending_answer;

// The list of local changes as the subscriber read it last for a core, in the order of the ids:
// while the table keeps its last change and size it is the same table, and its list the same.
// From there the list follows the table by the keys this process's commits touched
// (ks/core/local_changes.h), looking up only those; anything else that moved the table has it
// read whole again. An order of the ids' own is the one both readings give alike.
struct LocalChangesRead {
  std::weak_ptr<const void> core;
  std::uint64_t modified = 0;
  std::size_t size = 0;
  std::vector<base::Uuid> ids;
  // Which state of `ids` this is (every change of them takes a new number, for any core), and
  // the one the status record's list was last brought to by following (see follow_into).
  std::uint64_t version = 0;
  std::uint64_t listed = 0;
};
std::mutex g_local_read_mu;
std::optional<LocalChangesRead> g_local_read;
LocalChangeReads g_local_reads;  // under g_local_read_mu
std::uint64_t g_local_versions = 0;  // under g_local_read_mu

// Puts `id` into the sorted `ids` or takes it out; whether that changed them.
bool keep_sorted(std::vector<base::Uuid>& ids, const base::Uuid& id, bool present) {
  auto at = std::lower_bound(ids.begin(), ids.end(), id);
  const bool there = at != ids.end() && *at == id;
  if (present && !there) ids.insert(at, id);
  if (!present && there) ids.erase(at);
  return present != there;
}

// How the list moved since the last reading: from which state to which, and by which keys
// (each with whether it is in the list now), or read whole.
struct LocalChangesMove {
  std::shared_ptr<const void> core;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  std::vector<std::pair<base::Uuid, bool>> touched;
  bool whole = false;
};

// Every list the subscriber puts into the record is read here and noted, so that an unmoved
// table also means an unchanged record: nothing is given then.
std::optional<LocalChangesMove> move_local_change_ids(const core::Ks& ks) {
  auto tx = core::ro_transaction(ks);
  const auto& changes = tx->table<core::kLocalMetadata>();
  const std::shared_ptr<const void> core = ks.usage_refresh;
  const std::uint64_t modified = changes.last_modified();
  const std::size_t size = changes.size();
  std::lock_guard lock(g_local_read_mu);
  LocalChangesMove move;
  move.core = core;
  if (auto& r = g_local_read; r && r->core.lock() == core) {
    if (r->modified == modified && r->size == size) return std::nullopt;
    move.from = r->version;
    if (auto touched = ks.local_changes->touched_between(r->modified, modified)) {
      for (const auto& id : *touched) {
        const bool present = changes.get(id) != nullptr;
        if (keep_sorted(r->ids, id, present)) move.touched.emplace_back(id, present);
      }
      r->modified = modified;
      r->size = r->ids.size();
      if (r->size == size) {
        ++g_local_reads.followed;
        if (!move.touched.empty()) r->version = ++g_local_versions;
        move.to = r->version;
        return move;
      }
    }
  }
  auto ids = changes.keys();
  std::sort(ids.begin(), ids.end());
  const std::uint64_t listed = g_local_read ? g_local_read->listed : 0;
  g_local_read = LocalChangesRead{core, modified, size, std::move(ids), ++g_local_versions, listed};
  ++g_local_reads.whole;
  move.to = g_local_read->version;
  move.whole = true;
  return move;
}

// The record's list (`list`) brought to where `move` left the list read last: by its keys
// alone where the record holds the state it moved from, else by a copy of the whole list.
// Whether the list changed; nothing where another core's reading took the place of this one's
// meanwhile (the list is then to be read again).
std::optional<bool> follow_into(std::vector<base::Uuid>& list, const LocalChangesMove& move) {
  std::lock_guard lock(g_local_read_mu);
  auto& r = *g_local_read;
  if (r.core.lock() != move.core) return std::nullopt;
  if (!move.whole && r.listed == move.from && r.version == move.to) {
    for (const auto& [id, present] : move.touched) (void)keep_sorted(list, id, present);
    r.listed = move.to;
    return !move.touched.empty();
  }
  r.listed = r.version;
  ++g_local_reads.copied;
  if (list == r.ids) return false;
  list = r.ids;
  return true;
}

std::vector<base::Uuid> noted_local_change_ids(const core::Ks& ks) {
  (void)move_local_change_ids(ks);
  std::lock_guard lock(g_local_read_mu);
  return g_local_read->ids;
}

Result<bool> pending_shares_in_tree(const core::Ks& ks) {
  auto key = ks.keychain.cached_public_key();
  if (!key) return std::unexpected(std::move(key.error()));
  return core::in_read_transaction(ks, [&](const core::ReadTx& tx) -> Result<bool> {
    const auto& base = tx->table<core::kBaseMetadata>();
    const auto& changes = tx->table<core::kLocalMetadata>();
    // The tables cannot change while this transaction reads them.
    const core::UsageMeasured from{*key, core::table_change(base), base.get().size(),
                                   core::table_change(changes), changes.get().size()};
    const bool attachments = ks.config.list_attachments;
    const std::shared_ptr<const void> core = ks.usage_refresh;
    {
      std::lock_guard lock(g_pending_answer_mu);
      const auto& a = g_pending_answer;
      if (a && a->core.lock() == core && a->from == from && a->with_attachments == attachments)
        return a->pending;
    }
    const auto& dir = tx->log().dir();
    if (auto kept = read_kept_figures(dir, kPendingSharesName, from, 2);
        kept && (*kept)[0] == (attachments ? 1u : 0u)) {
      std::lock_guard lock(g_pending_answer_mu);
      g_pending_answer = PendingAnswer{core, from, attachments, (*kept)[1] != 0};
      return (*kept)[1] != 0;
    }
    auto tree = status_local_view(tx.db());
    auto keychain = ks.keychain;
    auto ids = tree::get_pending_shares_tree(tree, keychain);
    if (!ids) return std::unexpected(std::move(ids.error()));
    bool pending = !ids->empty();
    // The same shares `share pending` lists: without list_attachments, none inside an
    // attachments folder.
    if (pending && !attachments) {
      auto kept = tree::exclude_attachments(tree, *ids);
      if (!kept) return std::unexpected(std::move(kept.error()));
      pending = !kept->empty();
    }
    if (!ks.config.read_only) {
      const std::uint64_t values[] = {attachments ? 1u : 0u, pending ? 1u : 0u};
      write_kept_figures(dir, kPendingSharesName, from, values);
    }
    std::lock_guard lock(g_pending_answer_mu);
    g_pending_answer = PendingAnswer{core, from, attachments, pending};
    return pending;
  });
}

// A one-command core ends right after its command; only a core that keeps working asks the
// server for the data cap on its own. A command that shows the usage refreshes it itself.
bool wants_server_refresh(const core::Ks& ks) { return ks.config.background_work; }

void remove_all(std::vector<base::Uuid>& ids, const base::Uuid& id) {
  std::erase(ids, id);
}

// The pending-shares flag of `copy` from a fresh query; a failure is logged and leaves the flag
// as it was, so that the rest of the record is still written.
void refresh_pending_flag(const core::Ks& ks, model::Status& copy) {
  if (auto pending = log_and_ignore(has_pending_shares(ks))) copy.pending_shares = *pending;
}

void refresh_sync_text(const core::Ks& ks, model::Status& copy) {
  copy.sync_status.reset();
  if (copy.dirty_locally.empty()) {
    if (auto text = last_synced_human(ks)) copy.sync_status = std::move(*text);
  }
}

void on_sync_finished(const core::Ks& ks, runtime::Runtime& rt, model::Status copy,
                      const std::optional<KsErrKind>& kind) {
  copy.offline = false;
  copy.out_of_space = false;
  copy.update_required = false;
  reset_sync_progress(copy);
  if (wants_server_refresh(ks)) schedule_usage_refresh(ks, rt);
  copy.dirty_locally = noted_local_change_ids(ks);
  refresh_sync_text(ks, copy);
  refresh_pending_flag(ks, copy);
  if (kind) {
    if (*kind == KsErrKind::ServerUnreachable) {
      copy.offline = true;
    } else if (*kind == KsErrKind::UsageIsOverDataCap) {
      copy.out_of_space = true;
    } else if (*kind == KsErrKind::ClientUpdateRequired) {
      copy.update_required = true;
    } else {
      std::string text =
          fmt::format("unexpected error {}: {}", base::debug_string(*kind), kind->user_text());
      KS_LOG(diag::Level::Error, kStatusTarget, text);
      copy.unexpected_sync_problem = std::move(text);
    }
  }
  set_status(ks, std::move(copy));
  status_refresh_usage(ks);
}

}  // namespace

void set_pending_shares_query(PendingSharesQuery query) {
  std::lock_guard lock(g_pending_query_mu);
  g_pending_query = std::move(query);
}

Result<bool> has_pending_shares(const core::Ks& ks) {
  PendingSharesQuery query;
  {
    std::lock_guard lock(g_pending_query_mu);
    query = g_pending_query;
  }
  return query ? query(ks) : pending_shares_in_tree(ks);
}

model::Status get_status(const core::Ks& ks) { return *ks.status->read(); }

LocalChangeReads local_change_reads() {
  std::lock_guard lock(g_local_read_mu);
  return g_local_reads;
}

std::string time_ago_text(std::int64_t elapsed_ms) {
  const std::int64_t s = elapsed_ms / 1000;
  if (s < 60) return "just now";
  struct Row {
    std::int64_t below;
    std::int64_t unit;
    std::string_view word;
  };
  static constexpr Row kRows[] = {{3600, 60, " minute"},
                                  {86400, 3600, " hour"},
                                  {604800, 86400, " day"},
                                  {2419200, 604800, " week"},
                                  {INT64_MAX, 2419200, " month"}};
  for (const auto& row : kRows) {
    if (s < row.below || row.below == INT64_MAX) {
      const std::int64_t n = s / row.unit;
      return fmt::format("{}{}{} ago", n, row.word, n >= 2 ? "s" : "");
    }
  }
  return "just now";  // not reached
}

std::string format_time_ago(std::int64_t time_ms, std::int64_t now_ms) {
  if (time_ms == 0) return "never";
  return time_ago_text(now_ms - time_ms);
}

std::string format_time_ago(std::int64_t time_ms) {
  return format_time_ago(time_ms, model::get_time());
}

Result<std::string> last_synced_human(const core::Ks& ks) {
  std::int64_t value = 0;
  {
    auto tx = core::ro_transaction(ks);
    value = tx->table<core::kLastSynced>().get().value_or(0);
  }
  return format_time_ago(value);
}

void reset_sync_progress(model::Status& status) {
  status.syncing = false;
  status.pushing_files.clear();
  status.pulling_files.clear();
  status.sync_status.reset();
  status.unexpected_sync_problem.reset();
}

Result<void> compute_status(const core::Ks& ks, runtime::Runtime& rt) {
  if (ks.config.read_only) return {};
  if (ks.keychain.cached_account()) {
    if (wants_server_refresh(ks)) schedule_usage_refresh(ks, rt);
    auto usage = log_and_ignore(get_usage(ks));
    auto live = ks.status->write();
    if (usage) live->usage = std::move(*usage);
    live->dirty_locally = noted_local_change_ids(ks);
    if (live->dirty_locally.empty()) live->sync_status = log_and_ignore(last_synced_human(ks));
    refresh_pending_flag(ks, *live);
  }
  auto receiver = core::subscribe(ks.events);
  // The loop waits on the channel for the life of the runtime: it sits on the pool for blocking
  // work so that it never takes a worker from the core's tasks.
  (void)rt.spawn_blocking([ks, &rt, receiver = std::move(receiver)]() mutable {
    status_subscriber_loop(ks, rt, std::move(receiver));
  });
  return {};
}

namespace {

// The record changed in place and its listeners told: a sync of many files sends several events
// a file, and a copy of the record (with every locally changed id) an event would cost more than
// the event's own work.
template <class F>
void change_status(const core::Ks& ks, F&& change) {
  bool changed = false;
  {
    auto live = ks.status->write();
    changed = change(*live);
  }
  if (changed) core::status_updated(ks.events);
}

// A few ids, and a mask of one byte of each (the last, random in a new id): an id whose byte is
// not in the mask is not among them, which one look at the mask tells. A burst of transfers that
// ended is a few ids, and the list they leave holds every transfer of the sync still going: a
// lookup of each entry of it in a hash set made the push of many documents cost the square of
// their number on the status thread.
class FewIds {
 public:
  void insert(const base::Uuid& id) {
    const auto b = id.bytes[15];
    mask_[b >> 6] |= std::uint64_t{1} << (b & 63);
    ids_.insert(id);
  }
  bool contains(const base::Uuid& id) const {
    const auto b = id.bytes[15];
    return (mask_[b >> 6] >> (b & 63) & 1) != 0 && ids_.contains(id);
  }
  bool empty() const { return ids_.empty(); }

 private:
  std::array<std::uint64_t, 4> mask_{};
  tree::IdSet ids_;
};

// Transfers that ended, taken off the status record together: every entry of each id goes, as
// for one increment at a time, and one update is told for them all.
struct FinishedTransfers {
  FewIds pushed, pulled;
  bool add(const core::CoreEvent& event) {
    const auto* sync = std::get_if<core::core_event::Sync>(&event);
    if (!sync) return false;
    if (const auto* push = std::get_if<core::sync_increment::PushingDocument>(&sync->increment)) {
      if (push->started) return false;
      pushed.insert(push->id);
      return true;
    }
    if (const auto* pull = std::get_if<core::sync_increment::PullingDocument>(&sync->increment)) {
      if (pull->started) return false;
      pulled.insert(pull->id);
      return true;
    }
    return false;
  }
  void apply(const core::Ks& ks) const {
    change_status(ks, [&](model::Status& live) {
      if (!pushed.empty())
        std::erase_if(live.pushing_files, [&](const base::Uuid& id) { return pushed.contains(id); });
      if (!pulled.empty())
        std::erase_if(live.pulling_files, [&](const base::Uuid& id) { return pulled.contains(id); });
      return true;
    });
  }
};

// Events that call for the list of local changes read again, and nothing else of them: a burst
// of them queued behind one another is worked as one, as the last of them would leave the record
// (each reads the table as it stands when it is worked, not as it stood when it was sent).
bool rereads_local_changes(const core::CoreEvent& event) {
  return std::holds_alternative<core::core_event::MetadataChanged>(event) ||
         std::holds_alternative<core::core_event::DocumentWritten>(event);
}

void track_file(std::vector<base::Uuid>& files, const base::Uuid& id, bool started) {
  if (started) {
    files.push_back(id);
  } else {
    remove_all(files, id);
  }
}

// The record recomputed from the tables, as for changes of another process; with
// `drop_progress`, without the progress of a sync. Told only when it changed: a subscriber that
// fell behind works this for what it lost, and its own StatusUpdated, sent into the channel it
// reads, lost it the next event again, and so on while the process ran: it never worked another
// event (a sync's end included).
void recompute_record(const core::Ks& ks, runtime::Runtime& rt, bool drop_progress) {
  model::Status copy = get_status(ks);
  if (drop_progress) reset_sync_progress(copy);
  copy.dirty_locally = noted_local_change_ids(ks);
  refresh_pending_flag(ks, copy);
  refresh_sync_text(ks, copy);
  change_status(ks, [&](model::Status& live) {
    copy.usage = live.usage;
    if (copy == live) return false;
    live = std::move(copy);
    return true;
  });
  schedule_usage_recompute(ks, rt);
}

}  // namespace

Result<void> update_status(const core::Ks& ks, runtime::Runtime& rt, const core::CoreEvent& event) {
  if (rereads_local_changes(event)) {
    // Followed by the keys that moved where the record holds the list as last read: a copy of
    // a large list on every change of one file cost more than the change.
    if (auto move = move_local_change_ids(ks)) {
      bool followed = true;
      change_status(ks, [&](model::Status& live) {
        const auto changed = follow_into(live.dirty_locally, *move);
        followed = changed.has_value();
        return changed.value_or(false);
      });
      if (!followed) {
        auto ids = noted_local_change_ids(ks);
        change_status(ks, [&](model::Status& live) {
          if (ids == live.dirty_locally) return false;
          live.dirty_locally = std::move(ids);
          return true;
        });
      }
    }
    schedule_usage_recompute(ks, rt);
  } else if (std::holds_alternative<core::core_event::IpcChangesApplied>(event)) {
    recompute_record(ks, rt, false);
  } else if (std::holds_alternative<core::core_event::UserSignedIn>(event)) {
    status_refresh_usage(ks);
    if (wants_server_refresh(ks)) schedule_usage_refresh(ks, rt);
  } else if (const auto* sync = std::get_if<core::core_event::Sync>(&event)) {
    const auto& step = sync->increment;
    if (std::holds_alternative<core::sync_increment::SyncStarted>(step)) {
      change_status(ks, [](model::Status& live) {
        reset_sync_progress(live);
        live.syncing = true;
        return true;
      });
    } else if (const auto* pull = std::get_if<core::sync_increment::PullingDocument>(&step)) {
      change_status(ks, [&](model::Status& live) {
        track_file(live.pulling_files, pull->id, pull->started);
        return true;
      });
    } else if (const auto* push = std::get_if<core::sync_increment::PushingDocument>(&step)) {
      change_status(ks, [&](model::Status& live) {
        track_file(live.pushing_files, push->id, push->started);
        return true;
      });
    } else if (const auto* done = std::get_if<core::sync_increment::SyncFinished>(&step)) {
      on_sync_finished(ks, rt, get_status(ks), done->error);
    }
  }
  // PendingSharesChanged and StatusUpdated change nothing: the flag follows the full queries,
  // and the subscriber's own StatusUpdated must not feed back.
  return {};
}

void set_status(const core::Ks& ks, model::Status status) {
  {
    auto live = ks.status->write();
    status.usage = live->usage;
    *live = std::move(status);
  }
  core::status_updated(ks.events);
}

void set_usage(const core::Ks& ks, const model::UsageMetrics& usage) {
  {
    auto live = ks.status->write();
    if (live->usage == usage) return;
    live->usage = usage;
  }
  core::status_updated(ks.events);
}

void status_refresh_usage(const core::Ks& ks) {
  if (auto usage = log_and_ignore(get_usage(ks))) set_usage(ks, *usage);
}

void keep_status_figures(const core::Ks& ks) {
  if (ks.config.read_only || !ks.keychain.cached_account()) return;
  status_refresh_usage(ks);
  (void)log_and_ignore(has_pending_shares(ks));
}

namespace {

// What the last local recomputation of the usage took, for a core: it reads the whole tree under
// the database's read lock, which every write of the process waits for, so on a large account
// the next one waits longer than kUsageRecomputeDelay, in proportion (a burst of changes pays a
// small, fixed share of its time for it at any size).
constexpr int kUsageRecomputeSpacing = 20;
struct RecomputeCost {
  std::weak_ptr<const void> core;
  Clock::duration took{};
};
std::mutex g_recompute_cost_mu;
std::optional<RecomputeCost> g_recompute_cost;

Clock::duration usage_recompute_delay(const core::Ks& ks) {
  const std::shared_ptr<const void> core = ks.usage_refresh;
  std::lock_guard lock(g_recompute_cost_mu);
  if (!g_recompute_cost || g_recompute_cost->core.lock() != core) return kUsageRecomputeDelay;
  return std::max<Clock::duration>(kUsageRecomputeDelay,
                                   kUsageRecomputeSpacing * g_recompute_cost->took);
}

void note_usage_recompute(const core::Ks& ks, Clock::duration took) {
  std::lock_guard lock(g_recompute_cost_mu);
  g_recompute_cost = RecomputeCost{ks.usage_refresh, took};
}

}  // namespace

void schedule_usage_recompute(const core::Ks& ks, runtime::Runtime& rt) {
  {
    std::lock_guard lock(ks.usage_refresh->mu);
    if (ks.usage_refresh->value.recompute_scheduled) return;
    ks.usage_refresh->value.recompute_scheduled = true;
  }
  (void)rt.spawn_after(usage_recompute_delay(ks), [ks] {
    {
      std::lock_guard lock(ks.usage_refresh->mu);
      ks.usage_refresh->value.recompute_scheduled = false;
    }
    const auto started = Clock::now();
    status_refresh_usage(ks);
    note_usage_recompute(ks, Clock::now() - started);
  });
}

Clock::duration usage_refresh_wait(std::optional<Clock::time_point> last, Clock::time_point now) {
  if (!last) return Clock::duration::zero();
  const auto since = now - *last;
  if (since >= kUsageRefreshSpacing) return Clock::duration::zero();
  return kUsageRefreshSpacing - since;
}

void schedule_usage_refresh(const core::Ks& ks, runtime::Runtime& rt) {
  std::optional<Clock::time_point> last;
  {
    std::lock_guard lock(ks.usage_refresh->mu);
    if (ks.usage_refresh->value.refresh_scheduled) return;
    ks.usage_refresh->value.refresh_scheduled = true;
    last = ks.usage_refresh->value.last_refresh;
  }
  (void)rt.spawn_after(usage_refresh_wait(last, Clock::now()), [ks] {
    log_and_ignore(refresh_usage(ks));
    std::lock_guard lock(ks.usage_refresh->mu);
    ks.usage_refresh->value.refresh_scheduled = false;
    ks.usage_refresh->value.last_refresh = Clock::now();
  });
}

void status_subscriber_loop(const core::Ks& ks, runtime::Runtime& rt, core::EventReceiver receiver) {
  // A receive taken while gathering finished transfers that ended the gathering.
  std::optional<std::expected<core::CoreEvent, runtime::RecvError>> carried;
  // When the list of local changes was read last, and what that took.
  Clock::time_point last_reread_end{};
  Clock::duration last_reread_cost{};
  for (;;) {
    auto event = carried ? std::move(*carried) : receiver.recv(rt.stop_token());
    carried.reset();
    // Once the runtime stops nobody reads the status again, and the shutdown waits for this
    // loop: the events still queued are dropped, not worked through. A sync of 10,000 documents
    // leaves tens of thousands, each of which may cost a pass over the whole tree.
    if (rt.stop_token().stop_requested()) return;
    if (event) {
      if (FinishedTransfers done; done.add(*event)) {
        // A sync ends its transfers in bursts: those already queued behind this one leave the
        // record in one pass over its lists, not in a pass each (which made a push of many
        // documents cost the square of their number).
        for (;;) {
          auto next = receiver.try_recv();
          if (next && done.add(*next)) continue;
          if (next || !next.error().is_empty()) carried = std::move(next);
          break;
        }
        done.apply(ks);
        continue;
      }
      if (rereads_local_changes(*event)) {
        // A change of many files (a copy into the drive, an import) sends an event a file, and
        // each reads the whole list under the database's read lock, which every write of the
        // process waits for. Those queued behind this one are worked with it, and on a large
        // account the next reading waits a while after the last one (in proportion to what it
        // cost), gathering what comes meanwhile: the list follows a burst of changes a little
        // behind, and a burst pays a small, fixed share of its time for it at any size. Any
        // other event ends the wait; it is worked after the list, in its order.
        const auto due = last_reread_end + std::max<Clock::duration>(
                                                 kRereadFloor, kRereadSpacing * last_reread_cost);
        for (;;) {
          auto next = receiver.try_recv();
          if (next && rereads_local_changes(*next)) continue;
          if (!next && next.error().is_empty() && Clock::now() < due) {
            std::this_thread::sleep_for(std::min<Clock::duration>(due - Clock::now(), kRereadPeek));
            if (rt.stop_token().stop_requested()) return;
            continue;
          }
          if (next || !next.error().is_empty()) carried = std::move(next);
          break;
        }
        const auto started = Clock::now();
        log_and_ignore(update_status(ks, rt, *event));
        last_reread_end = Clock::now();
        last_reread_cost = last_reread_end - started;
        continue;
      }
      log_and_ignore(update_status(ks, rt, *event));
      continue;
    }
    if (!event.error().is_lagged()) return;
    // Lost events may have started or ended a sync: without a sync of this process running,
    // the progress they reported is stale.
    bool no_sync = false;
    if (ks.sync_guard->mu.try_lock()) {
      ks.sync_guard->mu.unlock();
      no_sync = true;
    }
    recompute_record(ks, rt, no_sync);
  }
}

}  // namespace ks::status
