#include "ks/status/usage.h"

#include <memory>
#include <mutex>

#include "ks/api/error_convert.h"
#include "ks/net/endpoints.h"
#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/tree_files.h"
#include "ks/tree/tree_shape.h"
#include "ks/tree/tree_terms.h"
#include "ks/tree/tree_usage.h"
#include "ks/diag/logging.h"
#include "ks/status/kept_figures.h"
#include "ks/status/status.h"
#include "ks/status/views.h"

namespace ks::status {

namespace {

inline constexpr std::string_view kUsageTarget = "vo_ra::service::usage";

template <class Body>
auto in_usage_span(std::string_view name, Body&& body) {
  diag::Span span;
  if (diag::log_enabled(diag::Level::Debug))
    span = diag::Span(diag::Level::Debug, kUsageTarget, name, {});
  auto entered = span.enter();
  return body();
}

}  // namespace

namespace {

core::UsageMeasured measured_from(const core::ReadTx& tx, const model::PublicKey& key) {
  const auto& base = tx->table<core::kBaseMetadata>();
  const auto& changes = tx->table<core::kLocalMetadata>();
  return {key, core::table_change(base), base.get().size(), core::table_change(changes),
          changes.get().size()};
}

struct UsageSums {
  std::uint64_t synced = 0, added = 0, freed = 0;
  // One file's share, counted in (`sign` 1) or taken out (-1).
  void count(std::uint64_t in_synced, std::uint64_t in_local, int sign) {
    const auto by = [&](std::uint64_t& sum, std::uint64_t v) { sum += sign > 0 ? v : 0 - v; };
    by(synced, in_synced);
    if (in_local > in_synced) by(added, in_local - in_synced);
    if (in_synced > in_local) by(freed, in_synced - in_local);
  }
};

UsageSums sums_of(const std::vector<UsageBreakdownEntry>& entries) {
  UsageSums s;
  for (const auto& e : entries) s.count(e.synced, e.local, 1);
  return s;
}

// The sums as a core measured them last, with what each file of the local view counts, so that
// they follow the local changes by the keys this process's commits touched
// (ks/core/local_changes.h): a file counts by its owner, its size and whether it is deleted,
// which it takes from its parents and, for an attachments folder, its document, so a touched
// file is measured again with every file below it and every attachments folder of it. The
// last-synced table changes with a sync, and then everything is measured again.
struct FollowedUsage {
  std::weak_ptr<const void> core;
  core::UsageMeasured from;
  std::uint64_t local_modified = 0;  // the local table's last change, as the journal names it
  tree::IdMap<std::uint64_t> synced, local;
  UsageSums sums;
};
std::mutex g_followed_mu;
std::optional<FollowedUsage> g_followed;
UsageMeasures g_measures;  // under g_followed_mu

std::uint64_t bytes_in(const tree::IdMap<std::uint64_t>& m, const base::Uuid& id) {
  auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

// `f` brought to the tables `tx` shows, from the keys touched since; false when it cannot be.
bool follow_usage(FollowedUsage& f, const core::Ks& ks, const core::ReadTx& tx,
                  const core::UsageMeasured& from) {
  if (f.from.owner != from.owner || f.from.base_modified != from.base_modified ||
      f.from.base_size != from.base_size)
    return false;
  const auto& changes = tx->table<core::kLocalMetadata>();
  auto touched = ks.local_changes->touched_between(f.local_modified, changes.last_modified());
  if (!touched) return false;
  auto view = status_local_view(tx.db());
  tree::IdSet seen;
  std::vector<base::Uuid> todo(touched->begin(), touched->end());
  while (!todo.empty()) {
    const base::Uuid id = todo.back();
    todo.pop_back();
    if (!seen.insert(id).second) continue;
    std::uint64_t now = 0;
    if (const model::SignedMeta* file = view.maybe_find(id)) {
      if (model::meta_owner(tree::meta_of(*file)) == from.owner) {
        auto deleted = tree::is_deleted(view, id);
        if (!deleted) return false;
        if (!*deleted) now = tree::size_with_allowance(tree::meta_of(*file));
      }
    }
    const std::uint64_t was = bytes_in(f.local, id), synced = bytes_in(f.synced, id);
    if (now != was) {
      f.sums.count(synced, was, -1);
      f.sums.count(synced, now, 1);
      if (now == 0) {
        f.local.erase(id);
      } else {
        f.local.insert_or_assign(id, now);
      }
    }
    for (auto kind : {tree::MetaTerm::Parent, tree::MetaTerm::Document}) {
      auto below = tree::ids_with_term(view, kind, tree::term_bytes(id));
      if (!below) return false;
      for (const auto& b : *below)
        if (b != id) todo.push_back(b);
    }
  }
  f.from = from;
  f.local_modified = changes.last_modified();
  return true;
}

model::UsageMetrics metrics_of(const UsageSums& s, std::optional<std::uint64_t> data_cap) {
  model::UsageMetrics m;
  m.synced = model::usage_item(s.synced);
  m.local = model::usage_item(s.synced + s.added - s.freed);
  m.added = model::usage_item(s.added);
  m.freed = model::usage_item(s.freed);
  if (data_cap) m.data_cap = model::usage_item(*data_cap);
  return m;
}

// The breakdown of the tables `tx` reads, from the core's memory when they have not moved since
// it was measured; `from` is what they show.
Result<std::shared_ptr<const std::vector<UsageBreakdownEntry>>> breakdown_in(
    const core::Ks& ks, const core::ReadTx& tx, const model::PublicKey& key,
    const core::UsageMeasured& from) {
  {
    std::lock_guard lock(ks.usage_refresh->mu);
    const auto& state = ks.usage_refresh->value;
    if (state.measured == from && state.breakdown) return state.breakdown;
  }
  const auto& base = tx->table<core::kBaseMetadata>();
  auto synced_tree = tree::CachingTree(tree::CoreTree(&base));
  auto synced = tree::owned_file_sizes(synced_tree, key);
  if (!synced) return std::unexpected(std::move(synced.error()));
  auto local_tree = status_local_view(tx.db());
  auto local = tree::owned_file_sizes(local_tree, key);
  if (!local) return std::unexpected(std::move(local.error()));
  std::vector<UsageBreakdownEntry> out;
  out.reserve(local->size() + synced->size());
  for (const auto& [id, bytes] : *local) {
    auto s = synced->find(id);
    out.push_back({id, s == synced->end() ? 0 : s->second, bytes});
  }
  for (const auto& [id, bytes] : *synced)
    if (!local->contains(id)) out.push_back({id, bytes, 0});
  {
    std::lock_guard lock(g_followed_mu);
    ++g_measures.whole;
    g_followed = FollowedUsage{ks.usage_refresh, from,
                               tx->table<core::kLocalMetadata>().last_modified(),
                               std::move(*synced), std::move(*local), sums_of(out)};
  }
  auto kept = std::make_shared<const std::vector<UsageBreakdownEntry>>(std::move(out));
  std::lock_guard lock(ks.usage_refresh->mu);
  ks.usage_refresh->value.measured = from;
  ks.usage_refresh->value.breakdown = kept;
  return kept;
}

// The sums alone, which is all the status shows: from the core's memory, else from the figures
// the last process that measured these very tables kept beside the database, else measured.
Result<UsageSums> usage_sums(const core::Ks& ks) {
  auto key = ks.keychain.cached_public_key();
  if (!key) return std::unexpected(std::move(key.error()));
  return core::in_read_transaction(ks, [&](const core::ReadTx& tx) -> Result<UsageSums> {
    const auto from = measured_from(tx, *key);
    {
      std::lock_guard lock(ks.usage_refresh->mu);
      const auto& state = ks.usage_refresh->value;
      if (state.measured == from && state.breakdown) return sums_of(*state.breakdown);
    }
    {
      std::lock_guard lock(g_followed_mu);
      if (auto& f = g_followed; f && f->core.lock() == ks.usage_refresh) {
        if (f->from == from && f->local_modified == tx->table<core::kLocalMetadata>().last_modified())
          return f->sums;
        if (follow_usage(*f, ks, tx, from)) {
          ++g_measures.followed;
          // Kept as a measure is: the next process starts from these tables, not from the ones
          // measured whole (a sync that changed only the local changes ends here).
          if (!ks.config.read_only) {
            const std::uint64_t values[] = {f->sums.synced, f->sums.added, f->sums.freed};
            write_kept_figures(tx->log().dir(), kUsageFiguresName, from, values);
          }
          return f->sums;
        }
        g_followed.reset();
      }
    }
    const auto& dir = tx->log().dir();
    if (auto kept = read_kept_figures(dir, kUsageFiguresName, from, 3))
      return UsageSums{(*kept)[0], (*kept)[1], (*kept)[2]};
    auto entries = breakdown_in(ks, tx, *key, from);
    if (!entries) return std::unexpected(std::move(entries.error()));
    const UsageSums s = sums_of(**entries);
    if (!ks.config.read_only) {
      const std::uint64_t values[] = {s.synced, s.added, s.freed};
      write_kept_figures(dir, kUsageFiguresName, from, values);
    }
    return s;
  });
}

}  // namespace

UsageMeasures usage_measures() {
  std::lock_guard lock(g_followed_mu);
  return g_measures;
}

Result<std::vector<UsageBreakdownEntry>> get_usage_breakdown(const core::Ks& ks) {
  return in_usage_span("get_usage_breakdown", [&]() -> Result<std::vector<UsageBreakdownEntry>> {
    auto key = ks.keychain.cached_public_key();
    if (!key) return std::unexpected(std::move(key.error()));
    return core::in_read_transaction(
        ks, [&](const core::ReadTx& tx) -> Result<std::vector<UsageBreakdownEntry>> {
          // The tables cannot change while this transaction reads them.
          auto entries = breakdown_in(ks, tx, *key, measured_from(tx, *key));
          if (!entries) return std::unexpected(std::move(entries.error()));
          return **entries;
        });
  });
}

Result<model::UsageMetrics> get_usage(const core::Ks& ks) {
  return in_usage_span("get_usage", [&]() -> Result<model::UsageMetrics> {
    auto sums = usage_sums(ks);
    if (!sums) return std::unexpected(std::move(sums.error()));
    std::optional<std::uint64_t> cap;
    {
      std::lock_guard lock(ks.usage_refresh->mu);
      cap = ks.usage_refresh->value.data_cap;
    }
    return metrics_of(*sums, cap);
  });
}

model::UsageMetrics compute_usage_metrics(const std::vector<UsageBreakdownEntry>& entries,
                                          std::optional<std::uint64_t> data_cap) {
  return metrics_of(sums_of(entries), data_cap);
}

Result<model::UsageMetrics> refresh_usage(const core::Ks& ks) {
  return in_usage_span("refresh_usage", [&]() -> Result<model::UsageMetrics> {
    auto account = ks.keychain.cached_account();
    if (!account) return std::unexpected(std::move(account.error()));
    auto reply = net::fetch_usage(ks.client, **account);
    if (!reply)
      return std::unexpected(api::ks_err_from_api_error<api::Route::GetUsage>(std::move(reply.error())));
    {
      std::lock_guard lock(ks.usage_refresh->mu);
      ks.usage_refresh->value.data_cap = reply->cap;
    }
    auto metrics = get_usage(ks);
    if (!metrics) return metrics;
    set_usage(ks, *metrics);
    return metrics;
  });
}

}  // namespace ks::status
