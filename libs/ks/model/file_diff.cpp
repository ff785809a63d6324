#include "ks/model/file_diff.h"

namespace ks::model {

namespace {
bool same_attachment_info(const AttachmentAccessInfo* a, const AttachmentAccessInfo* b) {
  if (!a || !b) return a == b;
  return a->id == b->id && a->key.value == b->key.value && a->key.nonce == b->key.nonce;
}
}  // namespace

std::vector<FileChange> FileDiff::diff() const { return file_changes(old ? &*old : nullptr, new_); }

std::vector<FileChange> file_changes(const SignedMeta* old, const SignedMeta& new_) {
  if (!old) return {FileChange::New};
  const Meta& o = old->timestamped_value.value;
  const Meta& n = new_.timestamped_value.value;
  std::vector<FileChange> out;
  if (meta_parent(o) != meta_parent(n)) out.push_back(FileChange::Parent);
  // Names are equal exactly when their HMACs are; a fresh nonce is no rename.
  if (meta_name(o).hmac != meta_name(n).hmac) out.push_back(FileChange::Name);
  if (meta_owner(o) != meta_owner(n)) out.push_back(FileChange::Owner);
  if (meta_is_deleted(o) != meta_is_deleted(n)) out.push_back(FileChange::Deleted);
  if (meta_doc_hmac(o) != meta_doc_hmac(n)) out.push_back(FileChange::DocumentHmac);
  // Grant equality leaves the wrapped key out; position matters, so a reordering is a change.
  if (meta_user_access_keys(o) != meta_user_access_keys(n))
    out.push_back(FileChange::UserAccessKeys);
  if (!same_attachment_info(meta_attachment_of(o), meta_attachment_of(n)))
    out.push_back(FileChange::AttachmentOf);
  return out;
}

}  // namespace ks::model
