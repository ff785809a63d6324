#pragma once
// File keys and decrypted names. A file's key is reached from its parent's key, from the
// account's private key through a grant addressed to the account (the root and every share root
// carry one), or, for an attachments folder whose parent is not in the tree, from its document's
// key. Resolved keys go into the keychain's cache, which outlives every tree: a file's key never
// changes, so a cached key is trusted without looking at the tree again.
//
//   auto key = decrypt_key(tree, id, keychain);       // caches every key on the way
//   auto name = file_name(caching_tree, id, keychain);
#include <algorithm>
#include <concepts>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "ks/model/account.h"
#include "ks/model/aes_gcm.h"
#include "ks/model/document_content.h"
#include "ks/model/errors.h"
#include "ks/model/secret_filename.h"
#include "ks/model/shared_key.h"
#include "ks/model/symkey.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/tree.h"

namespace ks::tree {

// What the tree operations need of the core's keychain (ks::core::Keychain is the one).
template <class K>
concept KeychainLike = requires(K& k, const K& ck, const base::Uuid& id, const model::AesKey& key) {
  { ck.cached_key(id) } -> std::same_as<Result<std::optional<model::AesKey>>>;
  { k.cache_key(id, key) } -> std::same_as<Result<void>>;
  { ck.cached_account() } -> std::same_as<Result<const model::Account*>>;
  { ck.cached_public_key() } -> std::same_as<Result<model::PublicKey>>;
};

// The key held in a grant for the account.
Result<model::AesKey> decrypt_user_access_key(const model::UserAccessInfo& entry,
                                              const model::Account& account);
// A grant of `key` from `own` (the account) to `other`.
Result<model::UserAccessInfo> new_user_access_info(const model::Account& account,
                                                   const model::PublicKey& own,
                                                   const model::PublicKey& other,
                                                   const model::AesKey& key,
                                                   model::UserAccessMode mode);

namespace detail {
// The grant for `pk` that key resolution uses: the first one, deleted or not, whatever its mode.
inline const model::UserAccessInfo* grant_for(const model::Meta& m, const model::PublicKey& pk) {
  for (const auto& e : meta_user_access_keys(m))
    if (e.encrypted_for == pk) return &e;
  return nullptr;
}
}  // namespace detail

// Walks up until a cached key or a grant for the account, then down again decrypting each key
// under the one above it. A parent chain that comes back to a file already walked has no key
// source: FileParentNonexistent, like a chain that leaves the tree.
template <FileTree T, KeychainLike K>
Result<model::AesKey> decrypt_key(const T& tree, const base::Uuid& id, K& keychain) {
  const model::SignedMeta* start = tree.maybe_find(id);
  if (!start) return fail(KsErrTag::FileNonexistent);
  std::vector<base::Uuid> pending;
  IdSet walked;
  base::Uuid current = signed_id(*start);
  std::optional<model::PublicKey> own;
  for (;;) {
    auto cached = keychain.cached_key(current);
    if (!cached) return std::unexpected(std::move(cached.error()));
    if (*cached) break;
    if (!own) {
      auto pk = keychain.cached_public_key();
      if (!pk) return std::unexpected(std::move(pk.error()));
      own = *pk;
    }
    const model::SignedMeta* file = tree.maybe_find(current);
    if (!file) return fail(KsErrTag::FileNonexistent);
    const model::Meta& m = meta_of(*file);
    if (const model::UserAccessInfo* grant = tree::detail::grant_for(m, *own)) {
      auto account = keychain.cached_account();
      if (!account) return std::unexpected(std::move(account.error()));
      auto key = decrypt_user_access_key(*grant, **account);
      if (!key) return std::unexpected(std::move(key.error()));
      if (auto r = keychain.cache_key(current, *key); !r)
        return std::unexpected(std::move(r.error()));
      break;
    }
    if (!walked.insert(current).second) return fail(KsErrTag::FileParentNonexistent);
    const model::AttachmentAccessInfo* att = meta_attachment_of(m);
    base::Uuid next;
    if (tree.maybe_find(meta_parent(m))) {
      next = meta_parent(m);
    } else if (att && tree.maybe_find(att->id)) {
      next = att->id;
    } else {
      return fail(KsErrTag::FileParentNonexistent);
    }
    pending.push_back(current);
    current = next;
  }
  for (auto it = pending.rbegin(); it != pending.rend(); ++it) {
    const model::SignedMeta* file = tree.maybe_find(*it);
    if (!file) return fail(KsErrTag::FileNonexistent);
    const model::Meta& m = meta_of(*file);
    const model::AESEncrypted<model::AesKey>* wrapped;
    base::Uuid above;
    const model::AttachmentAccessInfo* att = meta_attachment_of(m);
    if (tree.maybe_find(meta_parent(m))) {
      above = meta_parent(m);
      wrapped = &meta_folder_access_key(m);
    } else if (att) {
      above = att->id;
      wrapped = &att->key;
    } else {
      return fail(KsErrTag::FileParentNonexistent);
    }
    auto above_key = keychain.cached_key(above);
    if (!above_key) return std::unexpected(std::move(above_key.error()));
    if (!*above_key)
      return fail(KsErrKind::unexpected("parent key should have been populated by prior routine"));
    auto key = model::aes_decrypt(**above_key, *wrapped);
    if (!key) return std::unexpected(std::move(key.error()));
    if (auto r = keychain.cache_key(*it, *key); !r) return std::unexpected(std::move(r.error()));
  }
  auto key = keychain.cached_key(signed_id(*start));
  if (!key) return std::unexpected(std::move(key.error()));
  if (!*key)
    return fail(
        KsErrKind::unexpected("parent key should have been populated by prior routine (2)"));
  return **key;
}

// The decrypted name, memoised in the caching tree; the name's HMAC is not checked.
template <class Tree, KeychainLike K>
Result<std::string> file_name(CachingTree<Tree>& tree, const base::Uuid& id, K& keychain) {
  auto& names = tree.caches().names;
  if (!names.empty()) {
    if (auto it = names.find(id); it != names.end()) return it->second;
  }
  auto key = decrypt_key(tree, id, keychain);
  if (!key) return std::unexpected(std::move(key.error()));
  const model::SignedMeta* file = tree.maybe_find(id);
  if (!file) return fail(KsErrTag::FileNonexistent);
  auto name = model::decrypt_file_name(meta_name(meta_of(*file)), *key);
  if (!name) return std::unexpected(std::move(name.error()));
  names.emplace(id, *name);
  return name;
}

// The plaintext of an encrypted body of `id` (model::decrypt_document under the file's key).
// Neither type nor deletion nor doc_hmac is checked.
template <FileTree T, KeychainLike K>
Result<base::Bytes> decrypt_document_in_tree(const T& tree, const base::Uuid& id,
                                             const model::EncryptedDocument& body, K& keychain) {
  auto key = decrypt_key(tree, id, keychain);
  if (!key) return std::unexpected(std::move(key.error()));
  return model::decrypt_document(*key, body);
}

}  // namespace ks::tree
