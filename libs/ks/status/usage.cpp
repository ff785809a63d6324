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

model::UsageMetrics compute_usage_metrics(const std::vector<UsageBreakdownEntry>& entries,
                                          std::optional<std::uint64_t> data_cap) {
  std::uint64_t synced = 0, added = 0, freed = 0;
  for (const auto& e : entries) {
    synced += e.synced;
    if (e.local > e.synced) added += e.local - e.synced;
    if (e.synced > e.local) freed += e.synced - e.local;
  }
  model::UsageMetrics m;
  m.synced = model::usage_item(synced);
  m.local = model::usage_item(synced + added - freed);
  m.added = model::usage_item(added);
  m.freed = model::usage_item(freed);
  if (data_cap) m.data_cap = model::usage_item(*data_cap);
  return m;
}

Result<std::vector<UsageBreakdownEntry>> get_usage_breakdown(const core::Ks& ks) {
  return in_usage_span("get_usage_breakdown", [&]() -> Result<std::vector<UsageBreakdownEntry>> {
    auto key = ks.keychain.cached_public_key();
    if (!key) return std::unexpected(std::move(key.error()));
    return core::in_read_transaction(
        ks, [&](const core::ReadTx& tx) -> Result<std::vector<UsageBreakdownEntry>> {
          const auto& base = tx->table<core::kBaseMetadata>();
          const auto& changes = tx->table<core::kLocalMetadata>();
          // The tables cannot change while this transaction reads them.
          const core::UsageMeasured from{*key, core::table_change(base), base.get().size(),
                                         core::table_change(changes), changes.get().size()};
          {
            std::lock_guard lock(ks.usage_refresh->mu);
            const auto& state = ks.usage_refresh->value;
            if (state.measured == from && state.breakdown) return *state.breakdown;
          }
          auto synced_tree = tree::CachingTree(tree::CoreTree(&base));
          auto synced = tree::owned_file_sizes(synced_tree, *key);
          if (!synced) return std::unexpected(std::move(synced.error()));
          auto local_tree = status_local_view(tx.db());
          auto local = tree::owned_file_sizes(local_tree, *key);
          if (!local) return std::unexpected(std::move(local.error()));
          std::vector<UsageBreakdownEntry> out;
          out.reserve(local->size() + synced->size());
          for (const auto& [id, bytes] : *local) {
            auto s = synced->find(id);
            out.push_back({id, s == synced->end() ? 0 : s->second, bytes});
          }
          for (const auto& [id, bytes] : *synced)
            if (!local->contains(id)) out.push_back({id, bytes, 0});
          auto kept = std::make_shared<const std::vector<UsageBreakdownEntry>>(out);
          std::lock_guard lock(ks.usage_refresh->mu);
          ks.usage_refresh->value.measured = from;
          ks.usage_refresh->value.breakdown = std::move(kept);
          return out;
        });
  });
}

Result<model::UsageMetrics> get_usage(const core::Ks& ks) {
  return in_usage_span("get_usage", [&]() -> Result<model::UsageMetrics> {
    auto entries = get_usage_breakdown(ks);
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::optional<std::uint64_t> cap;
    {
      std::lock_guard lock(ks.usage_refresh->mu);
      cap = ks.usage_refresh->value.data_cap;
    }
    return compute_usage_metrics(*entries, cap);
  });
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
