// The two equalities of file metadata. Both compare a name by its HMAC and a grant without its
// wrapped key, so that re-encrypting a name or a key under a fresh nonce is no change. They
// differ in what each user needs: validation (Meta) must notice a root whose key wrapping was
// replaced, whatever the version; the staged layers (SignedMeta) must notice a new version, a
// new size or a new signer, and must not count a re-wrapped key as a change.
#include "ks/model/meta.h"

namespace ks::model {
namespace {

// Steps shared by both: id, type, parent, name HMAC, owner, deletion, content HMAC, grants.
bool same_common(const Meta& a, const Meta& b) {
  return meta_id(a) == meta_id(b) && meta_file_type(a) == meta_file_type(b) &&
         meta_parent(a) == meta_parent(b) && meta_name(a).hmac == meta_name(b).hmac &&
         meta_owner(a) == meta_owner(b) && meta_is_deleted(a) == meta_is_deleted(b) &&
         meta_doc_hmac(a) == meta_doc_hmac(b) &&
         meta_user_access_keys(a) == meta_user_access_keys(b);
}

bool same_attachment(const AttachmentAccessInfo* a, const AttachmentAccessInfo* b) {
  if (!a || !b) return a == b;
  return a->id == b->id && a->key == b->key;
}

}  // namespace

bool operator==(const Meta& a, const Meta& b) {
  return same_common(a, b) && meta_folder_access_key(a) == meta_folder_access_key(b) &&
         same_attachment(meta_attachment_of(a), meta_attachment_of(b));
}

bool operator==(const SignedMeta& a, const SignedMeta& b) {
  const Meta& ma = a.timestamped_value.value;
  const Meta& mb = b.timestamped_value.value;
  return ma.index() == mb.index() && same_common(ma, mb) &&
         meta_doc_size(ma) == meta_doc_size(mb) &&
         same_attachment(meta_attachment_of(ma), meta_attachment_of(mb)) &&
         a.public_key == b.public_key;
}

}  // namespace ks::model
