#include "ks/status/usage.h"

#include <memory>
#include <mutex>

#include "ks/api/error_convert.h"
#include "ks/net/endpoints.h"
#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/tree/core_tree.h"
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
  auto kept = std::make_shared<const std::vector<UsageBreakdownEntry>>(std::move(out));
  std::lock_guard lock(ks.usage_refresh->mu);
  ks.usage_refresh->value.measured = from;
  ks.usage_refresh->value.breakdown = kept;
  return kept;
}

struct UsageSums {
  std::uint64_t synced = 0, added = 0, freed = 0;
};

UsageSums sums_of(const std::vector<UsageBreakdownEntry>& entries) {
  UsageSums s;
  for (const auto& e : entries) {
    s.synced += e.synced;
    if (e.local > e.synced) s.added += e.local - e.synced;
    if (e.synced > e.local) s.freed += e.synced - e.local;
  }
  return s;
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
