#pragma once
// File metadata: one record per file (document, folder or link), the centre of the system. The
// server sees the tree's shape (ids, parents, owners, deletion marks, sizes, grants); names,
// contents and keys stay encrypted. A Meta is stored and sent only as a SignedMeta.
//
// Two versions, told apart only by the variant index of the encodings: V2 adds `attachment_of`.
// A new record is V1 unless it carries `attachment_of`. Read fields of either version through the
// accessors below (meta_id(m), meta_parent(m), ...).
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "base/uuid.h"
#include "ks/model/access_info.h"
#include "ks/model/aes_gcm.h"
#include "ks/model/digest.h"
#include "ks/model/file_type.h"
#include "ks/model/public_key.h"
#include "ks/model/secret_filename.h"
#include "ks/model/signed.h"
#include "ks/model/symkey.h"

namespace ks::model {

struct MetaV1 {
  base::Uuid id;
  FileType file_type;
  base::Uuid parent;  // a root is its own parent
  SecretFileName name;
  PublicKey owner;
  bool is_deleted = false;
  // Length of the stored encrypted content's `value` (ciphertext and tag, no nonce).
  std::optional<std::uint64_t> doc_size;
  // HMAC of the plain content under the file's key; names the content version.
  std::optional<Hmac> doc_hmac;
  std::vector<UserAccessInfo> user_access_keys;
  // The file's key under its parent's key (a root's under its own).
  AESEncrypted<AesKey> folder_access_key;

  static constexpr std::string_view kName = "V1";
  static constexpr auto fields() {
    return std::tuple{base::field("id", &MetaV1::id),
                      base::field("file_type", &MetaV1::file_type),
                      base::field("parent", &MetaV1::parent),
                      base::field("name", &MetaV1::name),
                      base::field("owner", &MetaV1::owner),
                      base::field("is_deleted", &MetaV1::is_deleted),
                      base::field("doc_size", &MetaV1::doc_size),
                      base::field("doc_hmac", &MetaV1::doc_hmac),
                      base::field("user_access_keys", &MetaV1::user_access_keys),
                      base::field("folder_access_key", &MetaV1::folder_access_key)};
  }
};

struct MetaV2 {
  base::Uuid id;
  FileType file_type;
  base::Uuid parent;
  SecretFileName name;
  PublicKey owner;
  bool is_deleted = false;
  std::optional<std::uint64_t> doc_size;
  std::optional<Hmac> doc_hmac;
  std::vector<UserAccessInfo> user_access_keys;
  AESEncrypted<AesKey> folder_access_key;
  // Present on an attachments folder.
  std::optional<AttachmentAccessInfo> attachment_of;

  static constexpr std::string_view kName = "V2";
  static constexpr auto fields() {
    return std::tuple{base::field("id", &MetaV2::id),
                      base::field("file_type", &MetaV2::file_type),
                      base::field("parent", &MetaV2::parent),
                      base::field("name", &MetaV2::name),
                      base::field("owner", &MetaV2::owner),
                      base::field("is_deleted", &MetaV2::is_deleted),
                      base::field("doc_size", &MetaV2::doc_size),
                      base::field("doc_hmac", &MetaV2::doc_hmac),
                      base::field("user_access_keys", &MetaV2::user_access_keys),
                      base::field("folder_access_key", &MetaV2::folder_access_key),
                      base::field("attachment_of", &MetaV2::attachment_of)};
  }
};

using Meta = std::variant<MetaV1, MetaV2>;
using SignedMeta = ECSigned<Meta>;

// The two equalities of file metadata (they compare different fields; see meta_equality.cpp).
// Meta: the version is not compared, nor doc_size; names by HMAC, grants without their keys,
// folder_access_key and attachment_of are compared.
bool operator==(const Meta& a, const Meta& b);
// SignedMeta: the version, doc_size and the signer are compared; folder_access_key, timestamp
// and signature are not.
bool operator==(const SignedMeta& a, const SignedMeta& b);

// Field access across both versions.
template <class F>
decltype(auto) visit_meta(const Meta& m, F&& f) {
  return std::visit(std::forward<F>(f), m);
}
template <class F>
decltype(auto) visit_meta(Meta& m, F&& f) {
  return std::visit(std::forward<F>(f), m);
}

#define KS_META_ACCESSOR(TYPE, NAME)                                           \
  inline const TYPE& meta_##NAME(const Meta& m) {                              \
    return std::visit([](const auto& v) -> const TYPE& { return v.NAME; }, m); \
  }                                                                            \
  inline TYPE& meta_##NAME(Meta& m) {                                          \
    return std::visit([](auto& v) -> TYPE& { return v.NAME; }, m);             \
  }
KS_META_ACCESSOR(base::Uuid, id)
KS_META_ACCESSOR(FileType, file_type)
KS_META_ACCESSOR(base::Uuid, parent)
KS_META_ACCESSOR(SecretFileName, name)
KS_META_ACCESSOR(PublicKey, owner)
KS_META_ACCESSOR(bool, is_deleted)
KS_META_ACCESSOR(std::optional<std::uint64_t>, doc_size)
KS_META_ACCESSOR(std::optional<Hmac>, doc_hmac)
KS_META_ACCESSOR(std::vector<UserAccessInfo>, user_access_keys)
KS_META_ACCESSOR(AESEncrypted<AesKey>, folder_access_key)
#undef KS_META_ACCESSOR

// A V1 has none.
inline const AttachmentAccessInfo* meta_attachment_of(const Meta& m) {
  const auto* v2 = std::get_if<MetaV2>(&m);
  return v2 && v2->attachment_of ? &*v2->attachment_of : nullptr;
}

inline bool is_v2(const Meta& m) {
  return std::holds_alternative<MetaV2>(m);
}

}  // namespace ks::model
