#include "ks/sync/held_back.h"

#include <algorithm>
#include <mutex>

#include "base/debug.h"
#include "ks/core/ks.h"
#include "ks/diag/logging.h"
#include "ks/sync/blame.h"
#include "ks/sync/push.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/validate.h"

namespace ks::sync {

namespace {
// Whether `theirs` leaves a link to the file as sound as `kept` does: the rules on links read
// only the file's owner, whether it is there (its folder, its deletion) and who it is shared with.
bool keeps_what_links_read(const model::Meta& kept, const model::Meta& theirs) {
  return model::meta_owner(kept) == model::meta_owner(theirs) &&
         model::meta_parent(kept) == model::meta_parent(theirs) &&
         model::meta_is_deleted(kept) == model::meta_is_deleted(theirs) &&
         model::meta_user_access_keys(kept) == model::meta_user_access_keys(theirs);
}
}  // namespace

std::vector<base::Uuid> held_back_changes(
    const core::MetadataTable& base, const core::MetadataTable& local,
    const std::vector<std::pair<base::Uuid, std::string>>& refused, const model::PublicKey& account,
    const std::vector<base::Uuid>& refused_owner_changes,
    std::span<const model::SignedMeta> refused_records) {
  std::vector<base::Uuid> out;
  tree::IdSet held;
  for (const auto& [id, why] : refused) {
    if (!local.get(id)) continue;
    KS_LOG(diag::Level::Warn, kSyncerTarget,
           "local change held back: the server's record of the file was refused",
           diag::field("id", id), diag::field("reason", why));
    out.push_back(id);
    held.insert(id);
  }
  // The server holds its own record of a refused file, which this device did not take in: a
  // live link to it may break a rule there that the version kept here does not (the file moved
  // into a folder of the link's owner makes the link one to the owner's own file). The server
  // would refuse every push with it, so the link waits with the file. A record that keeps all
  // that the rules on links read of their file (its owner, its folder, its deletion and its
  // grants) as the last-synced version has them, an edit or a rename by a writer whose grant
  // this device cannot see, breaks none there that this version keeps, and the link goes.
  if (refused.empty()) return out;
  tree::IdSet refused_ids;
  for (const auto& [id, why] : refused) refused_ids.insert(id);
  for (const auto& f : refused_records) {
    const model::SignedMeta* was = base.get(tree::signed_id(f));
    if (was && keeps_what_links_read(tree::meta_of(*was), tree::meta_of(f)))
      refused_ids.erase(tree::signed_id(f));
  }
  for (const auto& [id, change] : local.get()) {
    if (held.contains(id) || model::meta_is_deleted(tree::meta_of(change))) continue;
    const auto* link = model::as_link(model::meta_file_type(tree::meta_of(change)));
    if (!link || !refused_ids.contains(link->target)) continue;
    KS_LOG(diag::Level::Warn, kSyncerTarget,
           "local change held back: it links to a file whose server record was refused",
           diag::field("id", id), diag::field("target", link->target));
    out.push_back(id);
    held.insert(id);
  }
  // A refused record that gives a folder another owner: the server holds the folder in another's
  // tree, and a change made here below it still names the owner this device knows, which the
  // server refuses (its owner differs from its folder's) on every push. It waits with the folder.
  if (!refused_owner_changes.empty()) {
    const tree::IdSet moved(refused_owner_changes.begin(), refused_owner_changes.end());
    std::vector<model::SignedMeta> changes;
    for (const auto& [id, change] : local.get()) changes.push_back(change);
    const auto view = tree::stage(tree::CoreTree(&base), tree::MetaList(std::move(changes)));
    for (const auto& [id, change] : local.get()) {
      if (held.contains(id)) continue;
      auto up = tree::ancestors(view, id);
      if (!up) continue;
      const auto above = std::find_if(up->begin(), up->end(),
                                      [&](const base::Uuid& f) { return moved.contains(f); });
      if (above == up->end()) continue;
      KS_LOG(diag::Level::Warn, kSyncerTarget,
             "local change held back: it lies below a folder whose server record was refused",
             diag::field("id", id), diag::field("folder", *above));
      out.push_back(id);
      held.insert(id);
    }
  }
  // The server holds a refused file where its record puts it, though this device shows it
  // elsewhere or not at all (a file it never took in): a file put here at the same place, in the
  // same folder under the same name, breaks a rule there that it breaks nowhere here, and the
  // server would refuse every push with it. It waits until the record is taken, when the merge
  // gives one of the two another name; a file already there in the last-synced version stays
  // where it is and goes.
  for (const auto& f : refused_records) {
    const model::Meta& theirs = tree::meta_of(f);
    if (model::meta_is_deleted(theirs) || tree::is_root(theirs)) continue;
    const base::Uuid& taken = tree::signed_id(f);
    for (const auto& [id, change] : local.get()) {
      if (id == taken || held.contains(id)) continue;
      const model::Meta& ours = tree::meta_of(change);
      if (model::meta_is_deleted(ours) || model::meta_parent(ours) != model::meta_parent(theirs) ||
          model::meta_name(ours).hmac != model::meta_name(theirs).hmac)
        continue;
      if (const model::SignedMeta* was = base.get(id)) {
        const model::Meta& synced = tree::meta_of(*was);
        if (!model::meta_is_deleted(synced) &&
            model::meta_parent(synced) == model::meta_parent(ours) &&
            model::meta_name(synced).hmac == model::meta_name(ours).hmac)
          continue;
      }
      KS_LOG(diag::Level::Warn, kSyncerTarget,
             "local change held back: the server holds a file whose record was refused at its "
             "place",
             diag::field("id", id), diag::field("refused", taken));
      out.push_back(id);
      held.insert(id);
    }
  }
  if (held.empty()) return out;
  // What goes without the held changes must make a tree the server takes. A folder moved into
  // another owner's folder gives what it holds that owner, so it cannot go while the change of
  // one of those files waits: each change the tree sent without the held ones would break is
  // held back too, until it holds.
  for (std::size_t round = 0; round <= local.get().size(); ++round) {
    std::vector<model::SignedMeta> sent;
    for (const auto& [id, change] : local.get())
      if (!held.contains(id)) sent.push_back(change);
    if (sent.empty()) break;
    tree::CachingTree view(tree::stage(tree::CoreTree(&base), tree::MetaList(std::move(sent))));
    auto valid = tree::validate_shape(view, account, true);
    if (valid) break;
    const auto more = blame(valid.error(), view, [&](const base::Uuid& id) {
      return local.get(id) != nullptr && !held.contains(id);
    });
    if (more.empty()) break;
    for (const auto& id : more) {
      KS_LOG(diag::Level::Warn, kSyncerTarget,
             "local change held back: it cannot go without a change held back",
             diag::field("id", id),
             diag::field("failure", base::debug_string(valid.error().kind())));
      out.push_back(id);
      held.insert(id);
    }
  }
  return out;
}

std::string held_back_changes_summary(const core::Ks& ks) {
  std::lock_guard lock(ks.sync_guard->mu);
  const std::size_t n = ks.sync_guard->value.held_back.size();
  if (n == 0) return {};
  if (n == 1)
    return "1 local change is held back until the server's record of its file can be taken; "
           "the log names the file";
  return std::to_string(n) +
         " local changes are held back until the server's records of their files can be taken; "
         "the log names each file";
}

}  // namespace ks::sync
