#include "ks/sync/background.h"

#include <chrono>
#include <thread>
#include <utility>

#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/core_tree.h"
#include "ks/model/document_content.h"
#include "ks/tree/tree_keys.h"
#include "ks/tree/tree_shape.h"
#include "ks/runtime/runtime.h"
#include "ks/service/files.h"
#include "ks/sync/usernames.h"

namespace ks::sync {

void start_background_work(const core::Ks& ks, runtime::Runtime& runtime) {
  const auto stop = runtime.stop_token();
  runtime.spawn_blocking([ks, stop] { background_sync_loop(ks, stop); });
  runtime.spawn_blocking([ks, stop] { background_sync_select(ks, stop); });
  runtime.spawn_blocking([ks, stop] { background_doc_prefetch(ks, stop); });
}

namespace {

namespace m = model;
using namespace std::chrono_literals;

// The tasks wake this often to see whether the runtime is shutting down.
constexpr auto kStopCheck = 100ms;

// Sleeps `d`, or less when the runtime stops; true when it was not asked to stop.
bool background_sleep(std::stop_token stop, std::chrono::steady_clock::duration d) {
  const auto until = std::chrono::steady_clock::now() + d;
  while (!stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) return true;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, kStopCheck));
  }
  return false;
}

bool is_user_change(const core::CoreEvent& e) {
  if (const auto* c = std::get_if<core::core_event::MetadataChanged>(&e))
    return !std::holds_alternative<core::actor::Sync>(c->actor);
  if (const auto* w = std::get_if<core::core_event::DocumentWritten>(&e))
    return !std::holds_alternative<core::actor::Sync>(w->actor);
  return false;
}

bool is_sync_end(const core::CoreEvent& e) {
  const auto* s = std::get_if<core::core_event::Sync>(&e);
  return s && std::holds_alternative<core::sync_increment::SyncFinished>(s->increment);
}

void background_log_failure(Result<void> r) {
  if (!r) log_and_ignore(unexpected_error(std::move(r)));
}

}  // namespace

bool background_dirty_check(const core::Ks& ks) {
  return !service::list_file_ids_of_table(ks).empty();
}

void background_sync_loop(const core::Ks& ks, std::stop_token stop) {
  auto rx = core::subscribe(ks.events);
  while (background_sleep(stop, 500ms)) {
    bool due = false;
    for (;;) {
      auto e = rx.try_recv();
      if (e) {
        due |= is_user_change(*e);
      } else if (e.error().is_lagged()) {
        due |= background_dirty_check(ks);
      } else if (e.error().is_closed()) {
        return;
      } else {
        break;
      }
    }
    while (!due && !stop.stop_requested()) {
      auto e = rx.recv_for(kStopCheck);
      if (e) {
        due = is_user_change(*e);
      } else if (e.error().is_lagged()) {
        due = background_dirty_check(ks);
      } else if (e.error().is_closed()) {
        return;
      }
    }
    if (due && !stop.stop_requested()) background_log_failure(ks.sync());
  }
}

void background_sync_select(const core::Ks& ks, std::stop_token stop) {
  // The two descriptions of this loop disagree on its first minutes: one waits 15 s of quiet and
  // then the whole 300 s period (a first pull some 315 s after start-up), the other syncs every
  // 3 s for the first 15 s. The first leaves a fresh core blind to the server for five minutes
  // unless the user changes something; the second costs five syncs for one start. We take the
  // first's rhythm after a single sync at start-up, which is what the drive does too. A core
  // without an account has nothing to sync yet.
  if (ks.keychain.cached_account() && !stop.stop_requested()) background_log_failure(ks.sync());
  while (!stop.stop_requested()) {
    for (;;) {
      const auto since = *ks.last_activity->read();
      const auto now = std::chrono::steady_clock::now();
      const auto quiet = now > since ? now - since : std::chrono::steady_clock::duration::zero();
      if (std::chrono::duration_cast<std::chrono::seconds>(quiet) >= 15s) break;
      if (!background_sleep(stop, 3s)) return;
    }
    // The period, or sooner when someone wakes the sync.
    const auto until = std::chrono::steady_clock::now() + 300s;
    while (std::chrono::steady_clock::now() < until) {
      if (stop.stop_requested()) return;
      if (ks.sync_wakeup->wait_for(kStopCheck)) break;
    }
    if (stop.stop_requested()) return;
    background_log_failure(ks.sync());
  }
}

Result<std::vector<net::DocFetch>> prefetch_candidates(const core::Ks& ks) {
  std::vector<net::DocFetch> out;
  auto tx = core::ro_transaction(ks);
  const auto root = tx->table<core::kRoot>().get();
  if (!root) return out;
  tree::CachingTree synced(tree::CoreTree(&tx->table<core::kBaseMetadata>()));
  auto below = tree::descendants(synced, *root);
  if (!below) return std::unexpected(std::move(below.error()));
  auto keychain = ks.keychain;
  for (const auto& id : *below) {
    const m::SignedMeta* f = synced.maybe_find(id);
    if (!f) return fail(KsErrKind::FileNonexistent);
    const m::Meta& meta = tree::meta_of(*f);
    if (!m::is_document(m::meta_file_type(meta))) continue;
    auto deleted = tree::is_deleted(synced, id);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) continue;
    const auto& hmac = m::meta_doc_hmac(meta);
    // Without an HMAC there is nothing to fetch; a stored version is not fetched again.
    if (!hmac || ks.docs.doc_file_exists(id, *hmac)) continue;
    auto name = tree::file_name(synced, id, keychain);
    if (!name) return std::unexpected(std::move(name.error()));
    if (!name->ends_with(".md") && !name->ends_with(".svg")) continue;
    auto key = tree::decrypt_key(synced, id, keychain);
    if (!key) return std::unexpected(std::move(key.error()));
    net::FetchedBodyCheck check =
        [key = *key, h = *hmac](const m::EncryptedDocument& b) -> Result<void> {
      auto content = m::decrypt_checked_document(key, b, h);
      if (!content) return std::unexpected(std::move(content.error()));
      return {};
    };
    out.push_back(net::DocFetch{id, *hmac, std::move(check)});
  }
  return out;
}

Result<void> prefetch_pass(const core::Ks& ks) {
  auto candidates = prefetch_candidates(ks);
  if (!candidates) return std::unexpected(std::move(candidates.error()));
  for (const auto& c : *candidates) {
    auto r = net::fetch_doc(ks, c.id, c.hmac, c.check);
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

void background_doc_prefetch(const core::Ks& ks, std::stop_token stop) {
  auto rx = core::subscribe(ks.events);
  while (!stop.stop_requested()) {
    auto e = rx.recv_for(kStopCheck);
    if (!e && e.error().is_closed()) return;
    if (!e && e.error().is_empty()) continue;
    if (e && !is_sync_end(*e)) continue;
    background_log_failure(prefetch_pass(ks));
    background_log_failure(fetch_usernames(ks));
  }
}

}  // namespace ks::sync
