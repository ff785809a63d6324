#include "ks/sync/merge_metadata.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ks/encoding/fixed.h"
#include "ks/model/meta_builders.h"
#include "ks/model/names.h"
#include "ks/net/doc_fetch.h"
#include "ks/runtime/parallel_map.h"
#include "ks/service/copies.h"
#include "ks/sync/access_check.h"
#include "ks/sync/merge_contents.h"
#include "ks/sync/remap.h"
#include "ks/tree/edits.h"
#include "ks/tree/edits_share.h"
#include "ks/tree/tree_keys.h"
#include "ks/tree/tree_shape.h"

namespace ks::sync {

namespace {

namespace m = ks::model;
using base::Uuid;

bool is_live_deleted_flag(const m::SignedMeta& s) {
  return m::meta_is_deleted(tree::meta_of(s));
}

std::optional<m::AttachmentAccessInfo> attachment_copy(const m::Meta& meta) {
  if (const m::AttachmentAccessInfo* att = m::meta_attachment_of(meta)) return *att;
  return std::nullopt;
}

// stage_new_file_staged without the signature: the scratch tree only decides what the merge may
// make and where, and nothing of it is stored, pushed or verified; the merged tree's new files
// are signed together afterwards (sign_made). Its records carry the account's key as their
// signer; the signature is most of what a new record costs. Fails as stage_new_file_staged
// fails.
// With `first`, the scratch tree's record of the same file: where it lies under the same parent,
// its sealed name and wrapped key are taken for this one. They were sealed from what this one
// would be sealed from (the file's key and name from the local tree, the parent's key by its id:
// the keychain resolves a file's key once), and sealing them again (the name's HMAC and two
// encryptions) was a first sync's every new file paying twice for one result.
Result<void> stage_unsigned_new_file(StagingView& target, const Uuid& id, const m::AesKey& key,
                                     const Uuid& parent, std::string_view name, m::FileType type,
                                     std::optional<m::AttachmentAccessInfo> attachment,
                                     core::Keychain& keychain, const m::SignedMeta* first) {
  const m::Meta* sealed = first ? &tree::meta_of(*first) : nullptr;
  if (sealed && m::meta_parent(*sealed) != parent) sealed = nullptr;
  Result<m::Meta> meta = [&]() -> Result<m::Meta> {
    if (!sealed)
      return tree::new_file_under(target, id, key, parent, name, std::move(type),
                                  std::move(attachment), keychain);
    // new_file_under's checks, in its order, so that a file fails here as it fails there.
    if (auto ok = m::validate_file_name(name); !ok) return pass_error(ok);
    const m::SignedMeta* p = target.maybe_find(parent);
    if (!p) return fail(KsErrTag::FileParentNonexistent);
    if (auto parent_key = tree::decrypt_key(target, parent, keychain); !parent_key)
      return pass_error(parent_key);
    return m::new_file_meta_sealed(id, m::meta_owner(tree::meta_of(*p)), parent,
                                   m::meta_name(*sealed), m::meta_folder_access_key(*sealed),
                                   std::move(type), std::move(attachment));
  }();
  if (!meta) return pass_error(meta);
  auto account = keychain.cached_account();
  if (!account) return pass_error(account);
  auto pk = keychain.cached_public_key();
  if (!pk) return pass_error(pk);
  auto staged = target.staged_insert(
      m::SignedMeta{m::Timestamped<m::Meta>{std::move(*meta), m::get_time()}, {}, *pk});
  if (!staged) return pass_error(staged);
  return {};
}

// Makes one local-only file in `target` under its own id and key, unsigned (on the merged tree
// sign_made signs it before anything reads more than its metadata). `first` is the scratch
// tree's record of it, when `target` is the merged tree.
Result<void> recreate(MergeViews& v, const Decisions& d, StagingView& target, const Uuid& id,
                      const m::SignedMeta* first = nullptr) {
  const m::SignedMeta* lm = v.local.maybe_find(id);
  if (!lm) return fail(KsErrTag::FileNonexistent);
  const m::Meta& meta = tree::meta_of(*lm);
  const Uuid parent = creation_parent(target, meta, d.attachments_folder_targets);
  // The file's own key even on the scratch tree: the keychain caches every key it resolves by
  // file id, so a throwaway key there would later be taken for the real one.
  auto key = tree::decrypt_key(v.local, id, v.keychain);
  if (!key) return pass_error(key);
  auto name = tree::file_name(v.local, id, v.keychain);
  if (!name) return pass_error(name);
  auto made = topological_order_error(
      stage_unsigned_new_file(target, id, *key, parent, *name, m::meta_file_type(meta),
                              attachment_copy(meta), v.keychain, first),
      id);
  if (!made) return pass_error(made);
  return {};
}

// Signs the files `made` staged unsigned on the merged tree, on the workers: each signature
// needs nothing of the others, and together they are most of what a first sync's merge costs.
// The nonces are derived from the key and the signed bytes (RFC 6979), so every record is the
// one a signing on this thread, file by file, would stage.
Result<void> sign_made(MergeViews& v, StagingView& merged, const std::vector<Uuid>& made) {
  if (auto r = sign_staged(v, merged, made); !r) return r;
  if (auto logger = diag::spdlog_target(tree::kCoreOpsTarget);
      logger->should_log(spdlog::level::debug))
    for (const auto& id : made)
      if (const m::SignedMeta* s = merged.maybe_find(id))
        logger->debug("new {} with id: {}", base::debug_string(m::meta_file_type(tree::meta_of(*s))),
                      id.to_string());
  return {};
}

}  // namespace

Result<void> scratch_pass(MergeViews& v, const Decisions& d, Attempt& a) {
  a.refused_moves.clear();
  // S1: files only this device has.
  std::vector<Uuid> fresh;
  for (const auto& id : v.local_ids) {
    if (v.remote.maybe_find(id) || d.dropped_links.contains(id) ||
        d.attachments_folder_targets.contains(id))
      continue;
    fresh.push_back(id);
  }
  for (const auto& id : topological_order(v.local, fresh))
    if (auto r = recreate(v, d, a.scratch, id); !r) return r;

  const auto order = topological_order(v.local, v.local_ids);
  // S2: moves made only here, from and into folders the account may write.
  for (const auto& id : order) {
    const m::SignedMeta* b = v.base.maybe_find(id);
    if (!b) continue;
    const m::SignedMeta* l = v.local.maybe_find(id);
    if (!l) return fail(KsErrTag::FileNonexistent);
    // A file moved and then deleted here is not moved on the scratch tree: its deletion decides
    // where it ends. Its move is still judged, since a deletion the account may no longer make
    // (a folder it now only reads) leaves the file to the later passes, which must not make the
    // move either: leaving that folder takes the same access the deletion lacked.
    const bool deleted_here = is_live_deleted_flag(*l);
    const Uuid base_parent = m::meta_parent(tree::meta_of(*b));
    const Uuid local_parent = m::meta_parent(tree::meta_of(*l));
    if (local_parent == base_parent) continue;
    const m::SignedMeta* r = v.remote.maybe_find(id);
    if (!r && deleted_here) continue;
    if (!r) return fail(KsErrTag::FileNonexistent);
    const Uuid remote_parent = m::meta_parent(tree::meta_of(*r));
    if (remote_parent != base_parent) continue;
    auto gone = tree::is_deleted(v.remote, id);
    if (!gone) return pass_error(gone);
    if (*gone || d.reverted_moves.contains(id)) continue;

    bool old_place = false;
    if (v.remote.maybe_find(remote_parent)) {
      auto mode = tree::access_mode(v.remote, v.account, remote_parent);
      if (!mode) return pass_error(mode);
      old_place = allows_write(*mode);
    } else {
      // A file of the account's own whose folder the server lost: the prune moved it out so the
      // tree stays whole, and nothing up there is left to ask.
      old_place = m::meta_owner(tree::meta_of(*r)) == v.account;
    }
    const Uuid new_parent = tree::remapped_id(d.attachments_folder_targets, local_parent);
    bool allowed = false;
    // A destination the scratch tree lacks (a folder a repair left out) refuses the move; it
    // cannot be made there.
    // Nor is a move made into a folder the server deleted (itself, or one above a folder made
    // here): whoever deleted it never saw the file there, nor what others have put below the
    // file since. Made, the move would hand the file and all of that to the deletion; refused,
    // the file stays where the server has it and the deletion takes only what its maker saw.
    // Up to the deletions pass below, every deletion on the scratch tree is the server's. A
    // folder of another account whose refused server record deletes it is one the server may
    // hold deleted too (this device shows it as last synced), and would then refuse the move.
    if (old_place && a.scratch.maybe_find(new_parent)) {
      auto gone_there = tree::is_deleted(a.scratch, new_parent);
      if (!gone_there) return pass_error(gone_there);
      auto refused_there =
          below_refused_deletion(a.scratch, new_parent, v.others_refused_deletions, true);
      if (!refused_there) return pass_error(refused_there);
      if (!*gone_there && !*refused_there) {
        auto ok = may_write_into(v.local, a.scratch, v.account, new_parent, &a.scratch_access);
        if (!ok) return pass_error(ok);
        allowed = *ok;
      }
    }
    if (!allowed) {
      a.refused_moves.insert(id);
      continue;
    }
    if (deleted_here) continue;
    if (auto r2 = tree::rekey_file(a.scratch, id, new_parent, v.keychain); !r2) return r2;
  }
  // S3: deletions where the account may write the folder on the server.
  for (const auto& id : order) {
    const m::SignedMeta* l = v.local.maybe_find(id);
    if (!l) return fail(KsErrTag::FileNonexistent);
    if (!is_live_deleted_flag(*l) || d.deferred_deletions.contains(id)) continue;
    auto none = has_no_access(v.local, v.remote, v.account, id, &a.remote_access);
    if (!none) return pass_error(none);
    if (*none) continue;
    const m::SignedMeta* r = v.remote.maybe_find(id);
    const Uuid p = m::meta_parent(tree::meta_of(r ? *r : *l));
    auto ok = may_write_into(v.local, v.remote, v.account, p, &a.remote_access);
    if (!ok) return pass_error(ok);
    if (!*ok) continue;
    if (!a.scratch.maybe_find(id)) continue;
    if (auto r2 = tree::stage_delete_staged(a.scratch, id, v.keychain); !r2) return r2;
  }
  return {};
}

Result<void> merged_structure(MergeViews& v, const Decisions& d, Attempt& a) {
  // M1: the creations that survive the scratch pass, where the account may write.
  std::vector<Uuid> creation_ids;
  for (const auto& id : v.local_ids) {
    if (!a.scratch.maybe_find(id)) continue;
    auto gone = tree::is_deleted(a.scratch, id);
    if (!gone) return pass_error(gone);
    if (*gone || v.remote.maybe_find(id) || d.dropped_links.contains(id)) continue;
    auto none = has_no_access(v.local, v.remote, v.account, id, &a.remote_access);
    if (!none) return pass_error(none);
    if (*none) continue;
    const m::SignedMeta* l = v.local.maybe_find(id);
    if (!l) return fail(KsErrTag::FileNonexistent);
    const Uuid parent = creation_parent(a.scratch, tree::meta_of(*l), d.attachments_folder_targets);
    auto ok = may_write_into(v.local, a.scratch, v.account, parent, &a.scratch_access);
    if (!ok) return pass_error(ok);
    if (*ok) creation_ids.push_back(id);
  }
  std::vector<Uuid> made;
  for (const auto& id : topological_order(v.local, creation_ids)) {
    if (auto r = recreate(v, d, a.merged, id, a.scratch.maybe_find(id)); !r) return r;
    made.push_back(id);
  }
  if (auto r = sign_made(v, a.merged, made); !r) return r;

  // M2: deletions the scratch pass let through.
  for (const auto& id : v.local_ids) {
    if (!v.base.maybe_find(id) || !a.scratch.maybe_find(id) || !v.remote.maybe_find(id)) continue;
    auto in_scratch = tree::is_deleted(a.scratch, id);
    if (!in_scratch) return pass_error(in_scratch);
    if (!*in_scratch) continue;
    auto in_remote = tree::is_deleted(v.remote, id);
    if (!in_remote) return pass_error(in_remote);
    if (*in_remote) continue;
    const m::SignedMeta* s = a.scratch.maybe_find(id);
    const m::SignedMeta* mm = a.merged.maybe_find(id);
    if (!mm) return fail(KsErrTag::FileNonexistent);
    const bool own_flag = is_live_deleted_flag(*s);
    const bool moved_under_deleted =
        m::meta_parent(tree::meta_of(*s)) != m::meta_parent(tree::meta_of(*mm));
    if (own_flag || moved_under_deleted)
      if (auto r = tree::stage_delete_staged(a.merged, id, v.keychain); !r) return r;
  }

  // M3: links a repair dropped, in a fixed order.
  std::vector<Uuid> dropped(d.dropped_links.begin(), d.dropped_links.end());
  std::sort(dropped.begin(), dropped.end(),
            [](const Uuid& x, const Uuid& y) { return x.bytes < y.bytes; });
  for (const auto& id : dropped) {
    const m::SignedMeta* mm = a.merged.maybe_find(id);
    if (!mm || is_live_deleted_flag(*mm)) continue;
    if (v.remote.maybe_find(id)) {
      auto gone = tree::is_deleted(v.remote, id);
      if (!gone) return pass_error(gone);
      if (*gone) continue;
    }
    if (auto r = tree::stage_delete_staged(a.merged, id, v.keychain); !r) return r;
  }

  // M4: the files whose local edits are carried over one by one.
  a.editable.clear();
  for (const auto& id : v.local_ids) {
    if (!a.merged.maybe_find(id) || !a.scratch.maybe_find(id) || d.dropped_links.contains(id))
      continue;
    auto in_scratch = tree::is_deleted(a.scratch, id);
    if (!in_scratch) return pass_error(in_scratch);
    if (*in_scratch) continue;
    if (v.remote.maybe_find(id)) {
      auto in_remote = tree::is_deleted(v.remote, id);
      if (!in_remote) return pass_error(in_remote);
      if (*in_remote) continue;
    }
    auto none = has_no_access(v.local, v.remote, v.account, id, &a.remote_access);
    if (!none) return pass_error(none);
    if (*none) continue;
    a.editable.push_back(id);
  }

  // M5: the moves the scratch pass allowed.
  for (const auto& id : a.editable) {
    const m::SignedMeta* l = v.local.maybe_find(id);
    if (!l) return fail(KsErrTag::FileNonexistent);
    const m::SignedMeta* b = v.base.maybe_find(id);
    if (!b) continue;
    const Uuid local_parent = m::meta_parent(tree::meta_of(*l));
    const Uuid base_parent = m::meta_parent(tree::meta_of(*b));
    if (local_parent == base_parent) continue;
    const m::SignedMeta* r = v.remote.maybe_find(id);
    if (!r) return fail(KsErrTag::FileNonexistent);
    if (m::meta_parent(tree::meta_of(*r)) != base_parent) continue;
    if (d.reverted_moves.contains(id) || a.refused_moves.contains(id)) continue;
    const Uuid new_parent = tree::remapped_id(d.attachments_folder_targets, local_parent);
    // A destination that was not made in the merged tree keeps the file where the server has it.
    if (!a.merged.maybe_find(new_parent)) continue;
    if (auto r2 = tree::rekey_file(a.merged, id, new_parent, v.keychain); !r2) return r2;
  }
  return {};
}

namespace {

using ShareTable = decltype(tree::user_access_map(nullptr));

Result<void> merge_shares(MergeViews& v, Attempt& a, const Uuid& id, const m::SignedMeta& local,
                          const m::SignedMeta* base, const m::SignedMeta* remote) {
  auto w = may_write_into(v.local, a.scratch, v.account, id, &a.scratch_access);
  if (!w) return pass_error(w);
  const ShareTable b_table = tree::user_access_map(base);
  const ShareTable r_table = tree::user_access_map(remote);
  const auto& keys = m::meta_user_access_keys(tree::meta_of(local));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const m::UserAccessInfo& k = keys[i];
    bool later = false;
    for (std::size_t j = i + 1; j < keys.size(); ++j)
      if (keys[j].encrypted_for == k.encrypted_for) later = true;
    if (later) continue;
    const auto bi = b_table.find(k.encrypted_for);
    const auto ri = r_table.find(k.encrypted_for);
    const bool has_b = bi != b_table.end();
    const bool has_r = ri != r_table.end();
    if (has_b && bi->second == std::pair{k.mode, k.deleted}) continue;
    const m::SignedMeta* mm = a.merged.maybe_find(id);
    if (!mm) return fail(KsErrTag::FileNonexistent);
    if (!k.deleted) {
      if (k.encrypted_for == m::meta_owner(tree::meta_of(*mm))) continue;
      const bool left_alone = (!has_b && !has_r) || (has_b && has_r && bi->second == ri->second);
      const bool wins = left_alone || !has_r || ri->second.second || ri->second.first < k.mode;
      if (!wins || !*w || k.mode == UserAccessMode::Owner) continue;
      const auto mode = k.mode == UserAccessMode::Read ? tree::ShareMode::Read : tree::ShareMode::Write;
      auto r = tree::stage_share_staged(a.merged, id, k.encrypted_for, mode, v.keychain);
      // The merged tree already holds that very share: nothing to add.
      if (!r && r.error().kind() != KsErrTag::ShareAlreadyExists) return r;
    } else {
      if (!has_r || ri->second.second) continue;
      if (k.encrypted_for != v.account && !*w) continue;
      auto r = tree::stage_delete_share_staged(a.merged, id, k.encrypted_for, v.keychain);
      if (!r && r.error().kind() != KsErrTag::ShareNonexistent) return r;
    }
  }
  return {};
}

// A name whose copy number a path-conflict repair raised: n more than its plain rendering.
Result<void> bumped_rename(MergeViews& v, Attempt& a, const Uuid& id, std::uint64_t n) {
  const m::SignedMeta* mm = a.merged.maybe_find(id);
  if (!mm) return fail(KsErrTag::FileNonexistent);
  auto name = tree::file_name(a.merged, id, v.keychain);
  if (!name) return pass_error(name);
  const bool folder = m::is_folder(m::meta_file_type(tree::meta_of(*mm)));
  auto parts = folder ? service::parse_name_components_without_extension(*name)
                      : service::parse_name_components(*name);
  auto renamed = m::render_name_components(parts, n + 1);
  if (renamed == *name) return {};
  return tree::stage_rename_staged(a.merged, id, renamed, v.keychain);
}

}  // namespace

Result<void> sign_staged(MergeViews& v, StagingView& merged, const std::vector<Uuid>& ids) {
  if (ids.empty()) return {};
  auto account = v.keychain.cached_account();
  if (!account) return pass_error(account);
  // The workers read the staged records in place and hand back only their signatures; each
  // record is copied once, as its signature goes in. A first sync signs every file here, and a
  // copy of the list (and another of the results) held the whole tree twice more at once.
  std::vector<const m::SignedMeta*> records;
  records.reserve(ids.size());
  for (const auto& id : ids) {
    const m::SignedMeta* s = merged.maybe_find(id);
    if (!s) return fail(KsErrTag::FileNonexistent);
    records.push_back(s);
  }
  const m::SecretKey& secret = (*account)->private_key;
  auto signatures = runtime::try_parallel_map(
      records, net::fetch_limit(), [&](const m::SignedMeta* s) -> Result<base::Bytes> {
        auto signature =
            m::sign_digest(secret, m::sha256(encoding::encode_fixed(s->timestamped_value)));
        if (!signature) return pass_error(signature);
        return std::move(*signature);
      });
  if (!signatures) return pass_error(signatures);
  records.clear();
  records.shrink_to_fit();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Found again: an insert before it may have moved the staged list.
    const m::SignedMeta* s = merged.maybe_find(ids[i]);
    if (!s) return fail(KsErrTag::FileNonexistent);
    m::SignedMeta out = *s;
    // Copied, not moved: the record goes on into the local table, and a worker's allocation kept
    // there would pin the pages of the worker's heap around it, where the signing's freed
    // scratch lies, for the rest of the process.
    const base::Bytes& signature = (*signatures)[i];
    out.signature = base::Bytes(signature.begin(), signature.end());
    if (auto r = merged.staged_insert(std::move(out)); !r) return pass_error(r);
  }
  return {};
}

Result<void> per_file_edits(MergeViews& v, Decisions& d, Attempt& a, ContentStep& contents) {
  for (const auto& id : a.editable) {
    const m::SignedMeta* l = v.local.maybe_find(id);
    if (!l) return fail(KsErrTag::FileNonexistent);
    const m::SignedMeta local = *l;
    const m::SignedMeta* b = v.base.maybe_find(id);
    const m::SignedMeta* r = v.remote.maybe_find(id);
    auto local_name = tree::file_name(v.local, id, v.keychain);
    if (!local_name) return pass_error(local_name);

    if (b && r) {
      auto base_name = tree::file_name(v.base, id, v.keychain);
      if (!base_name) return pass_error(base_name);
      auto remote_name = tree::file_name(v.remote, id, v.keychain);
      if (!remote_name) return pass_error(remote_name);
      if (*local_name != *base_name && *remote_name == *base_name) {
        const m::SignedMeta* mm = a.merged.maybe_find(id);
        if (!mm) return fail(KsErrTag::FileNonexistent);
        auto ok = may_write_into(v.local, a.scratch, v.account, m::meta_parent(tree::meta_of(*mm)),
                                 &a.scratch_access);
        if (!ok) return pass_error(ok);
        if (*ok)
          if (auto e = tree::stage_rename_staged(a.merged, id, *local_name, v.keychain); !e) return e;
      }
    }
    if (auto e = merge_shares(v, a, id, local, b, r); !e) return e;
    if (d.withdrawn_shares.contains(id)) {
      auto e = tree::stage_delete_share_staged(a.merged, id, std::nullopt, v.keychain);
      if (!e && e.error().kind() != KsErrTag::ShareNonexistent) return e;
    }
    if (auto it = d.copy_number_bumps.find(id); it != d.copy_number_bumps.end())
      if (auto e = bumped_rename(v, a, id, it->second); !e) return e;
    if (auto e = contents.merge_document_contents(id); !e) return e;
  }
  if (auto e = contents.sign_carried(); !e) return e;
  return contents.keep_unmerged_local_edits();
}

Result<void> attachments_follow_documents(MergeViews& v, Attempt& a) {
  std::vector<std::pair<Uuid, Uuid>> pairs;
  for (const auto& id : a.merged.tree_ids()) {
    const m::SignedMeta* f = a.merged.maybe_find(id);
    if (!f) return fail(KsErrTag::FileNonexistent);
    if (const m::AttachmentAccessInfo* att = m::meta_attachment_of(tree::meta_of(*f)))
      pairs.emplace_back(att->id, id);
  }
  std::sort(pairs.begin(), pairs.end(), [](const auto& x, const auto& y) {
    if (x.first.bytes != y.first.bytes) return x.first.bytes < y.first.bytes;
    return x.second.bytes < y.second.bytes;
  });
  for (const auto& [doc, folder] : pairs) {
    if (!a.merged.maybe_find(doc)) continue;
    auto doc_gone = tree::is_deleted(a.merged, doc);
    if (!doc_gone) return pass_error(doc_gone);
    auto folder_gone = tree::is_deleted(a.merged, folder);
    if (!folder_gone) return pass_error(folder_gone);
    if (*doc_gone || *folder_gone) continue;
    const Uuid doc_parent = m::meta_parent(tree::meta_of(*a.merged.maybe_find(doc)));
    const Uuid folder_parent = m::meta_parent(tree::meta_of(*a.merged.maybe_find(folder)));
    if (doc_parent == folder_parent) continue;
    auto at_doc = may_write_into(v.local, a.scratch, v.account, doc_parent, &a.scratch_access);
    if (!at_doc) return pass_error(at_doc);
    auto at_folder =
        may_write_into(v.local, a.scratch, v.account, folder_parent, &a.scratch_access);
    if (!at_folder) return pass_error(at_folder);
    if (*at_doc && *at_folder)
      if (auto e = tree::rename_to_free_name(a.merged, doc, folder, v.keychain); !e) return e;
  }
  return {};
}

}  // namespace ks::sync
