/*
 * Serves requests about files by opening a transaction, building a local view of the tree in it
 * and letting the tree code do the work. Reads gather ids, narrow them to what may be shown and
 * turn them into File records. Rename, move and delete pass a small callback to change_file, which
 * picks the record to edit and announces the result. Copies go through create_copy_placed and get
 * their content in a later step, so a failed write has to be undone by remove_empty_copy. Views,
 * keychain copies and known trees are used only inside the transaction that made them.
 */
#include "ks/service/files.h"

#include <utility>

#include "ks/core/events.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/model/aes_gcm.h"
#include "ks/model/secret_filename.h"
#include "ks/service/copies.h"
#include "ks/service/files_frame.h"
#include "ks/tree/attachments_filter.h"
#include "ks/tree/edits.h"
#include "ks/tree/tree_access.h"
#include "ks/tree/tree_files.h"
#include "ks/tree/tree_shape.h"

namespace ks::service {

using tree::File;

namespace {

// Carries an error from a result of one value type into a function returning another. Call it only
// on a result that has failed: it reads error() unchecked and moves it out, so `r` must not be
// used for its error afterwards.
template <class T>
std::unexpected<KsErr> files_pass(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// Without the list_attachments setting, listings hide attachments folders and their contents.
template <class Ids>
Result<Ids> listed_ids(const core::Ks& ks, ReadView& tree, Ids ids) {
  if (ks.config.list_attachments) return ids;
  return tree::exclude_attachments(tree, ids);
}

// The ids a listing of the folder `id` shows: its visible children, less what listings hide.
Result<tree::IdSet> listed_children(const core::Ks& ks, ReadView& tree, const base::Uuid& id) {
  auto kids = tree::visible_children(tree, id);
  if (!kids) return files_pass(kids);
  return listed_ids(ks, tree, std::move(*kids));
}

// The frame of rename, move and delete: one write transaction; the edit acts on the live link
// that places `id` in the user's tree when there is one.
// `refused` is an argument check that comes once the transaction is held, before the tree.
template <class Edit>
Result<void> change_file(const core::Ks& ks, const base::Uuid& id, std::optional<KsErrKind> refused,
                         Edit&& edit) {
  auto r = core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<void> {
    // Comes before the tree is looked at, so a bad name on an unknown id reports the name, not the
    // id.
    if (refused) return fail(std::move(*refused));
    auto tree = local_view(tx.db());
    // `ks` is const while the tree edits work with a mutable keychain, hence the local copy.
    auto keychain = ks.keychain;
    auto known = tx.known_tree();
    // Uses the index of the known tree to find the link when there is one, and otherwise looks
    // through the view. Both branches answer the same question, so a change to one has to be
    // matched in the other.
    auto link = known.index ? tree::linked_by(tree, *known.index, id) : tree::linked_by(tree, id);
    if (!link) return files_pass(link);
    // With a link L placing shared file S, a call for S edits L; without a link, value_or falls
    // back to S itself. The commit gets a pointer to `known`, so `known` has to outlive the edit.
    auto done = edit(tree, link->value_or(id), keychain, ServiceCommit{&known});
    // Runs only after the edit has succeeded. A failed edit must not report its tree as valid,
    // since its checks did not pass.
    if (done) tx.tree_left_valid(known);
    return done;
  });
  // Sent outside the transaction and only on success, so a listener that reads the tree at once
  // finds the change already committed.
  if (r) core::meta_changed(ks.events, core::actor::User{});
  return r;
}

// The children of `parent` that are not deleted, as files.
template <typename Tree, typename Keychain, typename Usernames>
Result<std::vector<File>> live_children(Tree& tree, const Keychain& keychain,
                                        const Usernames& usernames, const base::Uuid& parent) {
  // Unlike listed_children, this does not apply the attachments filter. create_copy_placed
  // compares names against the result, and a hidden folder left out of it could make a taken name
  // look free.
  auto kids = tree::visible_children(tree, parent);
  if (!kids) return files_pass(kids);
  std::vector<base::Uuid> live;
  for (const auto& k : *kids) {
    auto deleted = tree::is_deleted(tree, k);
    // One failed check fails the whole call. A shortened list would look complete and lead to a
    // name that is already in use.
    if (!deleted) return files_pass(deleted);
    if (!*deleted) live.push_back(k);
  }
  return tree::to_files(tree, keychain, live, usernames, false);
}

// Takes back a copy that duplicate_file created but could not fill. Only a copy that never
// reached the server and still holds no content is removed; anything else stays as it is.
void remove_empty_copy(const core::Ks& ks, const base::Uuid& id) {
  auto removed = core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<bool> {
    auto& local = tx->table<core::kLocalMetadata>();
    const auto* synced = std::as_const(tx.db()).table<core::kBaseMetadata>().get(id);
    const auto* copy = std::as_const(local).get(id);
    // Each test stops the removal for its own reason: a base record means the server knows the
    // file, a missing local record means there is nothing to remove, and a document HMAC means
    // content has been written. All are read in the same write transaction as the removal, so the
    // answer cannot go stale in between.
    if (synced || !copy || model::meta_doc_hmac(tree::meta_of(*copy))) return false;
    // Drops the record from the local table instead of staging a deletion as delete_file does.
    // With no base record there is no earlier state that a deletion would have to override.
    auto gone = unexpected_error(local.remove(id));
    if (!gone) return files_pass(gone);
    return true;
  });
  // A failed cleanup is only logged, which leaves the caller free to return the write error that
  // led here. The copy was announced when it was created, so an actual removal is announced too; a
  // result of false changes nothing and stays silent.
  if (auto ok = log_and_ignore(std::move(removed)); ok && *ok)
    core::meta_changed(ks.events, core::actor::User{});
}

// The empty copy beside the original. Its name is picked from the folder as this transaction
// sees it: a duplicate running in another process commits first or is seen, so concurrent
// copies get distinct names instead of all but one failing on a name taken meanwhile.
// `place` gives the name the copy is named after and its folder, from the same view.
template <class Place>
Result<File> create_copy_placed(const core::Ks& ks, Place&& place) {
  // Place, sibling names, free name and staged file all come from this one transaction. Choosing
  // the name before it opens would allow another writer to take that name first.
  auto made = core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<File> {
    auto tree = local_view(tx.db());
    auto keychain = ks.keychain;
    auto placed = place(tx, tree, keychain);
    if (!placed) return files_pass(placed);
    const auto& [components, parent] = *placed;
    auto siblings = live_children(tree, keychain, tx->table<core::kUsernames>(), parent);
    if (!siblings) return files_pass(siblings);
    // With "x.md" and "x copy.md" in the folder, a copy of "x.md" becomes "x copy 2.md".
    const std::string name = next_free_copy_name(components, *siblings);
    // Tests the finished name, because the suffix makes it longer than the original: "x.md" is 4
    // bytes and "x copy.md" is 9. An original with a permitted name close to the limit can
    // therefore still be refused here.
    if (name.size() > kMaxFileNameBytes) return fail(KsErrKind::FileNameTooLong);
    // The copy gets its own id and a new key and shares neither with the original. No known tree
    // is passed to this commit, so there is none to report through tree_left_valid as create_file
    // does.
    auto id = tree::stage_create(tree, base::Uuid::new_v4(), model::new_aes_key(), parent, name,
                                 model::file_type::Document{}, keychain, ServiceCommit{});
    if (!id) return files_pass(id);
    return tree::to_file(tree, keychain, *id, tx->table<core::kUsernames>());
  });
  if (made) core::meta_changed(ks.events, core::actor::User{});
  return made;
}

// For a caller that has already settled the folder: the callback ignores the view and returns the
// given values. Only the free name is still decided inside the write transaction.
Result<File> create_copy(const core::Ks& ks, const NameComponents& components,
                         const base::Uuid& parent) {
  return create_copy_placed(ks, [&](core::WriteTx&, WriteView&, core::Keychain&) {
    return Result<std::pair<NameComponents, base::Uuid>>(std::pair(components, parent));
  });
}

// Where a copy of `id` goes when the file may be gone: its last name and the nearest live folder
// above it, by the tree's records (a deleted file keeps them until the server forgets it), then
// by what the caller knew; the root when none is live. With `at_root`, the root at once.
Result<std::pair<NameComponents, base::Uuid>> copy_place(core::WriteTx& tx, WriteView& tree,
                                                         core::Keychain& keychain,
                                                         const base::Uuid& id,
                                                         const KnownPlace& known, bool at_root) {
  // Checked first because the root is the last resort for every path below. Without one the call
  // fails, even if the caller knew a live folder.
  const auto root_id = tx->table<core::kRoot>().get();
  if (!root_id) return fail(KsErrKind::RootNonexistent);
  // The weakest source of a name comes first and better ones replace it: the id as text, then the
  // caller's name, then the name in the tree. A file unknown to both is thus named after its id.
  std::string name = known.name.empty() ? id.to_string() : known.name;
  std::vector<base::Uuid> chain;
  // Starts with the file itself and collects each folder visited, so the climb ends even if parent
  // records form a loop. If A lies in B and B in A, the chain becomes A, B and the second A stops
  // it.
  tree::IdSet passed{id};
  if (const model::SignedMeta* f = tree.maybe_find(id)) {
    // An unreadable name is not an error here; the fallback chosen above stays, and the content
    // can still be kept.
    if (auto n = tree::file_name(tree, id, keychain)) name = std::move(*n);
    // A file shared with the user sits in the user's tree where its link is.
    base::Uuid cur = model::meta_parent(tree::meta_of(*f));
    // A failed lookup or a missing link record leaves `cur` at the file's own parent.
    if (auto link = tree::linked_by(tree, id); link && *link) {
      if (const model::SignedMeta* l = tree.maybe_find(**link))
        cur = model::meta_parent(tree::meta_of(*l));
    }
    // Gathers the folders nearest first. For a file in b, itself in a under the root, the chain is
    // b, a, root. A folder is added before its record is looked up, so the chain may end in one
    // the tree no longer has; the loop below skips it.
    while (passed.insert(cur).second) {
      chain.push_back(cur);
      const model::SignedMeta* up = tree.maybe_find(cur);
      if (!up || tree::is_root(tree::meta_of(*up))) break;
      cur = model::meta_parent(tree::meta_of(*up));
    }
  }
  // The caller's folders go last, so they count only when no folder from the tree's records will
  // do. Duplicates do no harm, as a folder refused once is refused again.
  chain.insert(chain.end(), known.folders.begin(), known.folders.end());
  auto components = parse_name_components(name);
  if (!at_root) {
    for (const auto& folder : chain) {
      const model::SignedMeta* f = tree.maybe_find(folder);
      // Passes over ids the tree does not hold and ids that are not folders, since neither can
      // take a child.
      if (!f || !model::is_folder(model::meta_file_type(tree::meta_of(*f)))) continue;
      // A folder counts as deleted through any folder above it. If a was deleted and b lies in a,
      // both are skipped and the next candidate is the root.
      auto gone = tree::is_deleted(tree, folder);
      if (!gone) return files_pass(gone);
      if (!*gone) return std::pair(std::move(components), folder);
    }
  }
  // Reached with `at_root`, or when no folder in the chain was both present and live.
  return std::pair(std::move(components), *root_id);
}

}  // namespace

Result<File> keep_as_copy(const core::Ks& ks, const base::Uuid& id, base::ByteView content,
                          const KnownPlace& known) {
  return in_service_span(
      kFileServiceTarget, "keep_as_copy",
      [&] { return std::vector<diag::Field>{diag::field("id", id)}; },
      [&]() -> Result<File> {
        // Each call is a transaction of its own that works out the place again, so the second
        // attempt picks a name that is free in the root, not the one chosen for the folder.
        auto made_in = [&](bool at_root) {
          return create_copy_placed(
              ks, [&](core::WriteTx& tx, WriteView& tree, core::Keychain& keychain) {
                return copy_place(tx, tree, keychain, id, known, at_root);
              });
        };
        // Tries the nearest live folder first. Only a lack of permission leads to the root; a name
        // that is too long, for instance, goes back to the caller.
        auto copy = made_in(false);
        // A folder the user may only read takes no copy; the user's own root does.
        if (!copy && copy.error().kind() == KsErrKind::InsufficientPermission) copy = made_in(true);
        if (!copy) return copy;
        // The content is written after the creating transaction has ended, because the write
        // addresses the copy by its id. On failure the caller gets the write error, whatever
        // became of the cleanup.
        if (auto written = document_content().write(ks, copy->id, content); !written) {
          remove_empty_copy(ks, copy->id);
          return files_pass(written);
        }
        return copy;
      });
}

Result<File> create_file(const core::Ks& ks, std::string_view name, const base::Uuid& parent,
                         const model::FileType& file_type) {
  return in_service_span(
      kFileServiceTarget, "create_file",
      [&] {
        return std::vector<diag::Field>{name_field("name", name), diag::field("parent", parent),
                                        diag::field("file_type", file_type)};
      },
      [&]() -> Result<File> {
        auto made = core::in_write_transaction(ks, [&](core::WriteTx& tx) -> Result<File> {
          // Length is tested before the refused names, the reverse of refusal_of_new_name, so a
          // name failing both would give FileNameTooLong here. Both tests precede the parent check
          // in stage_create.
          if (name.size() > kMaxFileNameBytes) return fail(KsErrKind::FileNameTooLong);
          if (tree::is_refused_new_name(name)) return fail(KsErrKind::FileNameInvalid);
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          auto known = tx.known_tree();
          auto id = tree::stage_create(tree, base::Uuid::new_v4(), model::new_aes_key(), parent,
                                       name, file_type, keychain, ServiceCommit{&known});
          if (!id) return files_pass(id);
          // Must follow the successful stage_create, which was given `known` and has by now
          // brought it up to date with the new file.
          tx.tree_left_valid(known);
          // The index follows the change just written (when one is kept): the new file's
          // record is read near it, not in a pass over the tree.
          return tree::to_file(tree, keychain, *id, tx->table<core::kUsernames>(), known.index);
        });
        if (made) core::meta_changed(ks.events, core::actor::User{});
        return made;
      });
}

namespace {

// One file as get_file_by_id gives it, over a view the caller may use for many.
template <class View>
Result<File> file_by_id_in(View& tree, core::Keychain& keychain, const core::ReadTx& tx,
                           const base::Uuid& id) {
  // Runs before the grant check, so a deleted file is reported as nonexistent without the public
  // key being needed.
  auto deleted = tree::is_deleted(tree, id);
  if (!deleted) return files_pass(deleted);
  if (*deleted) return fail(KsErrKind::FileNonexistent);
  auto pk = keychain.cached_public_key();
  if (!pk) return files_pass(pk);
  auto mode = tree::find_owned(tree, *pk, id);
  if (!mode) return files_pass(mode);
  // A missing grant gives the same error as a deleted file; callers cannot tell the two apart by
  // it.
  if (!*mode) return fail(KsErrKind::FileNonexistent);
  return tree::to_file(tree, keychain, id, tx->table<core::kUsernames>());
}

}  // namespace

Result<File> get_file_by_id(const core::Ks& ks, const base::Uuid& id) {
  return in_service_span(
      kFileServiceTarget, "get_file_by_id",
      [&] { return std::vector<diag::Field>{diag::field("id", id)}; },
      [&]() -> Result<File> {
        return core::in_read_transaction(ks, [&](const core::ReadTx& tx) -> Result<File> {
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          return file_by_id_in(tree, keychain, tx, id);
        });
      });
}

Result<std::vector<Result<File>>> get_files_by_id(const core::Ks& ks,
                                                  std::span<const base::Uuid> ids) {
  using Files = std::vector<Result<File>>;
  return in_service_span(
      kFileServiceTarget, "get_files_by_id",
      [&] { return std::vector<diag::Field>{diag::field("count", ids.size())}; },
      [&]() -> Result<Files> {
        return core::in_read_transaction(ks, [&](const core::ReadTx& tx) -> Result<Files> {
          // One view for all: what it works out about the whole tree (its links, deletions,
          // names) is worked out once, not once an id.
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          Files out;
          out.reserve(ids.size());
          // A failure fills only its own slot. For ids a, missing, c the result is a File,
          // FileNonexistent and a File, so position i always answers ids[i], and an id given twice
          // is answered twice. The outer result fails only if the transaction does.
          for (const auto& id : ids) out.push_back(file_by_id_in(tree, keychain, tx, id));
          return out;
        });
      });
}

Result<File> root(const core::Ks& ks) {
  return in_service_span(
      kFileServiceTarget, "root", [] { return std::vector<diag::Field>{}; },
      [&]() -> Result<File> {
        return core::in_read_transaction(ks, [&](const core::ReadTx& tx) -> Result<File> {
          // The id comes from the root table and not from a caller, and goes to to_file without
          // the deletion and grant checks of file_by_id_in.
          const auto& root_id = tx->table<core::kRoot>().get();
          if (!root_id) return fail(KsErrKind::RootNonexistent);
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          return tree::to_file(tree, keychain, *root_id, tx->table<core::kUsernames>());
        });
      });
}

Result<std::vector<File>> get_children(const core::Ks& ks, const base::Uuid& id) {
  return in_service_span(
      kFileServiceTarget, "get_children",
      [&] { return std::vector<diag::Field>{diag::field("id", id)}; },
      [&]() -> Result<std::vector<File>> {
        return core::in_read_transaction(
            ks, [&](const core::ReadTx& tx) -> Result<std::vector<File>> {
              auto tree = local_view(tx.db());
              auto keychain = ks.keychain;
              // The ids are filtered before to_files runs, so no record is built for an
              // attachments folder that the setting hides.
              auto ids = listed_children(ks, tree, id);
              if (!ids) return files_pass(ids);
              return tree::to_files(tree, keychain, *ids, tx->table<core::kUsernames>(), true);
            });
      });
}

Result<std::optional<File>> get_child_named(const core::Ks& ks, const base::Uuid& id,
                                            std::string_view name) {
  return in_service_span(
      kFileServiceTarget, "get_child_named",
      [&] { return std::vector<diag::Field>{diag::field("id", id), name_field("name", name)}; },
      [&]() -> Result<std::optional<File>> {
        return core::in_read_transaction(
            ks, [&](const core::ReadTx& tx) -> Result<std::optional<File>> {
              auto tree = local_view(tx.db());
              auto keychain = ks.keychain;
              auto ids = listed_children(ks, tree, id);
              if (!ids) return files_pass(ids);
              // The key is that of the folder `id`, because names are hashed under their parent's
              // key. The same name in another folder has a different HMAC.
              auto key = tree::decrypt_key(tree, id, keychain);
              if (!key) return files_pass(key);
              // The HMAC of a name under the folder's key, as the folder's files carry it.
              auto named = model::encrypt_file_name(name, *key, *key);
              if (!named) return files_pass(named);
              for (const auto& kid : *ids) {
                // A file a link places here is listed under the link's name.
                auto link = tree::linked_by(tree, kid);
                if (!link) return files_pass(link);
                // Compares the record whose name the listing shows: the link's if there is one,
                // else the child's own. Using the target's record would match the name its owner
                // gave it.
                const model::SignedMeta* shown = tree.maybe_find(link->value_or(kid));
                if (!shown || model::meta_name(tree::meta_of(*shown)).hmac != named->hmac) continue;
                // As get_children makes its files: a file its listing hides gives none.
                const std::vector<base::Uuid> one{kid};
                auto file = tree::to_files(tree, keychain, one, tx->table<core::kUsernames>(), true);
                if (!file) return files_pass(file);
                // Confirms the HMAC match against the decrypted name. If the file is hidden or the
                // name differs, the search goes on with the next child.
                if (!file->empty() && file->front().name == name)
                  return std::optional(std::move(file->front()));
              }
              // No match is a normal answer and gives an empty optional, while a failed tree
              // lookup gives an error.
              return std::optional<File>{};
            });
      });
}

Result<std::vector<File>> get_and_get_children_recursively(const core::Ks& ks,
                                                           const base::Uuid& id) {
  return in_service_span(
      kFileServiceTarget, "get_and_get_children_recursively",
      [&] { return std::vector<diag::Field>{diag::field("id", id)}; },
      [&]() -> Result<std::vector<File>> {
        return core::in_read_transaction(
            ks, [&](const core::ReadTx& tx) -> Result<std::vector<File>> {
              auto tree = local_view(tx.db());
              auto keychain = ks.keychain;
              auto below = tree::visible_descendants(tree, id);
              if (!below) return files_pass(below);
              auto ids = listed_ids(ks, tree, std::move(*below));
              if (!ids) return files_pass(ids);
              // The trailing `id` marks the requested file, which to_files puts at the end; the
              // listings of direct children pass none.
              return tree::to_files(tree, keychain, *ids, tx->table<core::kUsernames>(), true, id);
            });
      });
}

Result<std::vector<FileWithPath>> list_with_paths(const core::Ks& ks, const base::Uuid& id,
                                                  bool recursive) {
  using Listing = std::vector<FileWithPath>;
  return in_service_span(
      kFileServiceTarget, "list_with_paths",
      [&] { return std::vector<diag::Field>{diag::field("id", id), diag::field("recursive", recursive)}; },
      [&]() -> Result<Listing> {
        return core::in_read_transaction(ks, [&](const core::ReadTx& tx) -> Result<Listing> {
          auto tree = local_view(tx.db());
          auto keychain = ks.keychain;
          // Both branches fill this, which leaves one check and one path loop for the two kinds of
          // listing.
          Result<std::vector<File>> files;
          if (recursive) {
            auto below = tree::visible_descendants(tree, id);
            if (!below) return files_pass(below);
            // The same steps as in get_and_get_children_recursively, all on this view, since the
            // paths below must describe the same state of the tree as the files.
            auto ids = listed_ids(ks, tree, std::move(*below));
            if (!ids) return files_pass(ids);
            files = tree::to_files(tree, keychain, *ids, tx->table<core::kUsernames>(), true, id);
          } else {
            auto ids = listed_children(ks, tree, id);
            if (!ids) return files_pass(ids);
            files = tree::to_files(tree, keychain, *ids, tx->table<core::kUsernames>(), true);
          }
          if (!files) return files_pass(files);
          Listing out;
          out.reserve(files->size());
          for (auto& f : *files) {
            // Built before `f` is moved into the listing, as it needs f.id. One path that cannot
            // be built fails the whole listing, so no entry ever comes without its path.
            auto path = tree::path_of(tree, f.id, keychain);
            if (!path) return files_pass(path);
            out.push_back(FileWithPath{std::move(f), std::move(*path)});
          }
          return out;
        });
      });
}

Result<std::vector<File>> list_metadatas(const core::Ks& ks) {
  return in_service_span(
      kFileServiceTarget, "list_metadatas", [] { return std::vector<diag::Field>{}; },
      [&]() -> Result<std::vector<File>> {
        return core::in_read_transaction(
            ks, [&](const core::ReadTx& tx) -> Result<std::vector<File>> {
              auto tree = local_view(tx.db());
              auto keychain = ks.keychain;
              // Starts from the ids of the whole view and not from one folder. No visible_children
              // or visible_descendants step comes first, so listed_ids and to_files alone settle
              // what appears.
              auto ids = listed_ids(ks, tree, tree.tree_ids());
              if (!ids) return files_pass(ids);
              return tree::to_files(tree, keychain, *ids, tx->table<core::kUsernames>(), true);
            });
      });
}

Result<std::optional<File>> get_attachments_folder(const core::Ks& ks, const base::Uuid& document) {
  return in_service_span(
      kFileServiceTarget, "get_attachments_folder",
      [&] { return std::vector<diag::Field>{diag::field("document", document)}; },
      [&]() -> Result<std::optional<File>> {
        return core::in_read_transaction(
            ks, [&](const core::ReadTx& tx) -> Result<std::optional<File>> {
              auto tree = local_view(tx.db());
              auto keychain = ks.keychain;
              // Separates an unknown document, which is an error, from a known one without
              // attachments, which gives an empty optional. The list_attachments setting is not
              // consulted, so the folder is found even where listings hide it.
              if (!tree.maybe_find(document)) return fail(KsErrKind::FileNonexistent);
              auto folder = tree::find_attachments_folder(tree, document);
              if (!folder) return files_pass(folder);
              if (!*folder) return std::optional<File>{};
              auto f = tree::to_file(tree, keychain, **folder, tx->table<core::kUsernames>());
              if (!f) return files_pass(f);
              return std::optional(std::move(*f));
            });
      });
}

Result<std::vector<File>> get_children_in_tx(const core::Ks& ks, const base::Uuid& id) {
  return core::in_read_transaction(ks, [&](const core::ReadTx& tx) -> Result<std::vector<File>> {
    auto tree = local_view(tx.db());
    auto keychain = ks.keychain;
    // Shares its helper with create_copy_placed, so a caller choosing a name sees the same taken
    // names as the copy code.
    return live_children(tree, keychain, tx->table<core::kUsernames>(), id);
  });
}

// Returns the raw keys of the local table, with no filter for deletions, links or attachments.
// With three synced files of which one was renamed locally, the result is that one id.
std::vector<base::Uuid> list_file_ids_of_table(const core::Ks& ks) {
  auto tx = core::ro_transaction(ks);
  return tx->table<core::kLocalMetadata>().keys();
}

namespace {

// Why a file may not take `new_name`, if it may not; an invalid name outranks a long one.
std::optional<KsErrKind> refusal_of_new_name(std::string_view new_name) {
  // An empty name or one containing "/" passes this check; the tree edit refuses it later. The
  // size is in bytes, so a character such as "é" in UTF-8 counts as two.
  if (tree::is_refused_new_name(new_name)) return KsErrKind::FileNameInvalid;
  if (new_name.size() > kMaxFileNameBytes) return KsErrKind::FileNameTooLong;
  return std::nullopt;
}

}  // namespace

Result<void> rename_file(const core::Ks& ks, const base::Uuid& id, std::string_view new_name) {
  return in_service_span(
      kFileServiceTarget, "rename_file",
      [&] {
        return std::vector<diag::Field>{diag::field("id", id), name_field("new_name", new_name)};
      },
      [&]() -> Result<void> {
        // The name is judged here, but the verdict is returned only from inside change_file. The
        // callback must edit `target` and not `id`, because the two differ for a file placed by a
        // link.
        return change_file(ks, id, refusal_of_new_name(new_name),
                           [&](WriteView& tree, const base::Uuid& target, auto& keychain,
                               ServiceCommit commit) {
                             return tree::stage_rename(tree, target, new_name, keychain, commit);
                           });
      });
}

Result<void> move_file(const core::Ks& ks, const base::Uuid& id, const base::Uuid& new_parent) {
  return in_service_span(
      kFileServiceTarget, "move_file",
      [&] {
        return std::vector<diag::Field>{diag::field("id", id),
                                        diag::field("new_parent", new_parent)};
      },
      [&]() -> Result<void> {
        // There is no name to judge, hence nullopt. Only the moved file is resolved to its link;
        // `new_parent` is passed on as the caller gave it.
        return change_file(
            ks, id, std::nullopt,
            [&](WriteView& tree, const base::Uuid& target, auto& keychain, ServiceCommit commit) {
              return tree::stage_move(tree, target, new_parent, keychain, commit);
            });
      });
}

Result<void> move_and_rename_file(const core::Ks& ks, const base::Uuid& id,
                                  const base::Uuid& new_parent, std::string_view new_name) {
  return in_service_span(
      kFileServiceTarget, "move_and_rename_file",
      [&] {
        return std::vector<diag::Field>{diag::field("id", id), diag::field("new_parent", new_parent),
                                        name_field("new_name", new_name)};
      },
      [&]() -> Result<void> {
        return change_file(ks, id, refusal_of_new_name(new_name),
                           [&](WriteView& tree, const base::Uuid& target, auto& keychain,
                               ServiceCommit commit) {
                             // Giving the name to stage_move avoids a state in between. Moving
                             // a/x.md to b as y.md works even if b has its own x.md, where a move
                             // followed by a rename would collide at the first step.
                             return tree::stage_move(tree, target, new_parent, keychain, commit,
                                                     new_name);
                           });
      });
}

// The span is called "delete", not "delete_file", which matters when searching traces. For a
// shared file the link is what gets deleted, and the owner's record is left alone.
Result<void> delete_file(const core::Ks& ks, const base::Uuid& id) {
  return in_service_span(
      kFileServiceTarget, "delete", [&] { return std::vector<diag::Field>{diag::field("id", id)}; },
      [&]() -> Result<void> {
        return change_file(ks, id, std::nullopt,
                           [&](WriteView& tree, const base::Uuid& target, auto& keychain,
                               ServiceCommit commit) {
                             return tree::stage_delete(tree, target, keychain, commit);
                           });
      });
}

Result<File> duplicate_file(const core::Ks& ks, const base::Uuid& id) {
  return duplicate_file(ks, id, document_content());
}

Result<File> duplicate_file(const core::Ks& ks, const base::Uuid& id,
                            const DuplicateContent& content) {
  return in_service_span(
      kFileServiceTarget, "duplicate_file",
      [&] { return std::vector<diag::Field>{diag::field("id", id)}; },
      [&]() -> Result<File> {
        // Lookup, read, creation and write are separate steps, not one transaction. The name and
        // parent used below are those seen here, even if the original is moved in the meantime.
        auto original = get_file_by_id(ks, id);
        if (!original) return files_pass(original);
        if (!model::is_document(original->file_type)) return fail(KsErrKind::FileNotDocument);
        // Read before anything is created, so a failed read leaves no copy to take back.
        auto bytes = content.read(ks, id);
        if (!bytes) return files_pass(bytes);
        auto copy = create_copy(ks, parse_name_components(original->name), original->parent);
        if (!copy) return files_pass(copy);
        // The copy already exists and has been announced by now, so a failed write has to remove
        // it before returning the error.
        if (auto written = content.write(ks, copy->id, *bytes); !written) {
          remove_empty_copy(ks, copy->id);
          return files_pass(written);
        }
        return copy;
      });
}

}  // namespace ks::service
