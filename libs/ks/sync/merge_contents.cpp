#include "ks/sync/merge_contents.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "ks/diag/logging.h"
#include "ks/model/document_content.h"
#include "ks/service/copies.h"
#include "ks/sync/access_check.h"
#include "ks/sync/merge_metadata.h"
#include "ks/tree/edits.h"
#include "ks/tree/tree_access.h"
#include "ks/tree/tree_shape.h"

namespace ks::sync {

namespace {

namespace m = ks::model;
using base::Uuid;

std::optional<m::Hmac> hmac_in(const m::SignedMeta* f) {
  if (!f) return std::nullopt;
  return m::meta_doc_hmac(tree::meta_of(*f));
}

// Stages `content` on a document of the merged tree and stores its body under the new HMAC.
Result<void> write_content(MergeViews& v, StagingView& merged, const Uuid& id,
                           base::ByteView content) {
  auto body = tree::stage_write_document_content(merged, id, content, v.keychain);
  if (!body) return pass_error(body);
  const m::SignedMeta* f = merged.maybe_find(id);
  if (!f) return fail(KsErrTag::FileNonexistent);
  const auto& hmac = m::meta_doc_hmac(tree::meta_of(*f));
  if (!hmac) return fail(KsErrKind::unexpected("a written document has no hmac"));
  return v.docs.write_doc_file(id, *hmac, *body);
}

}  // namespace

Result<void> ContentStep::merge_document_contents(const Uuid& id) {
  const auto base_hmac = hmac_in(v_.base.maybe_find(id));
  const auto remote_hmac = hmac_in(v_.remote.maybe_find(id));
  const m::SignedMeta* l = v_.local.maybe_find(id);
  if (!l) return fail(KsErrTag::FileNonexistent);
  const auto local_hmac = hmac_in(l);

  auto may = may_write_into(v_.local, a_.scratch, v_.account, id, &a_.scratch_access);
  if (!may) return pass_error(may);
  if (!*may) {
    if (!m::same_hmac(local_hmac, base_hmac) && local_hmac)
      return keep_local_edit(id, "the account may no longer write the document");
    return {};
  }
  if (m::same_hmac(local_hmac, base_hmac)) return {};
  if (m::same_hmac(remote_hmac, base_hmac) || m::same_hmac(remote_hmac, local_hmac)) {
    // The record written is that of the document (a link's target), staged unsigned for
    // sign_carried, which signs it before any pass after this one reads it.
    auto meta = tree::detail::written_document(a_.merged, id);
    if (!meta) return pass_error(meta);
    m::meta_doc_hmac(*meta) = local_hmac;
    m::meta_doc_size(*meta) = m::meta_doc_size(tree::meta_of(*l));
    auto pk = v_.keychain.cached_public_key();
    if (!pk) return pass_error(pk);
    const Uuid written = m::meta_id(*meta);
    auto staged = a_.merged.staged_insert(
        m::SignedMeta{m::Timestamped<m::Meta>{std::move(*meta), m::get_time()}, {}, *pk});
    if (!staged) return pass_error(staged);
    if (carried_once_.insert(written).second) carried_.push_back(written);
    return {};
  }

  auto name = tree::file_name(a_.merged, id, v_.keychain);
  if (!name) return pass_error(name);
  const m::DocumentKind kind = m::document_kind_from_name(*name);
  // A version the last sync never recorded merges against an empty base, as an unwritten one
  // does.
  base::Bytes base_content;
  if (v_.base.maybe_find(id)) {
    auto b = read_document_in_tree(v_.base, id, v_.keychain, v_.docs);
    if (!b) return pass_error(b);
    base_content = std::move(*b);
  }
  auto remote_content = read_document_in_tree(v_.remote, id, v_.keychain, v_.docs);
  if (!remote_content) return pass_error(remote_content);
  auto local_content = read_document_in_tree(v_.local, id, v_.keychain, v_.docs);
  if (!local_content) return pass_error(local_content);

  if (auto merged = merge_(kind, base_content, *local_content, *remote_content)) {
    if (auto r = write_content(v_, a_.merged, id, *merged); !r) return r;
    ++counts_.merged;
    return {};
  }

  const m::SignedMeta* mm = a_.merged.maybe_find(id);
  if (!mm) return fail(KsErrTag::FileNonexistent);
  const Uuid parent = m::meta_parent(tree::meta_of(*mm));
  std::optional<Uuid> folder;
  if (a_.merged.maybe_find(parent)) {
    auto ok = may_write_into(v_.local, a_.scratch, v_.account, parent, &a_.scratch_access);
    if (!ok) return pass_error(ok);
    if (*ok) folder = parent;
  }
  if (!folder) {
    auto link = tree::linked_by(a_.merged, id);
    if (!link) return pass_error(link);
    if (*link) {
      const m::SignedMeta* lk = a_.merged.maybe_find(**link);
      if (!lk) return fail(KsErrTag::FileNonexistent);
      folder = m::meta_parent(tree::meta_of(*lk));
    }
  }
  if (!folder) return keep_local_edit(id, "the document's folder is not writable");
  ++counts_.conflict_copies;
  return save_copy(id, *name, *folder, *local_content);
}

Result<void> ContentStep::sign_carried() {
  auto r = sign_staged(v_, a_.merged, carried_);
  carried_.clear();
  carried_once_.clear();
  return r;
}

Result<void> ContentStep::save_copy(const Uuid& id, const std::string& name, const Uuid& folder,
                                    base::ByteView content) {
  auto it = d_.document_copies.find(id);
  if (it == d_.document_copies.end()) {
    it = d_.document_copies.emplace(id, DocumentCopy{Uuid::new_v4(), m::new_aes_key()}).first;
    d_.copy_number_bumps.insert_or_assign(it->second.id, 1);
  }
  const DocumentCopy copy = it->second;
  const std::uint64_t count = d_.copy_number_bumps[copy.id];
  const std::string copy_name =
      service::name_with_copy_number(service::parse_name_components(name), count);
  auto made = tree::stage_new_file_staged(a_.merged, copy.id, copy.key, folder, copy_name,
                                       m::file_type::Document{}, std::nullopt, v_.keychain);
  if (!made) return pass_error(made);
  return write_content(v_, a_.merged, copy.id, content);
}

// The nearest folder above the document (by this device's parents) that the merged tree holds
// live and the account may write, else the account's root.
Result<std::optional<Uuid>> ContentStep::writable_home(const Uuid& id) {
  const m::SignedMeta* l = v_.local.maybe_find(id);
  if (!l) return fail(KsErrTag::FileNonexistent);
  // The folders above, nearest first; a copy never goes at or below a file whose server change
  // was refused, since the server would judge it against that change.
  std::vector<Uuid> chain;
  tree::IdSet passed{id};
  for (Uuid cur = m::meta_parent(tree::meta_of(*l)); passed.insert(cur).second;) {
    chain.push_back(cur);
    const m::SignedMeta* up = v_.local.maybe_find(cur);
    if (!up || tree::is_root(tree::meta_of(*up))) break;
    cur = m::meta_parent(tree::meta_of(*up));
  }
  std::size_t from = 0;
  for (std::size_t k = 0; k < chain.size(); ++k)
    if (v_.refused.contains(chain[k])) from = k + 1;
  for (std::size_t k = from; k < chain.size(); ++k) {
    const Uuid& cur = chain[k];
    const m::SignedMeta* f = a_.merged.maybe_find(cur);
    if (f && m::is_folder(m::meta_file_type(tree::meta_of(*f)))) {
      auto gone = tree::is_deleted(a_.merged, cur);
      if (!gone) return pass_error(gone);
      if (!*gone) {
        auto ok = may_write_into(v_.local, a_.merged, v_.account, cur, &a_.merged_access);
        if (!ok) return pass_error(ok);
        if (*ok) return std::optional(cur);
      }
    }
  }
  if (v_.root && a_.merged.maybe_find(*v_.root)) return v_.root;
  return std::optional<Uuid>{};
}

Result<std::optional<base::Bytes>> ContentStep::edit_left_behind(const Uuid& id) {
  // A change this device refused is no edit it may carry on.
  if (v_.refused.contains(id)) return std::optional<base::Bytes>{};
  const m::SignedMeta* r = v_.remote.maybe_find(id);
  const auto remote_hmac = hmac_in(r);
  if (!remote_hmac || m::same_hmac(remote_hmac, hmac_in(v_.base.maybe_find(id))) ||
      m::same_hmac(remote_hmac, hmac_in(v_.local.maybe_find(id))))
    return std::optional<base::Bytes>{};
  auto there = tree::is_deleted(v_.remote, id);
  if (!there) return pass_error(there);
  if (*there) return std::optional<base::Bytes>{};
  if (a_.merged.maybe_find(id)) {
    auto gone = tree::is_deleted(a_.merged, id);
    if (!gone) return pass_error(gone);
    if (!*gone) return std::optional<base::Bytes>{};
  }
  auto content = read_document_in_tree(v_.remote, id, v_.keychain, v_.docs);
  if (!content) return pass_error(content);
  return std::optional(std::move(*content));
}

Result<void> ContentStep::keep_local_edit(const Uuid& id, std::string_view why) {
  if (!kept_.insert(id).second) return {};
  auto home = writable_home(id);
  if (!home) return pass_error(home);
  if (!*home) {
    KS_LOG(diag::Level::Error, kMergeLogTarget,
           "sync merge found no writable folder for a local edit", diag::field("reason", why),
           diag::field("document", id.to_string()));
    return {};
  }
  auto content = read_document_in_tree(v_.local, id, v_.keychain, v_.docs);
  if (!content) return pass_error(content);
  auto name = tree::file_name(v_.local, id, v_.keychain);
  if (!name) return pass_error(name);
  // A server that still holds the document live, with an edit of its own, loses that edit when
  // this merge leaves the document deleted (moved here into a folder the server deleted): the
  // copy carries both sides. Where they cannot be joined, the local edit is still kept.
  auto theirs = edit_left_behind(id);
  bool joined = theirs && !*theirs;
  if (theirs && *theirs) {
    Result<base::Bytes> base_content = base::Bytes{};
    if (v_.base.maybe_find(id))
      base_content = read_document_in_tree(v_.base, id, v_.keychain, v_.docs);
    auto both = base_content ? merge_(m::document_kind_from_name(*name), *base_content,
                                      *content, **theirs)
                             : std::nullopt;
    if (both) {
      content = std::move(*both);
      joined = true;
    }
  }
  if (!joined)
    KS_LOG(diag::Level::Warn, kMergeLogTarget,
           "sync merge kept a local edit without the server's edit of it",
           diag::field("document", id.to_string()));
  if (auto r = save_copy(id, *name, **home, *content); !r) return r;
  ++counts_.kept_local_edits;
  counts_.kept_ids.insert(id);
  KS_LOG(diag::Level::Warn, kMergeLogTarget, "sync merge kept a local edit as a copy",
         diag::field("reason", why), diag::field("document", id.to_string()));
  return {};
}

Result<void> ContentStep::keep_unmerged_local_edits() {
  tree::IdSet editable(a_.editable.begin(), a_.editable.end());
  std::vector<Uuid> ids = v_.local_ids;
  ids.insert(ids.end(), v_.refused_local.begin(), v_.refused_local.end());
  ids.insert(ids.end(), v_.below_refused_deletion.begin(), v_.below_refused_deletion.end());
  for (const auto& id : ids) {
    if (editable.contains(id) || kept_.contains(id)) continue;
    const m::SignedMeta* l = v_.local.maybe_find(id);
    if (!l) return fail(KsErrTag::FileNonexistent);
    if (!m::is_document(m::meta_file_type(tree::meta_of(*l)))) continue;
    const auto local_hmac = hmac_in(l);
    if (!local_hmac || m::same_hmac(local_hmac, hmac_in(v_.base.maybe_find(id)))) continue;
    // Deleted here, the edit goes with the deletion; deleted by the server (itself or through a
    // folder), it is an edit the server never saw, and is kept below.
    // A refused file's deletion is not made either, so its edit is kept like any other.
    const bool refused =
        std::find(v_.refused_local.begin(), v_.refused_local.end(), id) != v_.refused_local.end();
    auto here = tree::is_deleted(v_.local, id);
    if (!here) return pass_error(here);
    if (*here && !refused) continue;
    if (const m::SignedMeta* mm = a_.merged.maybe_find(id);
        mm && m::same_hmac(hmac_in(mm), local_hmac)) {
      auto gone = tree::is_deleted(a_.merged, id);
      if (!gone) return pass_error(gone);
      if (!*gone) continue;
    }
    std::string_view why = "the merge could not keep the document's place";
    if (refused) {
      why = "the server holds a change to it that this device refused";
    } else if (std::find(v_.below_refused_deletion.begin(), v_.below_refused_deletion.end(), id) !=
               v_.below_refused_deletion.end()) {
      why = "the server deleted a folder above it, in a record this device refused";
    } else if (v_.remote.maybe_find(id)) {
      auto there = tree::is_deleted(v_.remote, id);
      if (!there) return pass_error(there);
      if (*there) why = "the server deleted it";
    }
    if (auto r = keep_local_edit(id, why); !r) return r;
  }
  return {};
}

}  // namespace ks::sync
