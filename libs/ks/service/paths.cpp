/*
 * Resolves paths to files, creates missing pieces and lists paths, each as a traced call around
 * one transaction. Inside it a function builds a view and a keychain copy, and the tree functions
 * do the walking; those that start from a path need a stored root first. Lookups use read
 * transactions. Creations use a write transaction and announce the change only after it has
 * succeeded, so no event goes out for files that were rolled back.
 */
#include "ks/service/paths.h"

#include "ks/core/events.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/service/files_frame.h"
#include "ks/tree/edits.h"
#include "ks/tree/tree_files.h"
#include "ks/tree/tree_shape.h"

namespace ks::service {

using tree::File;

namespace {
// Carries an error into a function with another result type, such as a failed id lookup inside one
// that returns a File. The result must hold an error, and its error is moved out, so it is not to
// be read afterwards.
template <class T>
std::unexpected<KsErr> paths_pass(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}
}  // namespace

Result<File> get_by_path(const core::Ks& ks, std::string_view path) {
  return in_service_span(
      kPathServiceTarget, "get_by_path",
      [&] { return std::vector<diag::Field>{name_field("path", path)}; },
      [&]() -> Result<File> {
        // The id is found and the File is built from it in one transaction, so no write can come
        // between the two steps.
        return core::in_read_transaction(ks, [&](const core::ReadTx& tx) -> Result<File> {
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          const auto& root_id = tx->table<core::kRoot>().get();
          if (!root_id) return fail(KsErrKind::RootNonexistent);
          auto id = tree::find_by_path(tree, path, *root_id, keychain);
          if (!id) return paths_pass(id);
          return tree::to_file(tree, keychain, *id, tx->table<core::kUsernames>());
        });
      });
}

namespace {
// The shared body of create_at_path and ensure_at_path, which differ only in the span name and in
// what happens when the last piece already exists.
Result<File> create_at_path_as(const core::Ks& ks, std::string_view span_name,
                               std::string_view path, tree::ExistingPathEnd existing) {
  return in_service_span(
      kPathServiceTarget, span_name,
      [&] { return std::vector<diag::Field>{name_field("path", path)}; },
      [&]() -> Result<File> {
        // Every piece is created in the one transaction, which aborts on any failure: a path
        // refused half-way leaves no folders behind.
        auto made = core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<File> {
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          // The id is copied out, because the creation below writes to the database it was read
          // from.
          const auto root_id = std::as_const(tx.db()).table<core::kRoot>().get();
          if (!root_id) return fail(KsErrKind::RootNonexistent);
          auto id = tree::stage_create_at_path(tree, path, *root_id, keychain, ServiceCommit{},
                                               existing);
          if (!id) return paths_pass(id);
          return tree::to_file(tree, keychain, *id, std::as_const(tx.db()).table<core::kUsernames>());
        });
        // Sent once the write transaction has returned, so a listener that reads at once can see
        // the new file.
        if (made) core::meta_changed(ks.events, core::actor::User{});
        return made;
      });
}
}  // namespace

// If "/a/b" is already a document, Conflict refuses the path here, while ensure_at_path returns
// that document.
Result<File> create_at_path(const core::Ks& ks, std::string_view path) {
  return create_at_path_as(ks, "create_at_path", path, tree::ExistingPathEnd::Conflict);
}

Result<File> ensure_at_path(const core::Ks& ks, std::string_view path) {
  return create_at_path_as(ks, "ensure_at_path", path, tree::ExistingPathEnd::AcceptSameKind);
}

Result<bool> find_or_create_at_path(const core::Ks& ks, std::string_view path) {
  return in_service_span(
      kPathServiceTarget, "find_or_create_at_path",
      [&] { return std::vector<diag::Field>{name_field("path", path)}; },
      [&]() -> Result<bool> {
        // Lives outside the transaction because it is both the return value and the condition for
        // the event.
        bool created = false;
        auto done = core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
          // One view for both steps: the indexes the lookup builds (children, links) serve the
          // creation's walk too.
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          const auto root_id = std::as_const(tx.db()).table<core::kRoot>().get();
          if (!root_id) return fail(KsErrKind::RootNonexistent);
          auto found = tree::find_by_path(tree, path, *root_id, keychain);
          // Leaves before anything is staged, so the flag stays false and no event is sent.
          if (found) return {};
          // Only FileNonexistent says that the path is free. After any other error the lookup has
          // given no answer, and creating anyway could hide the real problem.
          if (found.error().kind() != KsErrKind::FileNonexistent) return paths_pass(found);
          // Lent to the commit by pointer and handed back to the transaction through
          // tree_left_valid only after the creation succeeded; a failure returns before that.
          auto known = tx.known_tree();
          auto id = tree::stage_create_at_path(tree, path, *root_id, keychain,
                                               ServiceCommit{&known},
                                               tree::ExistingPathEnd::AcceptSameKind, &created);
          if (!id) return paths_pass(id);
          tx.tree_left_valid(known);
          return {};
        });
        // Must come before the flag is used: after a failed transaction nothing was created,
        // whatever the flag holds.
        if (!done) return paths_pass(done);
        if (created) core::meta_changed(ks.events, core::actor::User{});
        return created;
      });
}

// Runs the real creation code in a read transaction, on a scratch layer over the view, so its
// refusals come from the same rules as a true creation.
Result<void> check_creatable_at_path(const core::Ks& ks, std::string_view path) {
  return in_service_span(
      kPathServiceTarget, "check_creatable_at_path",
      [&] { return std::vector<diag::Field>{name_field("path", path)}; },
      [&]() -> Result<void> {
        return core::in_read_transaction(ks, [&](const core::ReadTx& tx) -> Result<void> {
          auto tree = local_view(tx.db());
          // The creation is staged on a layer of its own, dropped with it.
          tree::CachingTree scratch(tree::stage(tree, tree::MetaList{}));
          auto keychain = ks.keychain;
          const auto& root_id = tx->table<core::kRoot>().get();
          if (!root_id) return fail(KsErrKind::RootNonexistent);
          // Keep these arguments in step with those ensure_at_path uses. With Conflict here, an
          // existing document would be refused although ensure_at_path accepts it.
          auto id = tree::stage_create_at_path(scratch, path, *root_id, keychain, ServiceCommit{},
                                               tree::ExistingPathEnd::AcceptSameKind);
          if (!id) return paths_pass(id);
          return {};
        });
      });
}

// Starts from an id and not from a path, so the stored root is not looked up here; an error from
// path_of is passed on as it is.
Result<std::string> get_path_by_id(const core::Ks& ks, const base::Uuid& id) {
  return in_service_span(
      kPathServiceTarget, "get_path_by_id",
      [&] { return std::vector<diag::Field>{diag::field("id", id)}; },
      [&]() -> Result<std::string> {
        return core::in_read_transaction(ks, [&](const core::ReadTx& tx) -> Result<std::string> {
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          return tree::path_of(tree, id, keychain);
        });
      });
}

Result<std::vector<std::pair<base::Uuid, std::string>>> list_paths_with_ids(
    const core::Ks& ks, std::optional<PathFilter> filter) {
  using Listing = std::vector<std::pair<base::Uuid, std::string>>;
  return in_service_span(
      kPathServiceTarget, "list_paths_with_ids",
      [&] { return std::vector<diag::Field>{diag::field("filter", filter)}; },
      [&]() -> Result<Listing> {
        return core::in_read_transaction(ks, [&](const core::ReadTx& tx) -> Result<Listing> {
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          auto listed = tree::list_paths_tree(tree, filter, keychain);
          if (!listed) return paths_pass(listed);
          // With attachments listed, the filtered result is returned whole and the check of each
          // entry is skipped.
          if (ks.config.list_attachments) return listed;
          Listing kept;
          kept.reserve(listed->size());
          for (auto& entry : *listed) {
            // The walk above is not told of the setting, so each entry is tested here. If one test
            // fails, the whole listing fails, so a caller does not mistake a partial list for a
            // full one.
            auto inside = tree::in_attachments_folder(tree, entry.first);
            if (!inside) return paths_pass(inside);
            if (!*inside) kept.push_back(std::move(entry));
          }
          return kept;
        });
      });
}

}  // namespace ks::service
