/*
 * Drives random edits on several devices and checks that syncing neither loses nor invents
 * anything. Each operation works on a snapshot of one device's tree and, when the core accepts it,
 * is entered in the run's books: what was made, written, placed and deleted, and which lines are
 * not pushed yet. Each sync then checks the stored records and strikes off the pushed lines. At
 * the end the books are held against the surviving trees, and whatever is missing must be
 * explained by a deletion of the run. The books are only as good as their order: a line's homes
 * have to be observed before a deletion hides them.
 */
#include "support/convergence.h"

#include <algorithm>
#include <mutex>

#include "base/debug.h"
#include "ks/core/transactions.h"
#include "ks/encoding/fixed.h"
#include "ks/model/document_content.h"
#include "ks/model/meta_builders.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/paths.h"
#include "ks/tree/caching_tree.h"
#include "ks/tree/core_tree.h"
#include "ks/tree/layered_tree.h"
#include "ks/tree/tree_shape.h"
#include "ks/tree/validate.h"

namespace test_support {

namespace m = ks::model;
namespace svc = ks::service;
using base::Uuid;

namespace {

// Few names, so devices often pick the same one in the same folder and the merge has to deal with
// the clash.
const std::vector<std::string> kFolderNames = {"a", "b", "c", "notes"};
const std::vector<std::string> kDocNames = {"x.md", "y.md", "todo.md", "a.md"};

using Entry = std::pair<std::string, SeenFile>;

// Strictly below: "/a/x.md" is below "/a/", but "/a/" is not below itself. The prefix test needs
// folder paths to end in "/", or "/ab.md" would count as below "/a".
bool below(const std::string& path, const std::string& folder_path) {
  return path.size() > folder_path.size() && path.starts_with(folder_path);
}

}  // namespace

std::string short_id(const Uuid& id) { return " [" + base::debug_string(id).substr(0, 8) + "]"; }

// Random operations may well be impossible, such as a move into a folder's own child, so these
// refusals are expected. An error of another kind fails the test and prints the log.
void expect_user_refusal(ConvergenceRun& run, const ks::KsErr& e) {
  using T = ks::KsErrTag;
  const T tag = e.kind().tag();
  const bool user = tag == T::Validation || tag == T::FileNonexistent ||
                    tag == T::FileParentNonexistent || tag == T::FileNotDocument ||
                    tag == T::RootModificationInvalid || tag == T::AttachmentsFolderFixed ||
                    tag == T::InsufficientPermission;
  EXPECT_TRUE(user) << base::debug_string(e) << "\n" << run.log;
}

// Records each document in which a line has been seen, since a merge may carry it into a copy with
// another id. expect_nothing_lost later asks whether those homes were deleted.
void observe(ConvergenceRun& run, const SeenTree& tree) {
  for (const auto& [path, f] : tree) {
    if (!f.document) continue;
    for (const auto& [id, line] : run.lines)
      if (f.content.find(line + "\n") != std::string::npos) run.homes[line].insert(f.id);
  }
}

void random_operation(ConvergenceRun& run, const std::string& who, SyncDevice& d,
                      const std::optional<Uuid>& boundary) {
  // The whole operation works from this snapshot, so nothing else may change the device's core
  // until it is done.
  const SeenTree tree = d.tree(false);
  observe(run, tree);
  std::vector<Entry> folders, files, docs;
  std::optional<std::string> boundary_path;
  for (const auto& [path, f] : tree) {
    if (path != "/") files.emplace_back(path, f);
    if (!f.document) folders.emplace_back(path, f);
    if (f.document) docs.emplace_back(path, f);
    if (boundary && f.id == *boundary) boundary_path = path;
  }
  if (folders.empty()) {
    ADD_FAILURE() << who << " shows no folder, not even the root\n" << run.log;
    return;
  }
  // 0 to 2 create, 3 to 5 append, 6 renames, 7 and 8 move, the rest delete. A tree with only a
  // root always creates. Without documents, 3 to 5 fall through to a move, since they are also at
  // most 8.
  const int what = run.roll(0, 9);
  auto note = [&](const std::string& s) { run.note(who, s); };
  auto refused = [&](const auto& r) {
    if (!r) expect_user_refusal(run, r.error());
  };
  if (what <= 2 || files.empty()) {
    const auto& [parent_path, parent] = run.pick(folders);
    const bool folder = run.chance(0.35);
    const std::string name = folder ? run.pick(kFolderNames) : run.pick(kDocNames);
    note("create " + parent_path + name + (folder ? "/" : ""));
    auto f = svc::create_file(
        *d.core, name, parent.id,
        folder ? m::FileType(m::file_type::Folder{}) : m::FileType(m::file_type::Document{}));
    refused(f);
    if (f) {
      note("  made" + short_id(f->id));
      run.created.insert(f->id);
      // Later moves add to this set, so it holds every folder the run put the file in, not just
      // the latest one.
      run.placed_in[f->id].insert(parent.id);
    }
  } else if (what <= 5 && !docs.empty()) {
    const auto& [path, doc] = run.pick(docs);
    // Lines are only ever added, so a sound merge keeps every one of them.
    const std::string line = "line " + std::to_string(run.next_line++) + " by " + who + "\n";
    note("append to " + path + short_id(doc.id) + ": " + line.substr(0, line.size() - 1));
    // The write replaces the whole body, so the snapshot's content is sent again with the new line
    // at its end.
    auto w = svc::write_document(*d.core, doc.id, base::to_bytes(doc.content + line));
    refused(w);
    if (w) {
      run.lines.emplace_back(doc.id, line.substr(0, line.size() - 1));
      // The index points into run.lines, which therefore may only grow at its end.
      run.unpushed[who].push_back(run.lines.size() - 1);
    }
  } else if (what == 6) {
    const auto& [path, f] = run.pick(files);
    const std::string name = f.document ? run.pick(kDocNames) : run.pick(kFolderNames);
    note("rename " + path + short_id(f.id) + " to " + name);
    refused(svc::rename_file(*d.core, f.id, name));
  } else if (what <= 8) {
    Entry file = run.pick(files);
    Entry to = run.pick(folders);
    if (boundary_path && run.chance(0.5)) {
      // Across the boundary: a file from one side into a folder of the other.
      const bool out = run.chance(0.5);
      std::vector<Entry> from, into;
      // With out set, the file comes from below the boundary and the folder from outside it;
      // otherwise the other way round. The boundary folder itself is never moved here, but it
      // counts as inside when it is the target.
      for (const auto& e : files)
        if (below(e.first, *boundary_path) == out && e.first != *boundary_path) from.push_back(e);
      for (const auto& e : folders)
        if ((below(e.first, *boundary_path) || e.first == *boundary_path) != out)
          into.push_back(e);
      // If one side has nothing to offer, the pair picked at random above stands.
      if (!from.empty() && !into.empty()) {
        file = run.pick(from);
        to = run.pick(into);
      }
    }
    note("move " + file.first + short_id(file.second.id) + " into " + to.first +
         short_id(to.second.id));
    auto r = svc::move_file(*d.core, file.second.id, to.second.id);
    refused(r);
    if (r) run.placed_in[file.second.id].insert(to.second.id);
  } else {
    const auto& [path, f] = run.pick(files);
    // A kept file is left alone and the turn passes without an operation.
    if (run.kept.contains(f.id)) return;
    note("delete " + path + short_id(f.id));
    auto r = svc::delete_file(*d.core, f.id);
    refused(r);
    // A refused deletion must not enter the books, or it would later excuse a real loss.
    if (!r) return;
    run.deleted.insert(f.id);
    // This device's edits below what it deleted that it has not pushed go with its deletion.
    for (std::size_t i : run.unpushed[who])
      for (const auto& [doc_path, doc] : tree)
        if (doc.id == run.lines[i].first && (doc_path == path || below(doc_path, path)))
          run.deleted_unpushed.insert(run.lines[i].second);
  }
}

// A first failure is logged and, with again set, retried once; the checks below then run in the
// inner call. A second failure ends the function at the assertion.
void sync_and_check(ConvergenceRun& run, const std::string& who, SyncDevice& d, bool again) {
  run.note(who, "sync");
  auto r = d.core->sync();
  {
    // Refusals are logged before the result is looked at, so they also show up when the sync
    // failed.
    std::lock_guard lock(d.core->sync_guard->mu);
    for (const auto& [id, why] : d.core->sync_guard->value.refused)
      run.log += "  refused" + short_id(id) + ": " + why + "\n";
  }
  if (!r && again) {
    run.log += "  failed: " + base::debug_string(r.error().kind()) + "\n";
    run.failed_syncs.push_back(who + ": " + base::debug_string(r.error().kind()));
    sync_and_check(run, who, d, false);
    return;
  }
  ASSERT_TRUE(r) << who << ": " << base::debug_string(r.error()) << "\n" << run.log;
  {
    auto tx = ks::core::ro_transaction(*d.core);
    // Both the synced and the local records are searched: by signing key for the stranger, byte
    // for byte for forged records.
    for (auto table :
         {&tx->table<ks::core::kBaseMetadata>(), &tx->table<ks::core::kLocalMetadata>()})
      for (const auto& [id, f] : table->get()) {
      EXPECT_TRUE(std::ranges::find(run.forbidden_keys, f.public_key) == run.forbidden_keys.end())
          << who << " took in the stranger's change of " << base::debug_string(id) << "\n"
          << run.log;
      EXPECT_FALSE(run.forged.contains(ks::encoding::encode_fixed(f)))
          << who << " took in a forged record of " << base::debug_string(id) << "\n"
          << run.log;
      }
  }
  {
    // An edit is pushed once the device holds no change of its document's body.
    auto tx = ks::core::ro_transaction(*d.core);
    const auto& base = tx->table<ks::core::kBaseMetadata>();
    const auto& local = tx->table<ks::core::kLocalMetadata>();
    std::erase_if(run.unpushed[who], [&](std::size_t i) {
      const Uuid& doc = run.lines[i].first;
      const m::SignedMeta* mine = local.get(doc);
      const m::SignedMeta* synced = base.get(doc);
      // No local record means everything is pushed; a local record without a synced one means the
      // document is still new here. With both, equal body HMACs count as pushed, so a pending
      // rename alone does not keep a line on the list.
      if (!mine || !synced) return !mine;
      return m::same_hmac(m::meta_doc_hmac(ks::tree::meta_of(*mine)),
                          m::meta_doc_hmac(ks::tree::meta_of(*synced)));
    });
  }
  // Every file the device shows can be named.
  auto paths = svc::list_paths_with_ids(*d.core, std::nullopt);
  ASSERT_TRUE(paths) << who << " cannot list its tree after the sync: "
                     << base::debug_string(paths.error().kind()) << "\n" << run.log;
  observe(run, d.tree(false));
}

// Compares encoded bytes, so a record that differs only in its signature fails too. With
// missing_ok, a device without the record is skipped, but one holding a different version still
// fails.
bool synced_on_all(const m::SignedMeta& f, const std::vector<SyncDevice*>& devices,
                   bool missing_ok) {
  const Uuid id = ks::tree::signed_id(f);
  const base::Bytes bytes = ks::encoding::encode_fixed(f);
  for (SyncDevice* d : devices) {
    auto tx = ks::core::ro_transaction(*d->core);
    const m::SignedMeta* synced = tx->table<ks::core::kBaseMetadata>().get(id);
    if (!synced && missing_ok) continue;
    if (!synced || ks::encoding::encode_fixed(*synced) != bytes) return false;
  }
  return true;
}

// Validates the local changes layered over the synced state, then requires the local table to be
// empty. The view reads the transaction's tables through pointers, so the transaction must outlive
// it.
void expect_valid_and_pushed(const ConvergenceRun& run, const std::string& who, SyncDevice& d) {
  auto tx = ks::core::ro_transaction(*d.core);
  auto key = d.core->keychain.cached_public_key();
  ASSERT_TRUE(key) << base::debug_string(key.error());
  ks::tree::CachingTree view(ks::tree::LayeredTree(
      ks::tree::CoreTree(&tx->table<ks::core::kBaseMetadata>()),
      ks::tree::CoreTree(&tx->table<ks::core::kLocalMetadata>())));
  auto valid = ks::tree::validate(view, *key);
  EXPECT_TRUE(valid) << who << ": " << base::debug_string(valid.error()) << "\n" << run.log;
  EXPECT_TRUE(tx->table<ks::core::kLocalMetadata>().get().empty())
      << who << " still has local changes after the final syncs\n" << run.log;
}

namespace {

// Whether `id` may be gone through a deletion some device made: the run deleted it, or a folder
// above it in a witness's last-synced state, or a folder it was last made or moved into (a move
// into a folder another device deleted loses to the deletion; a new file deleted before any sync
// never reaches the server).
bool deleted_by_the_run(const ConvergenceRun& run, const std::vector<SyncDevice*>& witnesses,
                        const Uuid& id, std::set<Uuid>& asked) {
  // Folders can lead back to each other through past moves; an id already asked about adds nothing
  // and ends the recursion.
  if (!asked.insert(id).second) return false;
  if (run.deleted.contains(id)) return true;
  for (SyncDevice* d : witnesses) {
    auto tx = ks::core::ro_transaction(*d->core);
    ks::tree::CachingTree tree(ks::tree::CoreTree(&tx->table<ks::core::kBaseMetadata>()));
    if (!tree.maybe_find(id)) continue;
    auto above = ks::tree::ancestors_inclusive(tree, id);
    if (!above) continue;
    for (const auto& a : *above) {
      const m::SignedMeta* f = tree.maybe_find(a);
      // Only deleted ancestors matter, and a deleted one explains the loss only if its own
      // deletion leads back to the run.
      if (!f || !m::meta_is_deleted(ks::tree::meta_of(*f))) continue;
      // A folder above that is gone through a deletion of the run takes the file with it.
      if (a == id ? run.deleted.contains(a) : deleted_by_the_run(run, witnesses, a, asked))
        return true;
    }
  }
  // No synced state explained it, so the folders it was placed in are asked in turn. If a file was
  // moved into folder F and F was deleted elsewhere, F's deletion answers for the file.
  auto it = run.placed_in.find(id);
  if (it == run.placed_in.end()) return false;
  return std::ranges::any_of(it->second, [&](const Uuid& folder) {
    return deleted_by_the_run(run, witnesses, folder, asked);
  });
}

// What the witnesses' last-synced states say of a file, for failure messages.
std::string fate_of(const std::vector<SyncDevice*>& witnesses, const Uuid& id) {
  std::string out = base::debug_string(id) + ":";
  for (SyncDevice* d : witnesses) {
    auto tx = ks::core::ro_transaction(*d->core);
    const auto& base = tx->table<ks::core::kBaseMetadata>();
    out += "\n   ";
    Uuid at = id;
    // The climb ends at the root, at an unlisted parent or after 16 steps, so a parent cycle
    // cannot hang the message.
    for (int i = 0; i < 16; ++i) {
      const m::SignedMeta* f = base.get(at);
      if (!f) {
        out += " not listed";
        break;
      }
      const m::Meta& meta = ks::tree::meta_of(*f);
      out += short_id(at) + (m::meta_is_deleted(meta) ? "(deleted)" : "");
      if (ks::tree::is_root(meta)) break;
      at = m::meta_parent(meta);
    }
  }
  return out;
}

}  // namespace

// Trees show what survived, and witnesses supply the synced records that explain what did not. Ids
// are checked first, then lines, because a line can vanish from a document that is still alive.
void expect_nothing_lost(ConvergenceRun& run, const std::vector<const SeenTree*>& trees,
                         const std::vector<SyncDevice*>& witnesses) {
  std::set<Uuid> live;
  std::string all_content, texts;
  for (const SeenTree* t : trees) {
    for (const auto& [path, f] : *t) {
      live.insert(f.id);
      all_content += f.content;
    }
    texts += tree_text(*t);
  }
  for (const auto& id : run.created) {
    if (live.contains(id)) continue;
    // A new set for each question; ids left over from an earlier one would be taken for dead ends.
    std::set<Uuid> asked;
    EXPECT_TRUE(deleted_by_the_run(run, witnesses, id, asked))
        << fate_of(witnesses, id) << " was made and is gone, though nobody deleted it\n"
        << run.log << texts;
  }
  for (const auto& [id, line] : run.lines) {
    if (all_content.find(line + "\n") != std::string::npos) continue;
    // The device that wrote the line deleted its document, or a folder above it, before it
    // pushed the line: the edit goes with that deletion, even where the deletion itself never
    // takes (another user moved the document out of the device's sight, or withdrew its grant,
    // first) and the document lives on as the server held it.
    if (run.deleted_unpushed.contains(line)) continue;
    // A line may go with a document, or with a conflict copy that holds it, that the run deleted.
    std::set<Uuid> held_in = run.homes[line];
    held_in.insert(id);
    const bool deleted = std::ranges::any_of(held_in, [&](const Uuid& home) {
      std::set<Uuid> asked;
      // A home that is still live cannot excuse the loss: the line should have been in it.
      return !live.contains(home) && deleted_by_the_run(run, witnesses, home, asked);
    });
    std::string where;
    for (const auto& home : held_in) where += "\n  " + fate_of(witnesses, home);
    EXPECT_TRUE(deleted) << "\"" << line << "\" is lost; it was in:" << where << "\n"
                         << run.log << texts;
  }
}

// Paths are cut relative to the top, so a folder shown at different places on two devices can be
// compared. With the top at "/a/", "/a/x.md" becomes "x.md" and the top itself "". A top that is
// not in the tree gives an empty result.
SeenTree subtree(const SeenTree& tree, const Uuid& top) {
  std::optional<std::string> at;
  for (const auto& [path, f] : tree)
    if (f.id == top) at = path;
  SeenTree out;
  if (!at) return out;
  for (const auto& [path, f] : tree)
    if (path.starts_with(*at)) out.emplace(path.substr(at->size()), f);
  return out;
}

std::string tree_text(const SeenTree& tree) {
  std::string out = "tree:\n";
  for (const auto& [path, f] : tree) {
    out += "  " + path + short_id(f.id) + "\n";
    std::size_t at = 0;
    while (at < f.content.size()) {
      // Without a further line end, find gives npos and the minimum takes the rest. "a\nb" prints
      // two rows, and "a\n" only one, as the position has then passed the end.
      const std::size_t end = std::min(f.content.find('\n', at), f.content.size());
      out += "    | " + f.content.substr(at, end - at) + "\n";
      at = end + 1;
    }
  }
  return out;
}

}  // namespace test_support
