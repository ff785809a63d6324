#pragma once
// The staged edits that create and change files. An edit never changes a stored value in place:
// it copies the metadata, changes fields, signs the copy anew and stages it.
//
// Each edit comes in two forms. The service form works on the local view and hands its signed
// changes to a `commit` step, `commit(tree, changes, public_key) -> Result<void>`, which
// validates the local view with the changes staged and writes them only when every rule holds
// (ValidateAndCommit of validate.h; CommitWithoutValidation stages them as they are). The
// staging form (`..._staged`) stages onto the tree it is given and validates nothing: the merge
// validates its tree once, and the compound edits validate their pending list together.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/spdlog.h>

#include "base/debug.h"
#include "ks/diag/spdlog_target.h"
#include "ks/model/document_content.h"
#include "ks/model/errors.h"
#include "ks/model/meta_builders.h"
#include "ks/model/names.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/tree.h"
#include "ks/tree/tree_access.h"
#include "ks/tree/tree_files.h"
#include "ks/tree/tree_keys.h"
#include "ks/tree/tree_shape.h"
#include "ks/tree/validate.h"

namespace ks::tree {

inline constexpr std::string_view kCoreOpsTarget = "vo_ra::model::core_ops";

// Stages the changes on the tree as they are; for trees whose caller validates later, and tests.
struct CommitWithoutValidation {
  template <class Tree>
  Result<void> operator()(CachingTree<Tree>& tree, std::vector<model::SignedMeta> changes,
                          const model::PublicKey&) const {
    return tree.staged_insert_all(std::move(changes));
  }
};

template <KeychainLike K>
Result<model::SignedMeta> sign_meta(model::Meta meta, const K& keychain) {
  auto account = keychain.cached_account();
  if (!account) return std::unexpected(std::move(account.error()));
  auto pk = keychain.cached_public_key();
  if (!pk) return std::unexpected(std::move(pk.error()));
  return model::sign_file_metadata(std::move(meta), *account, &*pk);
}

namespace detail {
template <class Tree, KeychainLike K, class Commit>
Result<void> commit_changes(CachingTree<Tree>& tree, std::vector<model::SignedMeta> changes,
                            K& keychain, Commit&& commit) {
  auto pk = keychain.cached_public_key();
  if (!pk) return std::unexpected(std::move(pk.error()));
  return commit(tree, std::move(changes), *pk);
}
template <class Tree, KeychainLike K, class Commit>
Result<void> commit_one(CachingTree<Tree>& tree, model::SignedMeta change, K& keychain,
                        Commit&& commit) {
  std::vector<model::SignedMeta> one;
  one.push_back(std::move(change));
  return commit_changes(tree, std::move(one), keychain, commit);
}
template <class Tree>
Result<void> stage_one(CachingTree<Tree>& tree, model::SignedMeta change) {
  auto r = tree.staged_insert(std::move(change));
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}
}  // namespace detail

// The metadata of a new file under `parent`, owned by the parent's owner, not yet signed.
template <class Tree, KeychainLike K>
Result<model::Meta> new_file_under(CachingTree<Tree>& tree, const base::Uuid& id,
                                   const model::AesKey& key, const base::Uuid& parent,
                                   std::string_view name, model::FileType type,
                                   std::optional<model::AttachmentAccessInfo> attachment,
                                   K& keychain) {
  if (auto ok = model::validate_file_name(name); !ok) return std::unexpected(std::move(ok.error()));
  const model::SignedMeta* p = tree.maybe_find(parent);
  if (!p) return fail(KsErrTag::FileParentNonexistent);
  model::PublicKey owner = meta_owner(meta_of(*p));
  auto parent_key = decrypt_key(tree, parent, keychain);
  if (!parent_key) return std::unexpected(std::move(parent_key.error()));
  return model::new_file_meta(id, key, owner, parent, *parent_key, name, std::move(type),
                              std::move(attachment));
}

// The debug line of a new file's signed metadata.
inline void log_new_file(const model::FileType& type, const base::Uuid& id) {
  if (auto logger = diag::spdlog_target(kCoreOpsTarget); logger->should_log(spdlog::level::debug))
    logger->debug("new {} with id: {}", base::debug_string(type), id.to_string());
}

// The signed metadata of a new file under `parent`, owned by the parent's owner; stages nothing.
// `complete` fills in what the new file's first version holds beyond its place and name (a
// document's content HMAC and size) before the one signature.
template <class Tree, KeychainLike K, class Complete>
Result<model::SignedMeta> stage_new_file(CachingTree<Tree>& tree, const base::Uuid& id,
                                         const model::AesKey& key, const base::Uuid& parent,
                                         std::string_view name, model::FileType type,
                                         std::optional<model::AttachmentAccessInfo> attachment,
                                         K& keychain, Complete&& complete) {
  const model::FileType logged = type;
  auto meta = new_file_under(tree, id, key, parent, name, std::move(type), std::move(attachment),
                             keychain);
  if (!meta) return std::unexpected(std::move(meta.error()));
  complete(*meta);
  auto signed_meta = sign_meta(std::move(*meta), keychain);
  if (!signed_meta) return std::unexpected(std::move(signed_meta.error()));
  log_new_file(logged, id);
  return signed_meta;
}
template <class Tree, KeychainLike K>
Result<model::SignedMeta> stage_new_file(CachingTree<Tree>& tree, const base::Uuid& id,
                                         const model::AesKey& key, const base::Uuid& parent,
                                         std::string_view name, model::FileType type,
                                         std::optional<model::AttachmentAccessInfo> attachment,
                                         K& keychain) {
  return stage_new_file(tree, id, key, parent, name, std::move(type), std::move(attachment),
                        keychain, [](model::Meta&) {});
}

// The merge form: the new file goes into the tree's staged layer.
template <class Tree, KeychainLike K>
Result<base::Uuid> stage_new_file_staged(CachingTree<Tree>& tree, const base::Uuid& id,
                                         const model::AesKey& key, const base::Uuid& parent,
                                         std::string_view name, model::FileType type,
                                         std::optional<model::AttachmentAccessInfo> attachment,
                                         K& keychain) {
  auto m =
      stage_new_file(tree, id, key, parent, name, std::move(type), std::move(attachment), keychain);
  if (!m) return std::unexpected(std::move(m.error()));
  if (auto r = tree::detail::stage_one(tree, std::move(*m)); !r)
    return std::unexpected(std::move(r.error()));
  return id;
}

// A missing parent is FileNonexistent (reported by the deletion test, which runs first); a
// deleted one FileParentNonexistent.
template <class Tree, KeychainLike K, class Commit>
Result<base::Uuid> stage_create(CachingTree<Tree>& tree, const base::Uuid& id,
                                const model::AesKey& key, const base::Uuid& parent,
                                std::string_view name, model::FileType type, K& keychain,
                                Commit&& commit) {
  auto deleted = is_deleted(tree, parent);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (*deleted) return fail(KsErrTag::FileParentNonexistent);
  auto m = stage_new_file(tree, id, key, parent, name, std::move(type), std::nullopt, keychain);
  if (!m) return std::unexpected(std::move(m.error()));
  if (auto r = tree::detail::commit_one(tree, std::move(*m), keychain, commit); !r)
    return std::unexpected(std::move(r.error()));
  return id;
}

// What stage_create_at_path answers when the path's last component exists already.
enum class ExistingPathEnd {
  Conflict,  // PathConflict, whatever it is
  // The file it names, when it is of the kind the path asks for (a folder for a path ending in
  // "/", a document otherwise; a link stands for its target); PathConflict otherwise.
  AcceptSameKind,
};

// "." and ".." name a folder itself and its parent wherever a path is read (on disk, in the
// drive, in other clients), so no file made or renamed here takes them as its name; a name
// that arrives from the server is kept as it is.
inline bool is_path_step_name(std::string_view name) { return name == "." || name == ".."; }
// What no file made or renamed here takes as its name: the path steps, and a name holding NUL,
// which ends a name for every program that opens files, so that it could neither be opened on
// another device nor shown as it is.
inline bool is_refused_new_name(std::string_view name) {
  return is_path_step_name(name) || name.find('\0') != std::string_view::npos;
}

// The document at the end of a path that is created holding its first content: its caller
// encrypted the body under this id and key and stored it, to be named in the same transaction
// (a body is on disk before the metadata that names it).
struct FirstContent {
  base::Uuid id;
  model::AesKey key{};
  model::Hmac hmac{};
  std::uint64_t size = 0;
};

// Creates every missing component. The existing components are walked first; the missing ones
// are then signed one under the other in a pending list and handed to `commit` together, so a
// path costs one validation and one step per component however deep it is. Nothing is staged
// when any of them fails. With `first`, a document created at the end takes its id and key and
// names its body.
template <class Tree, KeychainLike K, class Commit>
Result<base::Uuid> stage_create_at_path(CachingTree<Tree>& tree, std::string_view path,
                                        const base::Uuid& root, K& keychain, Commit&& commit,
                                        ExistingPathEnd existing = ExistingPathEnd::Conflict,
                                        bool* created = nullptr,
                                        const FirstContent* first = nullptr) {
  if (created) *created = false;
  if (auto ok = model::validate_path(path); !ok) return std::unexpected(std::move(ok.error()));
  const bool folder_at_end = path.ends_with('/');
  auto pieces = model::path_components(path);
  base::Uuid current = root;
  std::size_t i = 0;
  for (; i < pieces.size(); ++i) {
    const bool last = i + 1 == pieces.size();
    auto child = tree::detail::child_named(tree, current, pieces[i], keychain);
    if (!child) return std::unexpected(std::move(child.error()));
    if (!*child) break;
    const model::SignedMeta* c = tree.maybe_find(**child);
    if (!c) return fail(KsErrTag::FileNonexistent);
    const model::FileType& type = meta_file_type(meta_of(*c));
    if (last) {
      if (existing == ExistingPathEnd::AcceptSameKind) {
        base::Uuid named = **child;
        const model::SignedMeta* shown = c;
        if (const auto* link = model::as_link(type)) {
          named = link->target;
          shown = tree.maybe_find(named);
          if (!shown) return fail(KsErrTag::FileNonexistent);
        }
        if (model::is_folder(meta_file_type(meta_of(*shown))) == folder_at_end) return named;
      }
      return fail(KsErrKind::validation(ValidationFailure::path_conflict({**child})));
    }
    if (model::is_folder(type)) {
      current = **child;
    } else if (const auto* link = model::as_link(type)) {
      base::Uuid target_id = link->target;
      const model::SignedMeta* target = tree.maybe_find(target_id);
      if (!target) return fail(KsErrTag::FileNonexistent);
      auto pk = keychain.cached_public_key();
      if (!pk) return std::unexpected(std::move(pk.error()));
      auto mode = live_grant(meta_of(*target), *pk);
      if (!mode || *mode == model::UserAccessMode::Read)
        return fail(KsErrTag::InsufficientPermission);
      current = target_id;
    } else {
      return fail(KsErrKind::validation(ValidationFailure::non_folder_with_children(**child)));
    }
  }
  if (i == pieces.size()) return current;
  for (std::size_t j = i; j < pieces.size(); ++j)
    if (is_refused_new_name(pieces[j])) return fail(KsErrTag::FileNameInvalid);

  auto deleted = is_deleted(tree, current);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (*deleted) return fail(KsErrTag::FileParentNonexistent);
  std::vector<model::SignedMeta> changes;
  {
    CachingTree pending(stage(tree, MetaList{}));
    for (; i < pieces.size(); ++i) {
      const bool last = i + 1 == pieces.size();
      model::FileType type = (!last || folder_at_end)
                                 ? model::FileType{model::file_type::Folder{}}
                                 : model::FileType{model::file_type::Document{}};
      const bool with_content = last && !folder_at_end && first != nullptr;
      const base::Uuid id = with_content ? first->id : base::Uuid::new_v4();
      auto m = stage_new_file(pending, id, with_content ? first->key : model::new_aes_key(),
                              current, pieces[i], std::move(type), std::nullopt, keychain);
      if (!m) return std::unexpected(std::move(m.error()));
      if (with_content) {
        model::Meta meta = meta_of(*m);
        meta_doc_hmac(meta) = first->hmac;
        meta_doc_size(meta) = first->size;
        m = sign_meta(std::move(meta), keychain);
        if (!m) return std::unexpected(std::move(m.error()));
      }
      if (auto r = tree::detail::stage_one(pending, std::move(*m)); !r)
        return std::unexpected(std::move(r.error()));
      current = id;
    }
    changes = std::move(pending.tree().staged()).take();
  }
  if (auto r = tree::detail::commit_changes(tree, std::move(changes), keychain, commit); !r)
    return std::unexpected(std::move(r.error()));
  if (created) *created = true;
  return current;
}

// The first rendering of `components` (n = 1, 2, ...) that no live child of `parent` other than
// `excluded` has.
template <class Tree, KeychainLike K>
Result<std::string> next_free_name(CachingTree<Tree>& tree, const base::Uuid& parent,
                                   const model::NameComponents& components,
                                   std::optional<base::Uuid> excluded, K& keychain) {
  auto kids = children(tree, parent);
  if (!kids) return std::unexpected(std::move(kids.error()));
  std::vector<std::string> taken;
  for (const auto& c : *kids) {
    if (excluded && c == *excluded) continue;
    auto deleted = is_deleted(tree, c);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (*deleted) continue;
    auto n = file_name(tree, c, keychain);
    if (!n) return std::unexpected(std::move(n.error()));
    taken.push_back(std::move(*n));
  }
  for (std::uint64_t n = 1;; ++n) {
    auto candidate = model::render_name_components(components, n);
    if (std::find(taken.begin(), taken.end(), candidate) == taken.end()) return candidate;
  }
}

// A document needs its attachments folder once its owner (this account) shares it writable with
// someone else, and while it has no live folder.
template <class Tree>
Result<bool> needs_attachments_folder(CachingTree<Tree>& tree, const base::Uuid& document,
                                      const model::PublicKey& public_key) {
  const model::SignedMeta* file = tree.maybe_find(document);
  if (!file) return fail(KsErrTag::FileNonexistent);
  const model::Meta& m = meta_of(*file);
  bool shared_writable = false;
  for (const auto& e : meta_user_access_keys(m))
    if (!e.deleted && e.mode == model::UserAccessMode::Write && e.encrypted_for != public_key)
      shared_writable = true;
  if (!model::is_document(meta_file_type(m)) || meta_owner(m) != public_key || !shared_writable)
    return false;
  auto deleted = is_deleted(tree, document);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (*deleted) return false;
  auto folder = find_attachments_folder(tree, document);
  if (!folder) return std::unexpected(std::move(folder.error()));
  return !folder->has_value();
}

// "{stem}-attachments", numbered when taken, beside the document.
template <class Tree, KeychainLike K, class Commit>
Result<base::Uuid> stage_attachments_folder(CachingTree<Tree>& tree, const base::Uuid& id,
                                            const model::AesKey& key, const base::Uuid& document,
                                            K& keychain, Commit&& commit) {
  auto deleted = is_deleted(tree, document);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (*deleted) return fail(KsErrTag::FileNonexistent);
  const model::SignedMeta* doc = tree.maybe_find(document);
  if (!doc) return fail(KsErrTag::FileNonexistent);
  if (!model::is_document(meta_file_type(meta_of(*doc)))) return fail(KsErrTag::FileNotDocument);
  base::Uuid parent = meta_parent(meta_of(*doc));
  if (!tree.maybe_find(parent)) return fail(KsErrTag::InsufficientPermission);
  auto doc_name = file_name(tree, document, keychain);
  if (!doc_name) return std::unexpected(std::move(doc_name.error()));
  auto base_name = model::render_stem(model::parse_name_components(*doc_name)) + "-attachments";
  auto name = next_free_name(tree, parent, model::parse_name_components(base_name, false),
                             std::nullopt, keychain);
  if (!name) return std::unexpected(std::move(name.error()));
  auto doc_key = decrypt_key(tree, document, keychain);
  if (!doc_key) return std::unexpected(std::move(doc_key.error()));
  auto wrapped = model::aes_encrypt(*doc_key, key);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  auto m = stage_new_file(tree, id, key, parent, *name, model::file_type::Folder{},
                          model::AttachmentAccessInfo{document, std::move(*wrapped)}, keychain);
  if (!m) return std::unexpected(std::move(m.error()));
  if (auto r = tree::detail::commit_one(tree, std::move(*m), keychain, commit); !r)
    return std::unexpected(std::move(r.error()));
  return id;
}

namespace detail {
// The document a write lands on: a link's target (one step), which must be a document.
template <FileTree T>
Result<model::Meta> written_document(const T& tree, const base::Uuid& id) {
  const model::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrTag::FileNonexistent);
  base::Uuid target = id;
  if (const auto* link = model::as_link(meta_file_type(meta_of(*file)))) target = link->target;
  const model::SignedMeta* doc = tree.maybe_find(target);
  if (!doc) return fail(KsErrTag::FileNonexistent);
  if (!model::is_document(meta_file_type(meta_of(*doc)))) return fail(KsErrTag::FileNotDocument);
  return meta_of(*doc);
}
}  // namespace detail

template <class Tree, KeychainLike K, class Commit>
Result<void> stage_write_document(CachingTree<Tree>& tree, const base::Uuid& id,
                                  std::optional<model::Hmac> new_hmac,
                                  std::optional<std::uint64_t> new_size, K& keychain,
                                  Commit&& commit) {
  auto m = tree::detail::written_document(tree, id);
  if (!m) return std::unexpected(std::move(m.error()));
  meta_doc_hmac(*m) = new_hmac;
  meta_doc_size(*m) = new_size;
  auto s = sign_meta(std::move(*m), keychain);
  if (!s) return std::unexpected(std::move(s.error()));
  return tree::detail::commit_one(tree, std::move(*s), keychain, commit);
}

template <class Tree, KeychainLike K>
Result<void> stage_write_document_staged(CachingTree<Tree>& tree, const base::Uuid& id,
                                         std::optional<model::Hmac> new_hmac,
                                         std::optional<std::uint64_t> new_size, K& keychain) {
  auto m = tree::detail::written_document(tree, id);
  if (!m) return std::unexpected(std::move(m.error()));
  meta_doc_hmac(*m) = new_hmac;
  meta_doc_size(*m) = new_size;
  auto s = sign_meta(std::move(*m), keychain);
  if (!s) return std::unexpected(std::move(s.error()));
  return tree::detail::stage_one(tree, std::move(*s));
}

// Stages new content and returns the encrypted body (model::encrypt_document under the file's
// key) for the caller to store. doc_hmac is the content's HMAC, doc_size the ciphertext's length.
template <class Tree, KeychainLike K>
Result<model::EncryptedDocument> stage_write_document_content(CachingTree<Tree>& tree,
                                                              const base::Uuid& id,
                                                              base::ByteView content,
                                                              K& keychain) {
  auto m = tree::detail::written_document(tree, id);
  if (!m) return std::unexpected(std::move(m.error()));
  auto key = decrypt_key(tree, meta_id(*m), keychain);
  if (!key) return std::unexpected(std::move(key.error()));
  auto encrypted = model::encrypt_document(*key, content);
  if (!encrypted) return std::unexpected(std::move(encrypted.error()));
  meta_doc_hmac(*m) = encrypted->hmac;
  meta_doc_size(*m) = encrypted->body.value.size();
  auto s = sign_meta(std::move(*m), keychain);
  if (!s) return std::unexpected(std::move(s.error()));
  if (auto r = tree::detail::stage_one(tree, std::move(*s)); !r)
    return std::unexpected(std::move(r.error()));
  return std::move(encrypted->body);
}

namespace detail {
template <class Tree, KeychainLike K>
Result<model::SignedMeta> renamed(CachingTree<Tree>& tree, const base::Uuid& id,
                                  std::string_view new_name, K& keychain,
                                  bool refuse_attachments_folder) {
  const model::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrTag::FileNonexistent);
  if (refuse_attachments_folder && meta_attachment_of(meta_of(*file)))
    return fail(KsErrTag::AttachmentsFolderFixed);
  model::Meta m = meta_of(*file);
  if (auto ok = model::validate_file_name(new_name); !ok)
    return std::unexpected(std::move(ok.error()));
  if (!tree.maybe_find(meta_parent(m))) return fail(KsErrTag::InsufficientPermission);
  auto parent_key = decrypt_key(tree, meta_parent(m), keychain);
  if (!parent_key) return std::unexpected(std::move(parent_key.error()));
  auto key = decrypt_key(tree, id, keychain);
  if (!key) return std::unexpected(std::move(key.error()));
  auto name = model::encrypt_file_name(new_name, *key, *parent_key);
  if (!name) return std::unexpected(std::move(name.error()));
  meta_name(m) = std::move(*name);
  return sign_meta(std::move(m), keychain);
}
}  // namespace detail

template <class Tree, KeychainLike K, class Commit>
Result<void> stage_rename(CachingTree<Tree>& tree, const base::Uuid& id, std::string_view new_name,
                          K& keychain, Commit&& commit) {
  auto s = tree::detail::renamed(tree, id, new_name, keychain, true);
  if (!s) return std::unexpected(std::move(s.error()));
  return tree::detail::commit_one(tree, std::move(*s), keychain, commit);
}

template <class Tree, KeychainLike K>
Result<void> stage_rename_staged(CachingTree<Tree>& tree, const base::Uuid& id,
                                 std::string_view new_name, K& keychain) {
  auto s = tree::detail::renamed(tree, id, new_name, keychain, false);
  if (!s) return std::unexpected(std::move(s.error()));
  return tree::detail::stage_one(tree, std::move(*s));
}

// Moves one file under `new_parent` in the tree: its key is wrapped again and its name renewed
// for the new parent, and it and its live descendants take the new parent's owner. Stages the
// whole list at the end, so a failure stages nothing of its own.
template <class Tree, KeychainLike K>
Result<void> rekey_file(CachingTree<Tree>& tree, const base::Uuid& id, const base::Uuid& new_parent,
                        K& keychain) {
  const model::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrTag::FileNonexistent);
  model::Meta m = meta_of(*file);
  const model::SignedMeta* parent = tree.maybe_find(new_parent);
  if (!parent) return fail(KsErrTag::FileParentNonexistent);
  model::PublicKey owner = meta_owner(meta_of(*parent));
  auto key = decrypt_key(tree, id, keychain);
  if (!key) return std::unexpected(std::move(key.error()));
  auto parent_key = decrypt_key(tree, new_parent, keychain);
  if (!parent_key) return std::unexpected(std::move(parent_key.error()));
  meta_owner(m) = owner;
  meta_parent(m) = new_parent;
  auto wrapped = model::aes_encrypt(*parent_key, *key);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  meta_folder_access_key(m) = std::move(*wrapped);
  auto name = file_name(tree, id, keychain);
  if (!name) return std::unexpected(std::move(name.error()));
  auto secret = model::encrypt_file_name(*name, *key, *parent_key);
  if (!secret) return std::unexpected(std::move(secret.error()));
  meta_name(m) = std::move(*secret);
  auto s = sign_meta(std::move(m), keychain);
  if (!s) return std::unexpected(std::move(s.error()));
  std::vector<model::SignedMeta> changes;
  changes.push_back(std::move(*s));

  auto below = descendants(tree, id);
  if (!below) return std::unexpected(std::move(below.error()));
  for (const auto& d : *below) {
    // Live when no file from it up to (not including) `id` has its own flag set.
    base::Uuid cur = d;
    bool live = true;
    IdSet passed;
    for (;;) {
      const model::SignedMeta* f = tree.maybe_find(cur);
      if (!f) return fail(KsErrTag::FileNonexistent);
      if (meta_is_deleted(meta_of(*f))) {
        live = false;
        break;
      }
      if (meta_parent(meta_of(*f)) == id) break;
      if (!passed.insert(cur).second) {
        live = false;
        break;
      }
      cur = meta_parent(meta_of(*f));
    }
    if (!live) continue;
    model::Meta dm = meta_of(**find(tree, d));
    meta_owner(dm) = owner;
    auto ds = sign_meta(std::move(dm), keychain);
    if (!ds) return std::unexpected(std::move(ds.error()));
    changes.push_back(std::move(*ds));
  }
  return tree.staged_insert_all(std::move(changes));
}

// Keeps an attachments folder beside its moved document, under the next free name there.
template <class Tree, KeychainLike K>
Result<void> move_attachments_folder(CachingTree<Tree>& tree, const base::Uuid& document,
                                     const base::Uuid& folder, K& keychain) {
  const model::SignedMeta* doc = tree.maybe_find(document);
  if (!doc) return fail(KsErrTag::FileNonexistent);
  base::Uuid parent = meta_parent(meta_of(*doc));
  if (auto r = rekey_file(tree, folder, parent, keychain); !r) return r;
  auto name = file_name(tree, folder, keychain);
  if (!name) return std::unexpected(std::move(name.error()));
  auto free =
      next_free_name(tree, parent, model::parse_name_components(*name, false), folder, keychain);
  if (!free) return std::unexpected(std::move(free.error()));
  if (*free == *name) return {};
  return stage_rename_staged(tree, folder, *free, keychain);
}

// The moved file, its re-owned live descendants and its attachments folder are validated and
// written together or not at all. With `new_name` the file takes that name in the same change:
// a move under a new name is then one step, valid exactly when its end is (a name the file had
// before would otherwise have to be free in the new folder for a moment).
template <class Tree, KeychainLike K, class Commit>
Result<void> stage_move(CachingTree<Tree>& tree, const base::Uuid& id, const base::Uuid& new_parent,
                        K& keychain, Commit&& commit,
                        std::optional<std::string_view> new_name = std::nullopt) {
  if (!tree.maybe_find(new_parent)) return fail(KsErrTag::FileParentNonexistent);
  auto deleted = is_deleted(tree, new_parent);
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  if (*deleted) return fail(KsErrTag::FileParentNonexistent);
  const model::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrTag::FileNonexistent);
  if (meta_attachment_of(meta_of(*file))) return fail(KsErrTag::AttachmentsFolderFixed);
  std::vector<model::SignedMeta> changes;
  {
    CachingTree pending(stage(tree, MetaList{}));
    if (auto r = rekey_file(pending, id, new_parent, keychain); !r) return r;
    if (new_name)
      if (auto r = stage_rename_staged(pending, id, *new_name, keychain); !r) return r;
    auto folder = find_attachments_folder(pending, id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (*folder)
      if (auto r = move_attachments_folder(pending, id, **folder, keychain); !r) return r;
    changes = std::move(pending.tree().staged()).take();
  }
  return tree::detail::commit_changes(tree, std::move(changes), keychain, commit);
}

namespace detail {
template <FileTree T, KeychainLike K>
Result<model::SignedMeta> deleted_copy(const T& tree, const base::Uuid& id, K& keychain) {
  const model::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrTag::FileNonexistent);
  model::Meta m = meta_of(*file);
  meta_is_deleted(m) = true;
  return sign_meta(std::move(m), keychain);
}
}  // namespace detail

// Only the file's own flag: what lies below counts as deleted through it.
template <class Tree, KeychainLike K, class Commit>
Result<void> stage_delete(CachingTree<Tree>& tree, const base::Uuid& id, K& keychain,
                          Commit&& commit) {
  auto s = tree::detail::deleted_copy(tree, id, keychain);
  if (!s) return std::unexpected(std::move(s.error()));
  return tree::detail::commit_one(tree, std::move(*s), keychain, commit);
}

template <class Tree, KeychainLike K>
Result<void> stage_delete_staged(CachingTree<Tree>& tree, const base::Uuid& id, K& keychain) {
  auto s = tree::detail::deleted_copy(tree, id, keychain);
  if (!s) return std::unexpected(std::move(s.error()));
  return tree::detail::stage_one(tree, std::move(*s));
}

// Moves `id` into the folder of `anchor` and numbers its name when a live sibling has it (no
// extension is split off: "notes.md" becomes "notes.md 2").
template <class Tree, KeychainLike K>
Result<void> rename_to_free_name(CachingTree<Tree>& tree, const base::Uuid& anchor,
                                 const base::Uuid& id, K& keychain) {
  const model::SignedMeta* a = tree.maybe_find(anchor);
  if (!a) return fail(KsErrTag::FileNonexistent);
  base::Uuid folder = meta_parent(meta_of(*a));
  if (auto r = rekey_file(tree, id, folder, keychain); !r) return r;
  auto name = file_name(tree, id, keychain);
  if (!name) return std::unexpected(std::move(name.error()));
  auto free =
      next_free_name(tree, folder, model::parse_name_components(*name, false), id, keychain);
  if (!free) return std::unexpected(std::move(free.error()));
  if (*free == *name) return {};
  return stage_rename_staged(tree, id, *free, keychain);
}

}  // namespace ks::tree
