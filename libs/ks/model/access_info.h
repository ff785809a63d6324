#pragma once
// Who may open a file besides those who hold its parent's key: grants to users, and the key an
// attachments folder carries for the readers of its document.
#include <array>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "base/reflect.h"
#include "base/uuid.h"
#include "ks/model/aes_gcm.h"
#include "ks/model/public_key.h"
#include "ks/model/symkey.h"

namespace ks::model {

// Order is encoded: append only.
enum class UserAccessMode : std::uint8_t { Read, Write, Owner };
constexpr auto enum_names(UserAccessMode) {
  return std::array<std::string_view, 3>{"Read", "Write", "Owner"};
}

struct UserAccessInfo {
  UserAccessMode mode = UserAccessMode::Read;
  PublicKey encrypted_by;   // who made the grant
  PublicKey encrypted_for;  // the grantee
  // The file key under shared_aes_key(encrypted_by, encrypted_for).
  AESEncrypted<AesKey> access_key;
  // A withdrawn grant stays in the list with this set.
  bool deleted = false;

  static constexpr std::string_view kName = "UserAccessInfo";
  static constexpr auto fields() {
    return std::tuple{base::field("mode", &UserAccessInfo::mode),
                      base::field("encrypted_by", &UserAccessInfo::encrypted_by),
                      base::field("encrypted_for", &UserAccessInfo::encrypted_for),
                      base::field("access_key", &UserAccessInfo::access_key),
                      base::field("deleted", &UserAccessInfo::deleted)};
  }

  // Mode, grantee, granter and deleted flag, in that order. The wrapped key is not compared:
  // wrapping the same key again under a fresh nonce is no change.
  friend bool operator==(const UserAccessInfo& a, const UserAccessInfo& b) {
    return a.mode == b.mode && a.encrypted_for == b.encrypted_for &&
           a.encrypted_by == b.encrypted_by && a.deleted == b.deleted;
  }
};

struct AttachmentAccessInfo {
  base::Uuid id;             // the document this attachments folder serves
  AESEncrypted<AesKey> key;  // this folder's key under the document's key

  static constexpr std::string_view kName = "AttachmentAccessInfo";
  static constexpr auto fields() {
    return std::tuple{base::field("id", &AttachmentAccessInfo::id),
                      base::field("key", &AttachmentAccessInfo::key)};
  }
  bool operator==(const AttachmentAccessInfo&) const = default;
};

}  // namespace ks::model
