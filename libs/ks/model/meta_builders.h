#pragma once
// Building and signing file metadata.
//
//   auto root = new_root_meta(account);                 // the root folder of a new account
//   auto doc = new_file_meta(id, key, owner, parent_id, parent_key, "notes.md",
//                            file_type::Document{}, std::nullopt);
//   auto signed_doc = sign_file_metadata_with_account(std::move(*doc), account);
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/uuid.h"
#include "ks/model/access_info.h"
#include "ks/model/account.h"
#include "ks/model/aes_gcm.h"
#include "ks/model/errors.h"
#include "ks/model/meta.h"
#include "ks/model/public_key.h"
#include "ks/model/secret_filename.h"

namespace ks::model {

// A V1 folder that is its own parent, named after the username (encrypted under its own key,
// HMAC keyed with it too), its key wrapped under itself, and one Write grant from the owner to
// the owner under the key the owner shares with himself.
Result<Meta> new_root_meta(const Account& account);

// The caller draws `id` and `key`. V2 exactly when `attachment_of` is given.
Result<Meta> new_file_meta(const base::Uuid& id, const AesKey& key, const PublicKey& owner,
                           const base::Uuid& parent, const AesKey& parent_key,
                           std::string_view name, FileType file_type,
                           std::optional<AttachmentAccessInfo> attachment_of);

// new_file_meta around a name and a wrapped key sealed already (under the file's key, HMAC and
// wrapping under the parent's): for a file made a second time from the same keys and name, whose
// first sealing holds for it.
Meta new_file_meta_sealed(const base::Uuid& id, const PublicKey& owner, const base::Uuid& parent,
                          SecretFileName name, AESEncrypted<AesKey> folder_access_key,
                          FileType file_type, std::optional<AttachmentAccessInfo> attachment_of);

// Signs with the signed-in account; AccountNonexistent when the keychain holds no account or
// no public key yet (either pointer null). The public key is used as given.
Result<SignedMeta> sign_file_metadata(Meta meta, const Account* account,
                                      const PublicKey* public_key);

// The same with an explicit account, whose public key is computed here.
Result<SignedMeta> sign_file_metadata_with_account(Meta meta, const Account& account);

// grantee -> (mode, deleted); the last grant naming a grantee decides.
std::unordered_map<PublicKey, std::pair<UserAccessMode, bool>> grants_by_grantee(const Meta& meta);

}  // namespace ks::model
