#include "ks/sync/prune.h"

#include <utility>
#include <vector>

#include "ks/api/error_convert.h"
#include "ks/net/endpoints.h"
#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/tree/edits.h"
#include "ks/tree/tree_shape.h"
#include "ks/service/copies.h"
#include "ks/service/files_frame.h"
#include "ks/diag/logging.h"
#include "ks/sync/push.h"

namespace ks::sync {

namespace {

namespace m = model;
using base::Uuid;

struct PruneBody {
  Uuid id;
  m::Hmac hmac;
};

struct PrunePlan {
  tree::IdSet pruned;
  // (file, the folder it goes back to)
  std::vector<std::pair<Uuid, Uuid>> move_back;
  // Files of this device's own that go under the root.
  std::vector<Uuid> rescue;
  std::vector<PruneBody> bodies;
};

Result<PrunePlan> plan_prune(service::WriteView& view, const core::MetadataTable& base,
                             const core::MetadataTable& local, const std::set<Uuid>& server,
                             const std::optional<Uuid>& root) {
  PrunePlan plan;
  for (const auto& id : base.keys())
    if (!server.contains(id) && id != root) plan.pruned.insert(id);
  if (plan.pruned.empty()) return plan;

  tree::IdMap<std::vector<Uuid>> attachments;
  for (const auto& id : view.tree_ids()) {
    const m::SignedMeta* f = view.maybe_find(id);
    if (!f) return fail(KsErrKind::FileNonexistent);
    if (const auto* of = m::meta_attachment_of(tree::meta_of(*f))) attachments[of->id].push_back(id);
  }

  std::vector<Uuid> stack(plan.pruned.begin(), plan.pruned.end());
  while (!stack.empty()) {
    const Uuid at = stack.back();
    stack.pop_back();
    auto kids = tree::children(view, at);
    if (!kids) return std::unexpected(std::move(kids.error()));
    std::vector<Uuid> taken;
    for (const auto& child : *kids) {
      const m::SignedMeta* f = view.maybe_find(child);
      if (!f) return fail(KsErrKind::FileNonexistent);
      const auto* of = m::meta_attachment_of(tree::meta_of(*f));
      if (of && server.contains(of->id)) continue;
      taken.push_back(child);
    }
    if (auto it = attachments.find(at); it != attachments.end())
      taken.insert(taken.end(), it->second.begin(), it->second.end());
    for (const auto& id : taken) {
      if (server.contains(id) || id == root) continue;
      if (plan.pruned.insert(id).second) stack.push_back(id);
    }
  }

  // Files made here and not pushed yet are this device's alone: the topmost of each group below a
  // lost folder goes under the root with everything of its own below it.
  auto local_only = [&](const Uuid& id) { return local.get(id) && !base.get(id); };
  if (root) {
    for (const auto& id : local.keys()) {
      if (!local_only(id) || !plan.pruned.contains(id)) continue;
      const m::Meta& meta = tree::meta_of(*view.maybe_find(id));
      if (m::meta_is_deleted(meta) || m::meta_attachment_of(meta)) continue;
      const Uuid parent = m::meta_parent(meta);
      if (local_only(parent) && plan.pruned.contains(parent)) continue;
      plan.rescue.push_back(id);
    }
    for (const auto& id : plan.rescue) {
      plan.pruned.erase(id);
      auto below = tree::descendants(view, id);
      if (!below) return std::unexpected(std::move(below.error()));
      for (const auto& d : *below)
        if (local_only(d)) plan.pruned.erase(d);
    }
  }

  for (const auto& id : local.keys()) {
    const m::SignedMeta* synced = base.get(id);
    if (!synced || plan.pruned.contains(id)) continue;
    const m::SignedMeta* current = view.maybe_find(id);
    if (!current) return fail(KsErrKind::FileNonexistent);
    if (!plan.pruned.contains(m::meta_parent(tree::meta_of(*current)))) continue;
    const Uuid synced_parent = m::meta_parent(tree::meta_of(*synced));
    if (!plan.pruned.contains(synced_parent)) {
      plan.move_back.emplace_back(id, synced_parent);
    } else if (root) {
      // Moved here into a folder that is gone, from one that is gone too: nowhere to go back to.
      plan.rescue.push_back(id);
    }
  }

  for (const auto& id : plan.pruned) {
    if (const m::SignedMeta* synced = base.get(id))
      if (const auto& h = m::meta_doc_hmac(tree::meta_of(*synced))) plan.bodies.push_back({id, *h});
    if (const m::SignedMeta* current = local.get(id))
      if (const auto& h = m::meta_doc_hmac(tree::meta_of(*current))) plan.bodies.push_back({id, *h});
  }
  return plan;
}

// Under the root, keeping its name unless a live file there has it; then the copy-name rule
// ("x copy.md", "x copy 2.md", ...) finds one that is free.
Result<void> rescue_under_root(service::WriteView& view, const Uuid& root, const Uuid& id,
                               core::Keychain& keychain) {
  if (auto r = tree::rekey_file(view, id, root, keychain); !r) return r;
  auto name = tree::file_name(view, id, keychain);
  if (!name) return std::unexpected(std::move(name.error()));
  auto kids = tree::children(view, root);
  if (!kids) return std::unexpected(std::move(kids.error()));
  std::set<std::string> taken;
  for (const auto& kid : *kids) {
    if (kid == id) continue;
    const m::SignedMeta* f = view.maybe_find(kid);
    if (!f || m::meta_is_deleted(tree::meta_of(*f))) continue;
    auto n = tree::file_name(view, kid, keychain);
    if (!n) return std::unexpected(std::move(n.error()));
    taken.insert(std::move(*n));
  }
  if (!taken.contains(*name)) return {};
  const auto components = service::parse_name_components(*name);
  for (std::uint64_t n = 1;; ++n) {
    std::string candidate = service::name_with_copy_number(components, n);
    if (!taken.contains(candidate)) return tree::stage_rename_staged(view, id, candidate, keychain);
  }
}

}  // namespace

Result<PruneReport> prune_with_server_ids(const core::Ks& ks, const std::set<Uuid>& server_ids) {
  std::vector<PruneBody> bodies;
  auto report = core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<PruneReport> {
    const auto root = tx->table<core::kRoot>().get();
    const core::CoreV5& ro = tx.db();
    const auto& base = ro.table<core::kBaseMetadata>();
    const auto& local = ro.table<core::kLocalMetadata>();
    PrunePlan plan;
    {
      auto view = service::local_view(tx.db());
      auto planned = plan_prune(view, base, local, server_ids, root);
      if (!planned) return std::unexpected(std::move(planned.error()));
      plan = std::move(*planned);
    }
    PruneReport out{plan.pruned.size(), plan.move_back.size(), plan.rescue.size()};
    if (plan.pruned.empty()) return out;

    auto keychain = ks.keychain;
    {
      auto view = service::local_view(tx.db());
      for (const auto& [id, parent] : plan.move_back)
        if (auto r = tree::rekey_file(view, id, parent, keychain); !r)
          return std::unexpected(r.error());
      for (const auto& id : plan.rescue) {
        if (auto r = rescue_under_root(view, *root, id, keychain); !r)
          return std::unexpected(r.error());
        KS_LOG(diag::Level::Warn, kSyncerTarget,
               "moved a file of this device's own under the root: the server lost its folder",
               diag::field("id", id));
      }
    }
    for (const auto& id : plan.pruned) {
      if (auto r = unexpected_error(tx->table<core::kBaseMetadata>().remove(id)); !r)
        return std::unexpected(r.error());
      if (auto r = unexpected_error(tx->table<core::kLocalMetadata>().remove(id)); !r)
        return std::unexpected(r.error());
    }
    bodies = std::move(plan.bodies);
    core::meta_changed(ks.events, core::actor::Sync{});
    return out;
  });
  if (!report) return report;
  // The bodies go once no table names them; one left behind is the store clean-up's.
  for (const auto& b : bodies)
    if (auto r = ks.docs.delete_doc_file(b.id, b.hmac); !r) return std::unexpected(r.error());
  return report;
}

Result<void> prune_deleted(const core::Ks& ks) {
  auto account = ks.keychain.cached_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto reply = net::fetch_file_ids(ks.client, **account);
  if (!reply) {
    return std::unexpected(
        api::ks_err_from_api_error<api::Route::GetFileIds>(std::move(reply.error())));
  }
  auto report = prune_with_server_ids(ks, reply->ids);
  if (!report) return std::unexpected(std::move(report.error()));
  return {};
}

}  // namespace ks::sync
