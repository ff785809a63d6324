#include "ks/sync/merge.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "ks/core/ks.h"
#include "ks/diag/logging.h"
#include "ks/sync/merge_metadata.h"
#include "ks/sync/repair.h"
#include "ks/tree/validate.h"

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
};

// One attempt: true when its merged tree validated, false when a repair recorded a decision.
Result<bool> run_attempt(MergeViews& v, Decisions& d, Attempt& a, const DocumentMerger& merge,
                         ContentCounts& counts, std::string& last) {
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
  auto valid = tree::validate(a.merged, v.account);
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
  // A refused file's server change never reached the remote tree, which holds its last-synced
  // version: its local change is merged over that like any other, and the push holds it back.
  MergeViews v{base,
               remote,
               local,
               std::move(local_ids),
               account,
               account_root(remote, account),
               keychain,
               docs,
               options.refused};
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
    Attempt a(remote);
    ContentCounts counts;
    auto done = run_attempt(v, d, a, options.merge_documents, counts, last);
    if (!done) return pass_error(done);
    if (!*done) continue;
    Accepted out;
    out.staged = std::move(a.merged.tree().staged()).take();
    out.report = MergeReport{n, counts.merged, counts.conflict_copies, counts.kept_local_edits};
    return out;
  }
  return fail(KsErrKind::unexpected("sync failed to resolve the merge within " +
                                    std::to_string(limit) + " attempts: last failure: " + last));
}

}  // namespace

Result<MergeReport> merge_tables(MetadataTable& base_table, MetadataTable& local_table,
                                 std::span<const m::SignedMeta> remote_changes,
                                 core::Keychain& keychain, const core::DocStore& docs,
                                 const MergeOptions& options) {
  auto account = keychain.cached_public_key();
  if (!account) return pass_error(account);
  auto accepted =
      attempts(base_table, local_table, remote_changes, keychain, docs, options, *account);
  if (!accepted) return pass_error(accepted);

  // Only table errors can fail from here on; the caller's transaction drops every write then.
  for (const auto& p : remote_changes)
    if (auto r = unexpected_error(base_table.insert(tree::signed_id(p), p)); !r) return pass_error(r);
  if (auto r = unexpected_error(local_table.clear()); !r) return pass_error(r);
  for (auto& s : accepted->staged) {
    const Uuid id = tree::signed_id(s);
    if (auto r = unexpected_error(local_table.insert(id, std::move(s))); !r) return pass_error(r);
  }
  const MetadataTable& base_ro = base_table;
  auto written = tree::stage(tree::CoreTree(&base_ro), tree::CoreTree(&local_table));
  if (auto r = written.prune_unchanged(); !r) return pass_error(r);
  return accepted->report;
}

Result<MergeReport> merge_in_transaction(const core::Ks& ks,
                                         std::span<const m::SignedMeta> remote_changes,
                                         core::WriteTx& tx, const tree::IdSet& refused) {
  const auto start = std::chrono::steady_clock::now();
  auto keychain = ks.keychain;
  MergeOptions options;
  options.refused = refused;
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
