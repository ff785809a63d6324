#pragma once
// Document contents in a merge attempt: which version a locally changed document carries, the
// three-way merge of a document both sides changed, and the conflict copy that keeps the local
// version when its kind cannot be merged.
//
// A local edit is never dropped without a trace: where the account can no longer write a
// document it edited (a share withdrawn, a folder made read-only), or the edit has nowhere to go
// in the merged tree, the local content is saved as a copy in the nearest folder the account
// may write (its root when there is nothing nearer), and the rescue is logged.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "ks/model/document_content.h"
#include "ks/model/document_kind.h"
#include "ks/model/errors.h"
#include "ks/sync/merge_views.h"
#include "ks/tree/tree_keys.h"

namespace ks::sync {

inline constexpr std::string_view kMergeLogTarget = "vo_ra::subscribers::syncer";

// (kind, base, local, remote) -> the merged content, or nothing when the kind cannot merge them.
using DocumentMerger = std::function<std::optional<base::Bytes>(model::DocumentKind, base::ByteView,
                                                                base::ByteView, base::ByteView)>;

// The plain content of the version of a document that `tree` describes; empty for a document
// never written, without touching the store.
template <class Tree>
Result<base::Bytes> read_document_in_tree(Tree& tree, const base::Uuid& id,
                                          core::Keychain& keychain, const core::DocStore& docs) {
  const model::SignedMeta* f = tree.maybe_find(id);
  if (!f) return fail(KsErrTag::FileNonexistent);
  const model::Meta& m = tree::meta_of(*f);
  if (!model::is_document(model::meta_file_type(m))) return fail(KsErrTag::FileNotDocument);
  const auto& hmac = model::meta_doc_hmac(m);
  if (!hmac) return base::Bytes{};
  auto body = docs.get_doc_file(id, *hmac);
  if (!body) return std::unexpected(std::move(body.error()));
  return tree::decrypt_document_in_tree(tree, id, *body, keychain);
}

struct ContentCounts {
  std::size_t merged = 0;
  std::size_t conflict_copies = 0;
  std::size_t kept_local_edits = 0;
  // The documents whose local edit went into a copy.
  tree::IdSet kept_ids;
};

class ContentStep {
 public:
  ContentStep(MergeViews& v, Decisions& d, Attempt& a, const DocumentMerger& merge)
      : v_(v), d_(d), a_(a), merge_(merge) {}

  // One file of the editable list, after its metadata edits.
  Result<void> merge_document_contents(const base::Uuid& id);
  // The locally written documents that the editable list left out and whose content the merged
  // tree would lose.
  Result<void> keep_unmerged_local_edits();
  // Signs the documents whose local content merge_document_contents carried over as it stands
  // (staged unsigned), on the workers and in the order they were carried: a first sync carries
  // every document over, and one signature after another was most of its merge.
  Result<void> sign_carried();

  const ContentCounts& counts() const { return counts_; }

 private:
  Result<void> save_copy(const base::Uuid& id, const std::string& name, const base::Uuid& folder,
                         base::ByteView content);
  Result<std::optional<base::Uuid>> writable_home(const base::Uuid& id);
  Result<void> keep_local_edit(const base::Uuid& id, std::string_view why);
  // The server's content of a document it holds live with an edit of its own that the merged
  // tree leaves deleted; nothing otherwise.
  Result<std::optional<base::Bytes>> edit_left_behind(const base::Uuid& id);

  MergeViews& v_;
  Decisions& d_;
  Attempt& a_;
  const DocumentMerger& merge_;
  ContentCounts counts_;
  tree::IdSet kept_;
  std::vector<base::Uuid> carried_;
  tree::IdSet carried_once_;
};

}  // namespace ks::sync
