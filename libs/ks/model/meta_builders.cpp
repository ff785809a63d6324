/*
 * Builds unsigned metadata records and signs them. The root wraps its key and name under itself.
 * Other files go through new_file_meta, which encrypts the name and wraps the key, then hands both
 * to new_file_meta_sealed, where the version is picked. A new record has no content size or
 * content HMAC. A failing encryption or key agreement is returned as an error before a record is
 * assembled.
 */
#include "ks/model/meta_builders.h"

#include <openssl/crypto.h>

#include "ks/model/secret_filename.h"
#include "ks/model/shared_key.h"
#include "ks/model/signed.h"
#include "ks/model/symkey.h"

namespace ks::model {
namespace {

// The key goes out of scope wiped.
struct WipedKey {
  AesKey key;
  // A plain memset before the memory dies could be dropped by the optimiser; OPENSSL_cleanse is
  // not.
  ~WipedKey() { OPENSSL_cleanse(key.data(), key.size()); }
};

}  // namespace

Result<Meta> new_root_meta(const Account& account) {
  base::Uuid id = base::Uuid::new_v4();
  // Held in the wrapper from the start, so that the early returns below wipe it too.
  WipedKey root{new_aes_key()};
  PublicKey owner = account_public_key(account);
  auto name = encrypt_file_name(account.username, root.key, root.key);
  if (!name) return std::unexpected(std::move(name.error()));
  auto shared = shared_aes_key(account.private_key, owner);
  if (!shared) return std::unexpected(std::move(shared.error()));
  WipedKey self{*shared};
  // The wrapper wipes only its own copy; the one left in the result is cleared by hand.
  OPENSSL_cleanse(shared->data(), shared->size());
  // This grant is the way back in: the account's private key yields the shared key, which opens
  // the root key. The self-wrapped folder_access_key cannot serve for that, since opening it takes
  // the root key itself.
  auto access_key = aes_encrypt(self.key, root.key);
  if (!access_key) return std::unexpected(std::move(access_key.error()));
  auto folder_access_key = aes_encrypt(root.key, root.key);
  if (!folder_access_key) return std::unexpected(std::move(folder_access_key.error()));

  MetaV1 meta;
  meta.id = id;
  meta.file_type = file_type::Folder{};
  meta.parent = id;
  meta.name = std::move(*name);
  meta.owner = owner;
  meta.is_deleted = false;
  // The owner's own grant is Write, not Owner: ownership is the `owner` field.
  meta.user_access_keys.push_back(
      UserAccessInfo{UserAccessMode::Write, owner, owner, std::move(*access_key), false});
  meta.folder_access_key = std::move(*folder_access_key);
  return Meta{std::move(meta)};
}

Result<Meta> new_file_meta(const base::Uuid& id, const AesKey& key, const PublicKey& owner,
                           const base::Uuid& parent, const AesKey& parent_key,
                           std::string_view name, FileType file_type,
                           std::optional<AttachmentAccessInfo> attachment_of) {
  auto secret_name = encrypt_file_name(name, key, parent_key);
  if (!secret_name) return std::unexpected(std::move(secret_name.error()));
  auto folder_access_key = aes_encrypt(parent_key, key);
  if (!folder_access_key) return std::unexpected(std::move(folder_access_key.error()));
  return new_file_meta_sealed(id, owner, parent, std::move(*secret_name),
                              std::move(*folder_access_key), std::move(file_type),
                              std::move(attachment_of));
}

Meta new_file_meta_sealed(const base::Uuid& id, const PublicKey& owner, const base::Uuid& parent,
                          SecretFileName name, AESEncrypted<AesKey> folder_access_key,
                          FileType file_type, std::optional<AttachmentAccessInfo> attachment_of) {
  // Moves out of its captures, so it may run only once per call; each branch below runs it once
  // and returns.
  auto fill = [&](auto& m) {
    m.id = id;
    m.file_type = std::move(file_type);
    m.parent = parent;
    m.name = std::move(name);
    m.owner = owner;
    m.is_deleted = false;
    m.folder_access_key = std::move(folder_access_key);
  };
  if (attachment_of) {
    MetaV2 m;
    fill(m);
    m.attachment_of = std::move(attachment_of);
    return Meta{std::move(m)};
  }
  MetaV1 m;
  fill(m);
  return Meta{std::move(m)};
}

Result<SignedMeta> sign_file_metadata(Meta meta, const Account* account,
                                      const PublicKey* public_key) {
  if (!account || !public_key) return ks::fail(KsErrKind::AccountNonexistent);
  return sign(account->private_key, *public_key, std::move(meta), get_time);
}

Result<SignedMeta> sign_file_metadata_with_account(Meta meta, const Account& account) {
  PublicKey pk = account_public_key(account);
  return sign(account.private_key, pk, std::move(meta), get_time);
}

std::unordered_map<PublicKey, std::pair<UserAccessMode, bool>> grants_by_grantee(const Meta& meta) {
  std::unordered_map<PublicKey, std::pair<UserAccessMode, bool>> out;
  for (const auto& g : meta_user_access_keys(meta)) {
    // Deleted grants are entered too, so callers must look at the flag.
    out.insert_or_assign(g.encrypted_for, std::pair{g.mode, g.deleted});
  }
  return out;
}

}  // namespace ks::model
