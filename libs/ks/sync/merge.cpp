#include "ks/sync/merge.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "ks/core/ks.h"
#include "ks/core/valid_tree.h"
#include "ks/diag/logging.h"
#include "ks/sync/merge_metadata.h"
#include "ks/sync/repair.h"
#include "ks/tree/edits.h"
#include "ks/tree/tree_terms.h"
#include "ks/tree/validate.h"
#include "ks/tree/validate_known.h"

namespace ks::sync {

namespace {

namespace m = ks::model;
using base::Uuid;

// The account's own root: the file that is its own parent and belongs to the account.
std::optional<Uuid> account_root(const RemoteView& remote, const m::PublicKey& account) {
  for (const auto& id : remote.tree_ids()) {
    const m::SignedMeta* f = remote.maybe_find(id);
    if (f && tree::is_root(tree::meta_of(*f)) && m::meta_owner(tree::meta_of(*f)) == account) return id;
  }
  return std::nullopt;
}

struct Accepted {
  std::vector<m::SignedMeta> staged;
  MergeReport report;
  tree::IdSet kept_as_copies;
  tree::IdSet deferred_deletions;
  std::optional<tree::TreeDigest> merged;  // the digest of the merged tree, when it is known
};

// One attempt: true when its merged tree validated, false when a repair recorded a decision.
// `merged` receives the digest of a tree that validated, for the next change over it.
Result<bool> run_attempt(MergeViews& v, Decisions& d, Attempt& a, const DocumentMerger& merge,
                         ContentCounts& counts, std::string& last,
                         std::optional<tree::TreeDigest>& merged) {
  if (auto r = scratch_pass(v, d, a); !r) return pass_error(r);
  if (auto r = merged_structure(v, d, a); !r) return pass_error(r);
  if (auto cycle = tree::check_cycles(a.merged); !cycle) {
    const ValidationFailure* f = cycle.error().kind().validation_failure();
    if (f && f->tag() == ValidationFailure::Cycle) {
      last = base::debug_string(*f);
      if (auto r = revert_cycle_moves(v, f->ids(), d); !r) return pass_error(r);
      return false;
    }
  }
  ContentStep contents(v, d, a, merge);
  if (auto r = per_file_edits(v, d, a, contents); !r) return pass_error(r);
  if (auto r = attachments_follow_documents(v, a); !r) return pass_error(r);
  counts = contents.counts();
  auto dropped = drop_links_to_deleted(v, d, a);
  if (!dropped) return pass_error(dropped);
  if (*dropped) {
    last = "link to a deleted file";
    return false;
  }
  // Over a server state this device already knows valid (a sync that brought nothing new over
  // a tree it validated before) the merged tree is examined near what the merge staged; the
  // answer, and any failure the repairs work from, is the whole validation's.
  auto valid = tree::validate_over_known(a.merged, v.account, &merged);
  if (valid) return true;
  if (const ValidationFailure* f = valid.error().kind().validation_failure())
    last = base::debug_string(*f);
  if (auto r = repair(v, d, a, std::move(valid.error())); !r) return pass_error(r);
  return false;
}

Result<Accepted> attempts(MetadataTable& base_table, MetadataTable& local_table,
                          std::span<const m::SignedMeta> remote_changes, core::Keychain& keychain,
                          const core::DocStore& docs, const MergeOptions& options,
                          const m::PublicKey& account) {
  const MetadataTable& base_ro = base_table;
  const MetadataTable& local_ro = local_table;
  BaseView base{tree::CoreTree(&base_ro)};
  RemoteView remote(tree::stage(
      tree::CoreTree(&base_ro),
      tree::MetaList(std::vector<m::SignedMeta>(remote_changes.begin(), remote_changes.end()))));
  LocalView local(tree::stage(tree::CoreTree(&base_ro), tree::CoreTree(&local_ro)));

  std::vector<Uuid> local_ids = local_ro.keys();
  std::sort(local_ids.begin(), local_ids.end(),
            [](const Uuid& x, const Uuid& y) { return x.bytes < y.bytes; });
  // A change of a file whose server change was refused would be made on a version this device
  // did not take in and overwrite it unseen: no pass makes it, so the merged tree (what the push
  // sends) holds the file as the server last showed it. The change stays in the local table as
  // it was (see held_changes), and a document's edit is kept as a copy.
  std::vector<Uuid> refused_local;
  std::erase_if(local_ids, [&](const Uuid& id) {
    if (!options.refused.contains(id)) return false;
    refused_local.push_back(id);
    return true;
  });
  // A change below another account's folder whose refused server record deletes it: the server
  // may hold the file deleted with the folder (where it holds the file, or, for one never
  // pushed, where this device made it), and then refuses every change of it, so made, it would
  // stop every later push. It is merged as a change the server's deletion overtook: no pass
  // makes it, and a document's edit is kept as a copy in a folder the account may write. The
  // folder itself stays on this device, as the server last showed it, while its record is
  // refused.
  tree::IdSet others_deleted;
  for (const Uuid& id : options.refused_deletions)
    if (const m::SignedMeta* was = base_ro.get(id);
        was && m::meta_owner(tree::meta_of(*was)) != account)
      others_deleted.insert(id);
  std::vector<Uuid> below_deletion;
  if (!others_deleted.empty()) {
    std::vector<Uuid> kept;
    for (const Uuid& id : local_ids) {
      const bool pushed = remote.maybe_find(id) != nullptr;
      auto below = pushed ? below_refused_deletion(remote, id, others_deleted, false)
                          : below_refused_deletion(local, id, others_deleted, false);
      if (!below) return pass_error(below);
      // A change of a pushed link to such a file (a share renamed or moved where this account
      // placed it) waits on the file's record, held back for good: it is not made either, and
      // the link stays where the server has it. A link's deletion still goes.
      if (!*below && base_ro.get(id)) {
        const m::SignedMeta* l = local.maybe_find(id);
        const auto* link = l ? m::as_link(m::meta_file_type(tree::meta_of(*l))) : nullptr;
        if (link && others_deleted.contains(link->target) &&
            !m::meta_is_deleted(tree::meta_of(*l))) {
          KS_LOG(diag::Level::Warn, kMergeLogTarget,
                 "local change not made: it links to a file whose server record, refused here, "
                 "deletes it or gives it another owner",
                 diag::field("id", id));
          below_deletion.push_back(id);
          continue;
        }
      }
      if (!*below) {
        kept.push_back(id);
        continue;
      }
      KS_LOG(diag::Level::Warn, kMergeLogTarget,
             "local change not made: it lies below a folder whose server record, refused here, "
             "deletes it",
             diag::field("id", id));
      below_deletion.push_back(id);
    }
    local_ids = std::move(kept);
  }
  MergeViews v{base,
               remote,
               local,
               std::move(local_ids),
               account,
               account_root(remote, account),
               keychain,
               docs,
               std::move(refused_local),
               options.refused,
               options.refused_deletions,
               std::move(others_deleted),
               std::move(below_deletion)};
  Decisions d;
  // Every repair records a new decision, and a set holds each file once; only copy numbers grow
  // without such a limit. The bound turns a merge that cannot settle into an error.
  const std::size_t limit =
      options.max_attempts
          ? options.max_attempts
          : 2 * (base_ro.get().size() + remote_changes.size() + local_ro.get().size()) +
                kAttemptSlack;
  std::string last;
  for (std::size_t n = 1; n <= limit; ++n) {
    Attempt a(remote, v.local_ids.size());
    ContentCounts counts;
    std::optional<tree::TreeDigest> merged;
    auto done = run_attempt(v, d, a, options.merge_documents, counts, last, merged);
    if (!done) return pass_error(done);
    if (!*done) continue;
    Accepted out;
    out.staged = std::move(a.merged.tree().staged()).take();
    out.report = MergeReport{n, counts.merged, counts.conflict_copies, counts.kept_local_edits};
    out.kept_as_copies = std::move(counts.kept_ids);
    out.deferred_deletions = std::move(d.deferred_deletions);
    out.merged = merged;
    return out;
  }
  return fail(KsErrKind::unexpected("sync failed to resolve the merge within " +
                                    std::to_string(limit) + " attempts: last failure: " + last));
}

// The local changes of refused files, kept as they were for the push to hold back; an edit that
// went into a copy is taken off the file (its last-synced document fields again), so that it
// is not held back a second time.
// Not of another's file whose refused record deletes it or gives it another owner: the server
// would take that change never, so it would wait for good on this device alone; what it wrote
// is in a copy already.
Result<std::vector<m::SignedMeta>> held_changes(const MetadataTable& base,
                                                const MetadataTable& local,
                                                const tree::IdSet& refused,
                                                const tree::IdSet& refused_for_good,
                                                const tree::IdSet& kept_as_copies,
                                                const m::PublicKey& account,
                                                core::Keychain& keychain) {
  std::vector<m::SignedMeta> out;
  for (const auto& id : refused) {
    const m::SignedMeta* row = local.get(id);
    if (!row) continue;
    const m::SignedMeta* synced = base.get(id);
    if (synced && refused_for_good.contains(id) &&
        m::meta_owner(tree::meta_of(*synced)) != account) {
      KS_LOG(diag::Level::Warn, kMergeLogTarget,
             "local change not made: the server's record of the file, refused here, deletes it "
             "or gives it another owner",
             diag::field("id", id));
      continue;
    }
    if (!synced || !kept_as_copies.contains(id)) {
      out.push_back(*row);
      continue;
    }
    m::Meta meta = tree::meta_of(*row);
    m::meta_doc_hmac(meta) = m::meta_doc_hmac(tree::meta_of(*synced));
    m::meta_doc_size(meta) = m::meta_doc_size(tree::meta_of(*synced));
    auto resigned = tree::sign_meta(std::move(meta), keychain);
    if (!resigned) return pass_error(resigned);
    out.push_back(std::move(*resigned));
  }
  return out;
}

// A sync that brought nothing and found nothing changed here over a last-synced tree that
// passed validation as it stands: the one attempt would merge nothing, validate that same tree
// and write back what the tables hold. The tree is known valid either by the core's mark of the
// log's length (`tables_vouched`: nothing read) or by the digest of every field the whole-tree
// rules read (one pass over the files), so a tree written by anything else since (another
// process, a damaged or edited log) is not known and takes the whole merge and its checks.
// The one pass of such an attempt that acts on a valid tree is the one on links whose target is
// deleted (validation lets them be, the merge drops them): where one is live, the whole merge
// runs. The links come from the table's terms when it keeps them, so a vouched tree costs what
// its links cost.
bool nothing_to_merge(const MetadataTable& base, const MetadataTable& local,
                      std::span<const m::SignedMeta> remote_changes, const MergeOptions& options,
                      const m::PublicKey& account) {
  if (!remote_changes.empty() || !local.get().empty() || !options.refused.empty()) return false;
  std::optional<std::vector<Uuid>> links;
  if (options.tables_vouched) {
    links = tree::ids_with_term(tree::CoreTree(&base), tree::MetaTerm::Link, base::ByteView{});
  } else {
    if (!tree::knows_trees_of(account)) return false;
    std::vector<const m::Meta*> files;
    links.emplace();
    files.reserve(base.get().size());
    for (const auto& [id, v] : base.get()) {
      files.push_back(&tree::meta_of(v));
      if (m::as_link(m::meta_file_type(tree::meta_of(v)))) links->push_back(id);
    }
    if (!tree::is_known_valid(tree::digest_of_files(files), account)) return false;
  }
  if (!links) {
    links.emplace();
    for (const auto& [id, v] : base.get())
      if (m::as_link(m::meta_file_type(tree::meta_of(v)))) links->push_back(id);
  }
  auto synced = tree::CachingTree(tree::CoreTree(&base));
  for (const auto& id : *links) {
    auto gone = tree::is_deleted(synced, id);
    if (!gone) return false;
    if (*gone) continue;
    const Uuid target = m::as_link(m::meta_file_type(tree::meta_of(*base.get(id))))->target;
    if (!base.get(target)) continue;
    auto target_gone = tree::is_deleted(synced, target);
    if (!target_gone || *target_gone) return false;
  }
  tree::count_validation(true);
  return true;
}

// A sync that brought nothing, where everything this device changed is a new live file of the
// account's own (no link, grant or attachments folder), over a last-synced tree with nothing
// deleted, linked or attached in it: each pass of an attempt would make every new file again as
// it is, where it is (its parent, name, key and content as the local tree holds them), and
// change nothing else, so the merged tree is the local one. A first sync of an
// account that an import filled is such a merge, and its passes over every file on one thread
// were most of what the sync cost before its uploads. The local tree must still pass validation
// whole, as the merged one would; where it does not, the whole merge repairs it.
bool plain_own_file(const m::Meta& meta, const m::PublicKey& account) {
  return m::meta_owner(meta) == account && !m::meta_is_deleted(meta) &&
         !m::as_link(m::meta_file_type(meta)) && !m::meta_attachment_of(meta) &&
         m::meta_user_access_keys(meta).empty();
}

// Not for a few new files in a larger tree this process knows: the whole merge then validates
// only near its changes and costs what they cost, less than this reading of every last-synced
// file. The tree judged is remembered as the whole merge remembers the tree it leaves, so that
// the next change is judged near itself.
bool only_new_own_files(const MetadataTable& base, const MetadataTable& local,
                        std::span<const m::SignedMeta> remote_changes, const MergeOptions& options,
                        const m::PublicKey& account) {
  if (!remote_changes.empty() || local.get().empty() || !options.refused.empty() ||
      !options.refused_deletions.empty())
    return false;
  if (local.get().size() < base.get().size() && tree::knows_trees_of(account)) return false;
  for (const auto& [id, v] : local.get()) {
    const m::Meta& meta = tree::meta_of(v);
    // Made here and never pushed, and not a root: a new file has no grants of its own.
    if (base.get(id) || tree::is_root(meta) || !plain_own_file(meta, account))
      return false;
  }
  // Of the last-synced files, the passes would act only on links and attachments folders, and
  // on deletions above what was made here.
  for (const auto& [id, v] : base.get()) {
    const m::Meta& meta = tree::meta_of(v);
    if (m::meta_is_deleted(meta) || m::as_link(m::meta_file_type(meta)) ||
        m::meta_attachment_of(meta))
      return false;
  }
  const MetadataTable& base_ro = base;
  LocalView view(tree::stage(tree::CoreTree(&base_ro), tree::CoreTree(&local)));
  if (!tree::validate(view, account)) return false;
  tree::remember_valid(tree::detail::digest_of_tree(std::as_const(view)), account);
  return true;
}

}  // namespace

Result<MergeReport> merge_tables(MetadataTable& base_table, MetadataTable& local_table,
                                 std::span<const m::SignedMeta> remote_changes,
                                 core::Keychain& keychain, const core::DocStore& docs,
                                 const MergeOptions& options) {
  auto account = keychain.cached_public_key();
  if (!account) return pass_error(account);
  if (options.leaves_valid) *options.leaves_valid = false;
  if (nothing_to_merge(base_table, local_table, remote_changes, options, *account)) {
    if (options.leaves_valid) *options.leaves_valid = true;
    return MergeReport{1, 0, 0, 0};
  }
  if (only_new_own_files(base_table, local_table, remote_changes, options, *account)) {
    // The tables are left as they were judged.
    if (options.leaves_valid) *options.leaves_valid = true;
    if (options.deferred) options.deferred->clear();
    return MergeReport{1, 0, 0, 0};
  }
  auto accepted =
      attempts(base_table, local_table, remote_changes, keychain, docs, options, *account);
  if (!accepted) return pass_error(accepted);

  auto held = held_changes(base_table, local_table, options.refused, options.refused_deletions,
                           accepted->kept_as_copies, *account, keychain);
  if (!held) return pass_error(held);
  std::vector<m::SignedMeta> deferred_rows;
  for (const Uuid& id : accepted->deferred_deletions)
    if (const m::SignedMeta* row = local_table.get(id)) deferred_rows.push_back(*row);
  // Only table errors can fail from here on; the caller's transaction drops every write then.
  for (const auto& p : remote_changes)
    if (auto r = unexpected_error(base_table.insert(tree::signed_id(p), p)); !r) return pass_error(r);
  if (auto r = unexpected_error(local_table.clear()); !r) return pass_error(r);
  for (auto& s : accepted->staged) {
    const Uuid id = tree::signed_id(s);
    if (auto r = unexpected_error(local_table.insert(id, std::move(s))); !r) return pass_error(r);
  }
  for (auto& s : *held) {
    const Uuid id = tree::signed_id(s);
    if (local_table.get(id)) continue;
    if (auto r = unexpected_error(local_table.insert(id, std::move(s))); !r) return pass_error(r);
  }
  // A deferred deletion stays as this device made it, over what the merged tree holds of the
  // folder; the push leaves it for the next sync, which makes it over the moves that go now.
  std::vector<Uuid> deferred;
  for (auto& s : deferred_rows) {
    const Uuid id = tree::signed_id(s);
    if (auto r = unexpected_error(local_table.insert(id, std::move(s))); !r) return pass_error(r);
    deferred.push_back(id);
  }
  if (options.deferred) *options.deferred = deferred;
  const MetadataTable& base_ro = base_table;
  auto written = tree::stage(tree::CoreTree(&base_ro), tree::CoreTree(&local_table));
  if (auto r = written.prune_unchanged(); !r) return pass_error(r);
  // The tables now show the merged tree, unless a held-back change stands in for part of it.
  if (accepted->merged && held->empty() && deferred.empty()) {
    tree::remember_valid(*accepted->merged, *account);
    if (options.leaves_valid) *options.leaves_valid = true;
  }
  return accepted->report;
}

Result<MergeReport> merge_in_transaction(const core::Ks& ks,
                                         std::span<const m::SignedMeta> remote_changes,
                                         core::WriteTx& tx, const tree::IdSet& refused,
                                         bool* leaves_valid, const tree::IdSet& refused_deletions,
                                         std::vector<Uuid>* deferred) {
  const auto start = std::chrono::steady_clock::now();
  auto keychain = ks.keychain;
  MergeOptions options;
  options.refused = refused;
  options.refused_deletions = refused_deletions;
  options.leaves_valid = leaves_valid;
  options.deferred = deferred;
  if (auto account = keychain.cached_public_key())
    options.tables_vouched = core::tree_vouched(tx.db(), *account);
  auto report =
      merge_tables(tx.db().table<core::kBaseMetadata>(), tx.db().table<core::kLocalMetadata>(),
                   remote_changes, keychain, ks.docs, options);
  if (!report) return report;
  const auto held = std::chrono::steady_clock::now() - start;
  if (held > std::chrono::milliseconds(100))
    KS_LOG(diag::Level::Warn, kMergeLogTarget,
           "sync merge held lock for " +
               core::format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(held)));
  return report;
}

}  // namespace ks::sync
