#include "ks/sync/prune.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ks/api/error_convert.h"
#include "ks/net/endpoints.h"
#include "ks/core/transactions.h"
#include "ks/core/ks.h"
#include "ks/core/mark_file.h"
#include "ks/core/usage_measured.h"
#include "ks/tree/edits.h"
#include "ks/tree/tree_shape.h"
#include "ks/service/copies.h"
#include "ks/service/files_frame.h"
#include "ks/diag/logging.h"
#include "ks/model/document_content.h"
#include "ks/sync/access_check.h"
#include "ks/sync/merge_contents.h"
#include "ks/sync/push.h"

namespace ks::sync {

namespace {

namespace m = model;
using base::Uuid;

// An edit of a document the prune removes, kept as a new document in `home`.
struct PrunedEdit {
  Uuid id;
  Uuid home;
};

struct PrunePlan {
  tree::IdSet pruned;
  // (file, the folder it goes back to)
  std::vector<std::pair<Uuid, Uuid>> move_back;
  // Files that go under the root: this device's own, and those the server still lists whose
  // folder it lost.
  std::vector<Uuid> rescue;
  std::vector<PrunedEdit> kept;
  // (attachments folder made here, the kept document whose copy it follows)
  std::vector<std::pair<Uuid, Uuid>> follow;
  std::vector<PrunedBody> bodies;
};

// The nearest folder above `id` (by this device's parents) that stays and this account may write,
// else the root.
Result<std::optional<Uuid>> edit_home(service::WriteView& view, const tree::IdSet& pruned,
                                          const m::PublicKey& account, const Uuid& id,
                                          const std::optional<Uuid>& root) {
  tree::IdSet passed{id};
  const m::SignedMeta* f = view.maybe_find(id);
  for (Uuid cur = f ? m::meta_parent(tree::meta_of(*f)) : id; passed.insert(cur).second;) {
    const m::SignedMeta* up = view.maybe_find(cur);
    if (!up) break;
    const m::Meta& meta = tree::meta_of(*up);
    if (!pruned.contains(cur) && m::is_folder(m::meta_file_type(meta))) {
      auto gone = tree::is_deleted(view, cur);
      if (!gone) return std::unexpected(std::move(gone.error()));
      if (!*gone) {
        auto ok = may_write_into(view, view, account, cur);
        if (!ok) return std::unexpected(std::move(ok.error()));
        if (*ok) return std::optional(cur);
      }
    }
    if (tree::is_root(meta)) break;
    cur = m::meta_parent(meta);
  }
  return root;
}

// `gone`: the last-synced files that go; `listed`: whether a file below one of them stays all the
// same (the server still lists it).
template <class Listed>
Result<PrunePlan> plan_prune(service::WriteView& view, const core::MetadataTable& base,
                             const core::MetadataTable& local, tree::IdSet gone, Listed&& listed,
                             const std::optional<Uuid>& root, const m::PublicKey& account) {
  PrunePlan plan;
  plan.pruned = std::move(gone);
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
      if (of && listed(of->id)) continue;
      taken.push_back(child);
    }
    if (auto it = attachments.find(at); it != attachments.end())
      taken.insert(taken.end(), it->second.begin(), it->second.end());
    for (const auto& id : taken) {
      if (listed(id) || id == root) continue;
      if (plan.pruned.insert(id).second) stack.push_back(id);
    }
  }

  // Edits this device has not pushed of documents that go: the server never saw them, so they
  // stay as copies (the body of the removed version goes with it below).
  for (const auto& id : plan.pruned) {
    const m::SignedMeta* synced = base.get(id);
    const m::SignedMeta* mine = local.get(id);
    if (!synced || !mine) continue;
    const m::Meta& meta = tree::meta_of(*mine);
    if (!m::is_document(m::meta_file_type(meta))) continue;
    const auto& hmac = m::meta_doc_hmac(meta);
    if (!hmac || m::same_hmac(hmac, m::meta_doc_hmac(tree::meta_of(*synced)))) continue;
    // Deleted here, the edit goes with the deletion.
    auto here = tree::is_deleted(view, id);
    if (!here) return std::unexpected(std::move(here.error()));
    if (*here) continue;
    auto home = edit_home(view, plan.pruned, account, id, root);
    if (!home) return std::unexpected(std::move(home.error()));
    if (!*home) {
      KS_LOG(diag::Level::Error, kSyncerTarget,
             "the prune found no writable folder for a local edit", diag::field("document", id));
      continue;
    }
    plan.kept.push_back({id, **home});
  }

  // Files made here and not pushed yet are this device's alone: the topmost of each group below a
  // lost folder goes under the root with everything of its own below it, and a document with its
  // attachments folder.
  auto local_only = [&](const Uuid& id) { return local.get(id) && !base.get(id); };
  // Taken out of the prune set, with everything of this device's own below.
  tree::IdSet staying;
  auto keep_group = [&](const Uuid& id) -> Result<bool> {
    if (!staying.insert(id).second) return false;
    plan.pruned.erase(id);
    auto below = tree::descendants(view, id);
    if (!below) return std::unexpected(std::move(below.error()));
    for (const auto& d : *below)
      if (local_only(d)) plan.pruned.erase(d);
    return true;
  };
  auto rescue = [&](const Uuid& id) -> Result<void> {
    auto fresh = keep_group(id);
    if (!fresh) return std::unexpected(std::move(fresh.error()));
    if (*fresh) plan.rescue.push_back(id);
    return {};
  };
  // An attachments folder made here belongs to its document: it goes with the copy that keeps
  // the document's edit, and what it holds with it.
  for (const auto& kept : plan.kept) {
    auto it = attachments.find(kept.id);
    if (it == attachments.end()) continue;
    for (const auto& folder : it->second) {
      if (!local_only(folder) || !plan.pruned.contains(folder)) continue;
      if (m::meta_is_deleted(tree::meta_of(*view.maybe_find(folder)))) continue;
      auto fresh = keep_group(folder);
      if (!fresh) return std::unexpected(std::move(fresh.error()));
      if (*fresh) plan.follow.emplace_back(folder, kept.id);
    }
  }
  if (root) {
    std::vector<Uuid> own;
    for (const auto& id : local.keys()) {
      if (!local_only(id) || !plan.pruned.contains(id)) continue;
      const m::Meta& meta = tree::meta_of(*view.maybe_find(id));
      if (m::meta_is_deleted(meta) || m::meta_attachment_of(meta)) continue;
      const Uuid parent = m::meta_parent(meta);
      if (local_only(parent) && plan.pruned.contains(parent)) continue;
      own.push_back(id);
    }
    auto rescue_with_attachments = [&](const Uuid& id) -> Result<void> {
      if (auto r = rescue(id); !r) return r;
      if (auto it = attachments.find(id); it != attachments.end())
        for (const auto& folder : it->second)
          if (plan.pruned.contains(folder))
            if (auto r = rescue(folder); !r) return r;
      return {};
    };
    for (const auto& id : own)
      if (auto r = rescue_with_attachments(id); !r) return std::unexpected(std::move(r.error()));
    // An attachments folder made here that still goes has lost its document with nothing kept
    // of it; what was made inside is this device's all the same and goes under the root. What
    // lies in one deleted here, or whose document was deleted here, goes with the deletion.
    std::vector<Uuid> orphans;
    for (const auto& id : local.keys()) {
      if (!local_only(id) || !plan.pruned.contains(id)) continue;
      const m::Meta& meta = tree::meta_of(*view.maybe_find(id));
      if (m::meta_is_deleted(meta) || m::meta_attachment_of(meta)) continue;
      const Uuid parent = m::meta_parent(meta);
      if (!local_only(parent) || !plan.pruned.contains(parent)) continue;
      if (!m::meta_attachment_of(tree::meta_of(*view.maybe_find(parent)))) continue;
      auto gone = tree::is_deleted(view, parent);
      if (!gone) return std::unexpected(std::move(gone.error()));
      if (!*gone) orphans.push_back(id);
    }
    for (const auto& id : orphans)
      if (auto r = rescue_with_attachments(id); !r) return std::unexpected(std::move(r.error()));
  }

  // What stays must not hang below what goes: a file changed here goes back to the folder it was
  // synced in when that stays; else it, or a file the server still lists below a folder it lost,
  // goes under the root. A file deleted here too: what was made or moved into it here takes its
  // key and name through it, and the merge reads them; its deletion stays for the merge to judge.
  for (const auto& id : view.tree_ids()) {
    if (plan.pruned.contains(id) || staying.contains(id) || id == root) continue;
    const m::SignedMeta* current = view.maybe_find(id);
    if (!current) return fail(KsErrKind::FileNonexistent);
    const m::Meta& meta = tree::meta_of(*current);
    if (!plan.pruned.contains(m::meta_parent(meta))) continue;
    const m::SignedMeta* synced = base.get(id);
    if (synced && local.get(id)) {
      const Uuid synced_parent = m::meta_parent(tree::meta_of(*synced));
      if (!plan.pruned.contains(synced_parent) && view.maybe_find(synced_parent)) {
        plan.move_back.emplace_back(id, synced_parent);
        continue;
      }
    }
    // The top of a share this account received stays where the server has it, as a share whose
    // folder this device cannot see (the intake leaves such a file so too): under the root it
    // would be this account's own, and the push would take it from its owner.
    if (has_key_for(meta, account)) continue;
    if (root)
      if (auto r = rescue(id); !r) return std::unexpected(std::move(r.error()));
  }

  for (const auto& id : plan.pruned) {
    if (const m::SignedMeta* synced = base.get(id))
      if (const auto& h = m::meta_doc_hmac(tree::meta_of(*synced))) plan.bodies.push_back({id, *h});
    if (const m::SignedMeta* current = local.get(id))
      if (const auto& h = m::meta_doc_hmac(tree::meta_of(*current))) plan.bodies.push_back({id, *h});
  }
  return plan;
}

// The names of the live children of each folder the prune puts files in, decrypted once per
// folder however many files go there.
class PruneFolderNames {
 public:
  PruneFolderNames(service::WriteView& view, core::Keychain& keychain)
      : view_(view), keychain_(keychain) {}

  Result<std::set<std::string>*> of(const Uuid& folder) {
    auto it = names_.find(folder);
    if (it != names_.end()) return &it->second;
    auto kids = tree::children(view_, folder);
    if (!kids) return std::unexpected(std::move(kids.error()));
    std::set<std::string> taken;
    for (const auto& kid : *kids) {
      const m::SignedMeta* f = view_.maybe_find(kid);
      if (!f || m::meta_is_deleted(tree::meta_of(*f))) continue;
      auto n = tree::file_name(view_, kid, keychain_);
      if (!n) return std::unexpected(std::move(n.error()));
      taken.insert(std::move(*n));
    }
    return &names_.emplace(folder, std::move(taken)).first->second;
  }

 private:
  service::WriteView& view_;
  core::Keychain& keychain_;
  std::map<Uuid, std::set<std::string>> names_;
};

// The copy-name rule ("x copy.md", "x copy 2.md", ...) from the first count; 0 keeps `name`
// when it is free.
std::string free_copy_name(const std::set<std::string>& taken, const std::string& name,
                      std::uint64_t from) {
  if (from == 0 && !taken.contains(name)) return name;
  const auto components = service::parse_name_components(name);
  for (std::uint64_t n = std::max<std::uint64_t>(from, 1);; ++n) {
    std::string candidate = service::name_with_copy_number(components, n);
    if (!taken.contains(candidate)) return candidate;
  }
}

// Under the root, keeping its name unless a live file there has it.
Result<void> rescue_under_root(service::WriteView& view, const Uuid& root, const Uuid& id,
                               core::Keychain& keychain, PruneFolderNames& names) {
  auto taken = names.of(root);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (auto r = tree::rekey_file(view, id, root, keychain); !r) return r;
  auto name = tree::file_name(view, id, keychain);
  if (!name) return std::unexpected(std::move(name.error()));
  const std::string chosen = free_copy_name(**taken, *name, 0);
  (*taken)->insert(chosen);
  if (chosen == *name) return {};
  return tree::stage_rename_staged(view, id, chosen, keychain);
}

// The unpushed edit as a new document in its home, named by the copy rule, as the merge keeps
// an edit the server deleted.
Result<Uuid> keep_pruned_edit(service::WriteView& view, const core::Ks& ks, const PrunedEdit& kept,
                       core::Keychain& keychain, PruneFolderNames& names) {
  auto content = read_document_in_tree(view, kept.id, keychain, ks.docs);
  if (!content) return std::unexpected(std::move(content.error()));
  auto name = tree::file_name(view, kept.id, keychain);
  if (!name) return std::unexpected(std::move(name.error()));
  auto taken = names.of(kept.home);
  if (!taken) return std::unexpected(std::move(taken.error()));
  const std::string copy_name = free_copy_name(**taken, *name, 1);
  (*taken)->insert(copy_name);
  const Uuid copy = Uuid::new_v4();
  auto made = tree::stage_new_file_staged(view, copy, m::new_aes_key(), kept.home, copy_name,
                                          m::file_type::Document{}, std::nullopt, keychain);
  if (!made) return std::unexpected(std::move(made.error()));
  auto body = tree::stage_write_document_content(view, copy, *content, keychain);
  if (!body) return std::unexpected(std::move(body.error()));
  const m::SignedMeta* f = view.maybe_find(copy);
  if (!f) return fail(KsErrKind::FileNonexistent);
  const auto& hmac = m::meta_doc_hmac(tree::meta_of(*f));
  if (!hmac) return fail(KsErrKind::unexpected("a written document has no hmac"));
  if (auto r = ks.docs.write_doc_file(copy, *hmac, *body); !r) return std::unexpected(r.error());
  return copy;
}

// An attachments folder made here, moved beside the copy of its document as the copy's own, and
// named after it ("{stem}-attachments", numbered when taken).
Result<void> follow_copy(service::WriteView& view, const Uuid& folder, const Uuid& copy,
                         core::Keychain& keychain, PruneFolderNames& names) {
  const m::SignedMeta* c = view.maybe_find(copy);
  if (!c) return fail(KsErrKind::FileNonexistent);
  const Uuid home = m::meta_parent(tree::meta_of(*c));
  auto copy_name = tree::file_name(view, copy, keychain);
  if (!copy_name) return std::unexpected(std::move(copy_name.error()));
  // Read before the folder moves in, so that its own name does not count as taken.
  auto taken = names.of(home);
  if (!taken) return std::unexpected(std::move(taken.error()));
  if (auto r = tree::rekey_file(view, folder, home, keychain); !r) return r;

  auto folder_key = tree::decrypt_key(view, folder, keychain);
  if (!folder_key) return std::unexpected(std::move(folder_key.error()));
  auto copy_key = tree::decrypt_key(view, copy, keychain);
  if (!copy_key) return std::unexpected(std::move(copy_key.error()));
  auto wrapped = m::aes_encrypt(*copy_key, *folder_key);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  const m::SignedMeta* f = view.maybe_find(folder);
  if (!f) return fail(KsErrKind::FileNonexistent);
  m::Meta meta = tree::meta_of(*f);
  auto* v2 = std::get_if<m::MetaV2>(&meta);
  if (!v2) return fail(KsErrKind::unexpected("an attachments folder without its record"));
  v2->attachment_of = m::AttachmentAccessInfo{copy, std::move(*wrapped)};
  auto attached = tree::sign_meta(std::move(meta), keychain);
  if (!attached) return std::unexpected(std::move(attached.error()));
  if (auto r = view.staged_insert(std::move(*attached)); !r)
    return std::unexpected(std::move(r.error()));

  const auto wanted = m::parse_name_components(
      m::render_stem(m::parse_name_components(*copy_name)) + "-attachments", false);
  std::string chosen = m::render_name_components(wanted, 1);
  for (std::uint64_t n = 2; (*taken)->contains(chosen); ++n)
    chosen = m::render_name_components(wanted, n);
  (*taken)->insert(chosen);
  auto current = tree::file_name(view, folder, keychain);
  if (!current) return std::unexpected(std::move(current.error()));
  if (*current == chosen) return {};
  return tree::stage_rename_staged(view, folder, chosen, keychain);
}


// The table work of a prune whose plan `plan_for` makes over the local view, in the caller's
// write transaction; the bodies of what went are added to `bodies`.
template <class PlanFor>
Result<PruneReport> prune_in(const core::Ks& ks, core::WriteTx& tx, PlanFor&& plan_for,
                             std::vector<PrunedBody>& bodies) {
  const auto root = tx->table<core::kRoot>().get();
  const core::CoreV5& ro = tx.db();
  auto account = ks.keychain.cached_public_key();
  if (!account) return std::unexpected(std::move(account.error()));
  const auto& base = ro.table<core::kBaseMetadata>();
  const auto& local = ro.table<core::kLocalMetadata>();
  PrunePlan plan;
  {
    auto view = service::local_view(tx.db());
    auto planned = plan_for(view, base, local, root, *account);
    if (!planned) return std::unexpected(std::move(planned.error()));
    plan = std::move(*planned);
  }
  PruneReport out{plan.pruned.size(), plan.move_back.size(), plan.rescue.size()};
  if (plan.pruned.empty()) return out;

  auto keychain = ks.keychain;
  {
    auto view = service::local_view(tx.db());
    PruneFolderNames names(view, keychain);
    for (const auto& kept : plan.kept) {
      auto copy = keep_pruned_edit(view, ks, kept, keychain, names);
      if (!copy) return std::unexpected(std::move(copy.error()));
      KS_LOG(diag::Level::Warn, kSyncerTarget,
             "kept a local edit as a copy: the document left this device's view",
             diag::field("document", kept.id), diag::field("copy", *copy));
      for (const auto& [folder, document] : plan.follow) {
        if (document != kept.id) continue;
        if (auto r = follow_copy(view, folder, *copy, keychain, names); !r)
          return std::unexpected(r.error());
        KS_LOG(diag::Level::Warn, kSyncerTarget,
               "moved an attachments folder made here to the copy of its document",
               diag::field("folder", folder), diag::field("copy", *copy));
      }
    }
    for (const auto& [id, parent] : plan.move_back)
      if (auto r = tree::rekey_file(view, id, parent, keychain); !r)
        return std::unexpected(r.error());
    for (const auto& id : plan.rescue) {
      if (auto r = rescue_under_root(view, *root, id, keychain, names); !r)
        return std::unexpected(r.error());
      KS_LOG(diag::Level::Warn, kSyncerTarget,
             "moved a file under the root: its folder left this device's view",
             diag::field("id", id));
    }
  }
  for (const auto& id : plan.pruned) {
    if (auto r = unexpected_error(tx->table<core::kBaseMetadata>().remove(id)); !r)
      return std::unexpected(r.error());
    if (auto r = unexpected_error(tx->table<core::kLocalMetadata>().remove(id)); !r)
      return std::unexpected(r.error());
  }
  bodies.insert(bodies.end(), plan.bodies.begin(), plan.bodies.end());
  core::meta_changed(ks.events, core::actor::Sync{});
  return out;
}

}  // namespace

Result<PruneReport> prune_with_server_ids(const core::Ks& ks, const std::set<Uuid>& server_ids) {
  std::vector<PrunedBody> bodies;
  auto report = core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<PruneReport> {
    return prune_unlisted(ks, tx, server_ids, bodies);
  });
  if (!report) return report;
  if (auto r = delete_pruned_bodies(ks, bodies); !r) return std::unexpected(r.error());
  return report;
}

namespace {

constexpr std::string_view kListingCoveredMagic = "kestrelle listing covered 1";

// What a walk that found every last-synced file listed saw: the owner, the last-synced table's
// last change (core::table_change) and size, and the listing (its size and the SHA-256 of its
// ids in order). While all of it stays so, the same walk would find the same.
std::vector<std::uint8_t> listing_covered(const m::PublicKey& owner,
                                          const core::MetadataTable& base,
                                          const std::set<Uuid>& server_ids) {
  std::vector<std::uint8_t> ids;
  ids.reserve(server_ids.size() * 16);
  for (const auto& id : server_ids) ids.insert(ids.end(), id.bytes.begin(), id.bytes.end());
  const auto digest = m::sha256(base::ByteView(ids.data(), ids.size()));
  std::vector<std::uint8_t> body(owner.bytes().begin(), owner.bytes().end());
  for (const std::uint64_t v : {core::table_change(base), std::uint64_t{base.size()},
                                std::uint64_t{server_ids.size()}}) {
    std::uint8_t b[8];
    std::memcpy(b, &v, 8);
    body.insert(body.end(), b, b + 8);
  }
  body.insert(body.end(), digest.begin(), digest.end());
  return body;
}

}  // namespace

Result<PruneReport> prune_unlisted(const core::Ks& ks, core::WriteTx& tx,
                                   const std::set<Uuid>& server_ids,
                                   std::vector<PrunedBody>& bodies,
                                   const std::vector<Uuid>& unlisted_too) {
    const tree::IdSet also(unlisted_too.begin(), unlisted_too.end());
    const std::filesystem::path mark = tx->log().dir() / kListingCoveredName;
    auto listed = [&](const Uuid& id) { return server_ids.contains(id) && !also.contains(id); };
    return prune_in(
        ks, tx,
        [&](service::WriteView& view, const core::MetadataTable& base,
            const core::MetadataTable& local, const std::optional<Uuid>& root,
            const m::PublicKey& account) -> Result<PrunePlan> {
          // Without its root no tree this device could make is valid, and nothing below it can
          // be pushed: say so and change nothing, so that a sync after the server has it again
          // just works. A listing with nothing in it is a server that holds nothing of this
          // account's: what was synced goes, the root and what only this device has stay.
          if (root && base.get(*root) && !server_ids.empty() && !server_ids.contains(*root))
            return fail(
                KsErrKind::unexpected("the server no longer has this account's root folder"));
          // The same listing over the same last-synced table as at a walk that found every
          // file listed: nothing goes, and no key is read (on a large account the walk was most
          // of a sync with nothing to do). Any change of either walks again.
          std::optional<std::vector<std::uint8_t>> covered;
          if (also.empty()) {
            covered = listing_covered(account, base, server_ids);
            if (auto kept = core::read_mark_file(mark, kListingCoveredMagic, covered->size());
                kept && *kept == *covered)
              return PrunePlan{};
          }
          // The last-synced ids in order, walked beside the listing (which the set keeps in
          // the same order): a search of the listing for each id was most of a sync with
          // nothing to do on a large account.
          std::vector<Uuid> synced = base.keys();
          std::sort(synced.begin(), synced.end());
          tree::IdSet gone;
          auto on_server = server_ids.begin();
          for (const auto& id : synced) {
            while (on_server != server_ids.end() && *on_server < id) ++on_server;
            const bool in_listing = on_server != server_ids.end() && *on_server == id;
            if ((!in_listing || (!also.empty() && also.contains(id))) && id != root)
              gone.insert(id);
          }
          // One cut short or not written costs the next sync this walk, nothing more.
          if (covered && gone.empty() && !ks.config.read_only)
            (void)core::write_mark_file(mark, kListingCoveredMagic, *covered);
          return plan_prune(view, base, local, std::move(gone), listed, root, account);
        },
        bodies);
}

Result<PruneReport> prune_left_view(const core::Ks& ks, core::WriteTx& tx,
                                    const std::vector<Uuid>& left,
                                    std::vector<PrunedBody>& bodies) {
  return prune_in(
      ks, tx,
      [&](service::WriteView& view, const core::MetadataTable& base,
          const core::MetadataTable& local, const std::optional<Uuid>& root,
          const m::PublicKey& account) -> Result<PrunePlan> {
        tree::IdSet gone;
        for (const auto& id : left)
          if (base.get(id) && id != root) gone.insert(id);
        // Everything below a file that left goes with it: nothing there is listed apart.
        return plan_prune(
            view, base, local, std::move(gone), [](const Uuid&) { return false; }, root,
            account);
      },
      bodies);
}

Result<std::size_t> keep_edits_of_deleted(const core::Ks& ks, const std::vector<Uuid>& ids) {
  std::vector<PrunedBody> bodies;
  auto kept = core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<std::size_t> {
    const auto root = tx->table<core::kRoot>().get();
    if (!root) return fail(KsErrKind::RootNonexistent);
    const core::CoreV5& ro = tx.db();
    const auto& base = ro.table<core::kBaseMetadata>();
    const auto& local = ro.table<core::kLocalMetadata>();
    std::vector<PrunedEdit> edits;
    for (const auto& id : ids) {
      const m::SignedMeta* synced = base.get(id);
      const m::SignedMeta* mine = local.get(id);
      if (!synced || !mine) continue;
      const auto& hmac = m::meta_doc_hmac(tree::meta_of(*mine));
      if (!hmac || m::same_hmac(hmac, m::meta_doc_hmac(tree::meta_of(*synced)))) continue;
      // The folders above may be gone on the server too: the root is the one sure to stay.
      edits.push_back({id, *root});
      bodies.push_back({id, *hmac});
    }
    if (edits.empty()) return std::size_t{0};
    auto keychain = ks.keychain;
    {
      auto view = service::local_view(tx.db());
      PruneFolderNames names(view, keychain);
      for (const auto& e : edits) {
        auto copy = keep_pruned_edit(view, ks, e, keychain, names);
        if (!copy) return std::unexpected(std::move(copy.error()));
        KS_LOG(diag::Level::Warn, kSyncerTarget,
               "kept a local edit as a copy: the server has deleted the document",
               diag::field("document", e.id), diag::field("copy", *copy));
      }
    }
    for (const auto& e : edits)
      if (auto r = unexpected_error(tx->table<core::kLocalMetadata>().remove(e.id)); !r)
        return std::unexpected(r.error());
    core::meta_changed(ks.events, core::actor::Sync{});
    return edits.size();
  });
  if (!kept) return kept;
  if (auto r = delete_pruned_bodies(ks, bodies); !r) return std::unexpected(r.error());
  return kept;
}

Result<void> delete_pruned_bodies(const core::Ks& ks, const std::vector<PrunedBody>& bodies) {
  // The bodies go once no table names them; one left behind is the store clean-up's.
  for (const auto& b : bodies)
    if (auto r = ks.docs.delete_doc_file(b.id, b.hmac); !r) return std::unexpected(r.error());
  return {};
}

Result<std::set<Uuid>> fetch_listed_ids(const core::Ks& ks) {
  auto account = ks.keychain.cached_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto reply = net::fetch_file_ids(ks.client, **account);
  if (!reply) {
    return std::unexpected(
        api::ks_err_from_api_error<api::Route::GetFileIds>(std::move(reply.error())));
  }
  return std::move(reply->ids);
}

Result<void> prune_deleted(const core::Ks& ks) {
  auto ids = fetch_listed_ids(ks);
  if (!ids) return std::unexpected(std::move(ids.error()));
  auto report = prune_with_server_ids(ks, *ids);
  if (!report) return std::unexpected(std::move(report.error()));
  return {};
}

}  // namespace ks::sync
