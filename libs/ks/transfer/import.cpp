#include "ks/transfer/import.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "ks/core/events.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/model/aes_gcm.h"
#include "ks/model/error_convert.h"
#include "ks/model/document_content.h"
#include "ks/model/meta_builders.h"
#include "ks/runtime/parallel_map.h"
#include "ks/service/document_bodies.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/files_frame.h"
#include "ks/transfer/disk.h"
#include "ks/tree/edits.h"
#include "ks/tree/tree_access.h"
#include "ks/tree/tree_files.h"
#include "ks/tree/validate.h"

namespace ks::transfer {

namespace fs = std::filesystem;
using base::Uuid;
using tree::File;
namespace act = import_action;
namespace kind = import_entry_kind;
namespace prog = import_progress;

namespace {

template <class T>
std::unexpected<KsErr> import_pass(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

bool is_processed(const ImportEntry& e) {
  return !e.excluded && (std::holds_alternative<act::Create>(e.action) ||
                         std::holds_alternative<act::Update>(e.action));
}

std::uint64_t processed_count(const ImportPlan& plan) {
  std::uint64_t n = 0;
  for (const auto& e : plan.entries) n += is_processed(e) ? 1 : 0;
  return n;
}

// True when `err` is a name conflict that involves the new file `id`.
bool conflicts_with_new_file(const KsErr& err, const Uuid& id) {
  const ValidationFailure* v = err.kind().validation_failure();
  if (!v || v->tag() != ValidationFailure::PathConflict) return false;
  return v->ids().empty() || v->ids().contains(id);
}

// The names of the live children of `parent`, to pick a free one in a single step.
template <class View>
Result<std::unordered_set<std::string>> taken_names(View& view, const Uuid& parent,
                                                    core::Keychain& keychain) {
  auto kids = tree::children(view, parent);
  if (!kids) return import_pass(kids);
  std::unordered_set<std::string> names;
  for (const auto& c : *kids) {
    auto deleted = tree::is_deleted(view, c);
    if (!deleted) return import_pass(deleted);
    if (*deleted) continue;
    auto n = tree::file_name(view, c, keychain);
    if (!n) return import_pass(n);
    names.insert(std::move(*n));
  }
  return names;
}

// A new document's content HMAC and size in its first metadata, so that no version of it ever
// names no content; a folder has none.
void name_content(model::Meta& meta, const model::EncryptedDocumentWithHmac* encrypted) {
  if (!encrypted) return;
  model::meta_doc_hmac(meta) = encrypted->hmac;
  model::meta_doc_size(meta) = encrypted->body.value.size();
}

// Stages the new file, with its content's HMAC and size already in its one metadata record.
template <class View>
Result<void> stage_imported(View& view, core::Keychain& keychain, const Uuid& id,
                            const model::AesKey& key, const Uuid& parent, std::string_view name,
                            const model::EncryptedDocumentWithHmac* encrypted) {
  if (name.size() > service::kMaxFileNameBytes) return fail(KsErrKind::FileNameTooLong);
  model::FileType type = encrypted ? model::FileType(model::file_type::Document{})
                                   : model::FileType(model::file_type::Folder{});
  auto m = tree::stage_new_file(view, id, key, parent, name, std::move(type), std::nullopt,
                                keychain, [&](model::Meta& meta) { name_content(meta, encrypted); });
  if (!m) return import_pass(m);
  return tree::detail::commit_one(view, std::move(*m), keychain, service::ServiceCommit{});
}

// A new folder (no content) or document under `parent`, in one write transaction. A taken name
// becomes "{name}-{n}" with the smallest free n.
Result<File> create_imported_file(const core::Ks& core, const Uuid& parent,
                                  const std::string& name, const base::Bytes* content) {
  const Uuid id = Uuid::new_v4();
  const model::AesKey key = model::new_aes_key();
  std::optional<model::EncryptedDocumentWithHmac> encrypted;
  std::optional<core::PendingDocWrite> pending;
  if (content) {
    auto e = model::encrypt_document(key, *content);
    if (!e) return import_pass(e);
    encrypted = std::move(*e);
    auto p = core.docs.write_pending_doc_file(id, encrypted->hmac, encrypted->body);
    if (!p) return import_pass(p);
    pending = std::move(*p);
  }

  auto tx = core::rw_transaction(core);
  bool moved = false;
  auto staged = [&]() -> Result<File> {
    if (!tx) return import_pass(tx);
    if (pending) {
      if (auto r = core.docs.commit_pending_doc_file(*pending); !r) return import_pass(r);
      moved = true;
    }
    auto view = service::local_view(tx->db());
    auto keychain = core.keychain;
    auto deleted = tree::is_deleted(view, parent);
    if (!deleted) {
      if (deleted.error().kind() == KsErrKind::FileNonexistent)
        return fail(KsErrKind::FileParentNonexistent);
      return import_pass(deleted);
    }
    if (*deleted) return fail(KsErrKind::FileParentNonexistent);

    std::string candidate = name;
    std::optional<std::unordered_set<std::string>> taken;
    std::uint64_t n = 0;
    // After one look at the names taken, the next candidate is free; a third refusal means the
    // conflict is not about the name chosen here.
    for (int attempt = 0;; ++attempt) {
      auto r = stage_imported(view, keychain, id, key, parent, candidate,
                              encrypted ? &*encrypted : nullptr);
      if (r) break;
      if (attempt >= 2 || !conflicts_with_new_file(r.error(), id)) return import_pass(r);
      if (!taken) {
        auto t = taken_names(view, parent, keychain);
        if (!t) return import_pass(t);
        taken = std::move(*t);
      }
      do {
        candidate = fmt::format("{}-{}", name, ++n);
      } while (taken->contains(candidate));
    }
    return tree::to_file(view, keychain, id, tx->db().table<core::kUsernames>());
  }();

  if (!staged) {
    if (tx) (void)tx->abort();
    if (pending) service::remove_unnamed_body(core, id, encrypted->hmac, *pending, moved);
    return staged;
  }
  // A failed commit may still have reached the log; the body stays, and the prune of bodies no
  // metadata names takes it when the record did not.
  if (auto c = tx->commit(); !c) return import_pass(c);
  core::meta_changed(core.events, core::actor::User{});
  if (content) core::doc_written(core.events, id, core::actor::User{});
  return staged;
}

Result<File> apply_import_entry(const core::Ks& core, const ImportEntry& entry,
                                const Uuid& parent) {
  auto name = final_name(entry.disk_path);
  if (!name || !base::is_utf8(*name)) return fail(KsErrKind::DiskPathInvalid);
  if (std::holds_alternative<kind::Folder>(entry.kind))
    return create_imported_file(core, parent, *name, nullptr);
  auto content = read_whole_file(entry.disk_path);
  if (!content) return import_pass(content);
  if (const auto* u = std::get_if<act::Update>(&entry.action)) {
    if (auto w = service::write_document(core, u->id, *content); !w) return import_pass(w);
    return service::get_file_by_id(core, u->id);
  }
  return create_imported_file(core, parent, *name, &*content);
}

void log_import_failure(const KsErr& err, const fs::path& path) {
  KS_LOG(diag::Level::Error, kImportExportTarget, "import failed", diag::field("err", err),
         service::name_field("path", display_path(path)));
}

std::string sources_field_text(const std::vector<fs::path>& sources) {
  std::vector<std::string> shown;
  shown.reserve(sources.size());
  for (const auto& s : sources) shown.push_back(display_path(s));
  return base::debug_string(shown);
}

// Bodies of one batch encrypted and written at once, and then flushed at once: several flushes
// in flight let the file system join them.
constexpr std::size_t kBodiesAtOnce = 8;

// One entry of a batch on its way into the tree.
struct BatchItem {
  const ImportEntry* entry = nullptr;
  Uuid id;
  model::AesKey key{};
  std::string name;
  std::optional<model::Hmac> hmac;  // documents
  std::uint64_t size = 0;           // the stored body's length
  std::optional<core::PendingDocWrite> pending;
  bool moved = false;  // the body is in its final place
  std::optional<KsErr> err;
  std::optional<File> file;
  Uuid parent;             // the folder it is made in, once described
  std::string taken_name;  // its name there: `name`, or "{name}-{n}" when that was taken
};

// Performs a plan: new files in batches, updates one at a time.
class PlanRun {
 public:
  PlanRun(const core::Ks& core, const ImportPlan& plan, const ImportObserver& progress,
          const detail::ImportBatching& batching)
      : core_(core), plan_(plan), progress_(progress), batching_(batching) {}

  Result<void> run() {
    const std::uint64_t total = processed_count(plan_);
    if (progress_) progress_(prog::Total{total});
    for (const auto& e : plan_.entries)
      if (std::holds_alternative<kind::Folder>(e.kind)) plan_folders_.insert(path_key(e.disk_path));

    const std::vector<Step> steps = plan_steps();
    // The bodies of the next batch are read, encrypted, written and flushed on another thread
    // while this one goes into the tree: they share nothing with it, and wait unnamed (pending)
    // until their own batch's commit names them.
    std::vector<BatchItem> ahead;
    std::size_t ahead_of = steps.size();
    std::thread preparing;
    for (std::size_t k = 0; k < steps.size(); ++k) {
      if (steps[k].batch.empty()) {
        perform_one(*steps[k].one);
        continue;
      }
      std::vector<BatchItem> items;
      if (ahead_of == k) {
        preparing.join();
        items = std::move(ahead);
        ahead_of = steps.size();
      } else {
        items = prepared_items(steps[k].batch);
      }
      for (std::size_t j = k + 1; j < steps.size(); ++j) {
        if (steps[j].batch.empty()) continue;
        ahead_of = j;
        preparing = std::thread([this, &ahead, &batch = steps[j].batch] {
          ahead = prepared_items(batch);
        });
        break;
      }
      perform_batch(steps[k].batch, items, steps[k].remember);
    }
    if (preparing.joinable()) preparing.join();
    if (failed_.empty()) return {};
    return fail(KsErrKind::import_failed(std::move(failed_), total));
  }

 private:
  // One step of the run: a batch of new files, or an update on its own (`one`).
  struct Step {
    std::vector<const ImportEntry*> batch;
    const ImportEntry* one = nullptr;
    bool remember = false;  // the tree the batch leaves is remembered as valid
  };

  // The plan's processed entries as batches and updates, in plan order. Records the folders the
  // plan leaves unchanged, for the entries inside them.
  std::vector<Step> plan_steps() {
    std::vector<Step> steps;
    const auto& entries = plan_.entries;
    std::size_t i = 0;
    const std::size_t most = std::max<std::size_t>(batching_.max_entries, 1);
    while (i < entries.size()) {
      std::vector<const ImportEntry*> batch;
      while (i < entries.size() && batch.size() < most) {
        const ImportEntry& e = entries[i];
        const bool folder = std::holds_alternative<kind::Folder>(e.kind);
        if (const auto* u = std::get_if<act::Unchanged>(&e.action); u && folder)
          known_folders_[path_key(e.disk_path)] = u->id;
        if (!is_processed(e)) {
          ++i;
          continue;
        }
        // An update writes an existing document through the documents service, on its own.
        if (std::holds_alternative<act::Update>(e.action)) {
          if (!batch.empty()) break;
          steps.push_back(Step{{}, &e, false});
          ++i;
          continue;
        }
        batch.push_back(&e);
        ++i;
      }
      if (batch.empty()) continue;
      // The tree a batch leaves is remembered as valid only where something else reads it
      // next (an update, the next command); the batch after is examined near itself anyway.
      std::size_t next = i;
      while (next < entries.size() && !is_processed(entries[next])) ++next;
      const bool batch_follows =
          next < entries.size() && !std::holds_alternative<act::Update>(entries[next].action);
      steps.push_back(Step{std::move(batch), nullptr, !batch_follows});
    }
    return steps;
  }

  // The folder made (or reused) for the entry's disk folder, or the plan's destination for a
  // top-level item; none when that folder was not made.
  std::optional<Uuid> parent_of(const ImportEntry& e) const {
    if (auto pk = parent_key(e.disk_path); pk && plan_folders_.contains(*pk)) {
      auto it = known_folders_.find(*pk);
      if (it == known_folders_.end()) return std::nullopt;
      return it->second;
    }
    return plan_.dest;
  }

  void report_failure(const ImportEntry& e, const KsErr& err) {
    log_import_failure(err, e.disk_path);
    failed_.push_back(e.disk_path);
  }

  // One entry in its own transaction, reported as it goes.
  void perform_one(const ImportEntry& e) {
    const std::optional<Uuid> parent = parent_of(e);
    if (progress_) progress_(prog::Started{display_path(e.disk_path)});
    Result<File> done = parent ? apply_import_entry(core_, e, *parent)
                               : Result<File>(std::unexpected(
                                     ks_err_from_kind(KsErrKind::FileParentNonexistent)));
    if (!done) {
      report_failure(e, done.error());
      return;
    }
    if (std::holds_alternative<kind::Folder>(e.kind)) {
      known_folders_[path_key(e.disk_path)] = done->id;
      taken_.insert_or_assign(done->id, std::unordered_set<std::string>{});
    }
    // Names in a folder this run wrote to one item at a time are looked at afresh.
    if (parent) taken_.erase(*parent);
    if (progress_) progress_(prog::Finished{std::move(*done)});
  }

  // Reads, encrypts and writes a document's body, before the batch takes any lock; it is
  // flushed once the batch's other bodies are written too (flush_body).
  void prepare(BatchItem& item) const {
    auto name = final_name(item.entry->disk_path);
    if (!name || !base::is_utf8(*name)) {
      item.err = ks_err_from_kind(KsErrKind::DiskPathInvalid);
      return;
    }
    item.name = std::move(*name);
    if (std::holds_alternative<kind::Folder>(item.entry->kind)) return;
    auto content = read_whole_file(item.entry->disk_path);
    if (!content) {
      item.err = std::move(content.error());
      return;
    }
    auto encrypted = model::encrypt_document(item.key, *content);
    if (!encrypted) {
      item.err = std::move(encrypted.error());
      return;
    }
    item.hmac = encrypted->hmac;
    item.size = encrypted->body.value.size();
    auto pending = core_.docs.write_pending_doc_file(item.id, encrypted->hmac, encrypted->body,
                                                     core::BodyFlush::Later);
    if (!pending) {
      item.err = std::move(pending.error());
      return;
    }
    item.pending = std::move(*pending);
  }

  // Puts a written body on the device, still before the batch takes any lock: the rename under
  // the lock then never waits for the device, and never makes an unflushed body visible.
  void flush_body(BatchItem& item) const {
    if (item.err || !item.pending) return;
    if (auto f = core_.docs.flush_pending_doc_file(*item.pending); !f) {
      item.err = std::move(f.error());
      remove_body(item);
    }
  }

  void remove_body(BatchItem& item) const {
    if (!item.pending) return;
    service::remove_unnamed_body(core_, item.id, *item.hmac, *item.pending, item.moved);
    item.pending.reset();
  }

  // The names taken among the live children of `parent`, read from the tree once and then kept
  // up to date by this run (a folder it made starts empty).
  template <class View, class K>
  Result<std::unordered_set<std::string>*> taken_in(View& view, const Uuid& parent, K& keychain) {
    if (auto it = taken_.find(parent); it != taken_.end()) return &it->second;
    auto names = taken_names(view, parent, keychain);
    if (!names) return import_pass(names);
    return &taken_.insert_or_assign(parent, std::move(*names)).first->second;
  }

  // The unsigned metadata of the item under its folder, with a free name taken for it and, for a
  // folder, its place among the folders this run made. Made over the tree as the items before
  // it left it.
  template <class View, class K>
  Result<model::Meta> describe_item(View& view, K& keychain, BatchItem& item) {
    const ImportEntry& e = *item.entry;
    const std::optional<Uuid> parent = parent_of(e);
    if (!parent) return fail(KsErrKind::FileParentNonexistent);
    if (batching_.before_stage)
      if (auto r = batching_.before_stage(e); !r) return std::unexpected(std::move(r.error()));
    auto deleted = tree::is_deleted(view, *parent);
    if (!deleted) {
      if (deleted.error().kind() == KsErrKind::FileNonexistent)
        return fail(KsErrKind::FileParentNonexistent);
      return import_pass(deleted);
    }
    if (*deleted) return fail(KsErrKind::FileParentNonexistent);
    if (item.name.size() > service::kMaxFileNameBytes) return fail(KsErrKind::FileNameTooLong);
    auto taken = taken_in(view, *parent, keychain);
    if (!taken) return import_pass(taken);
    std::string candidate = item.name;
    for (std::uint64_t n = 1; (*taken)->contains(candidate); ++n)
      candidate = fmt::format("{}-{}", item.name, n);

    const bool folder = std::holds_alternative<kind::Folder>(e.kind);
    model::FileType type = folder ? model::FileType(model::file_type::Folder{})
                                  : model::FileType(model::file_type::Document{});
    auto meta = tree::new_file_under(view, item.id, item.key, *parent, candidate, std::move(type),
                                     std::nullopt, keychain);
    if (!meta) return import_pass(meta);
    // The content's HMAC and size go into the one record signed.
    if (!folder) {
      model::meta_doc_hmac(*meta) = *item.hmac;
      model::meta_doc_size(*meta) = item.size;
    }
    item.taken_name = candidate;
    item.parent = *parent;
    (*taken)->insert(std::move(candidate));
    if (folder) {
      known_folders_[path_key(e.disk_path)] = item.id;
      batch_folder_keys_.push_back(path_key(e.disk_path));
      taken_.insert_or_assign(item.id, std::unordered_set<std::string>{});
    }
    return meta;
  }

  // What describe_item took for an item that is not staged after all.
  void forget_described(const BatchItem& item) {
    if (auto it = taken_.find(item.parent); it != taken_.end()) it->second.erase(item.taken_name);
    if (!std::holds_alternative<kind::Folder>(item.entry->kind)) return;
    known_folders_.erase(path_key(item.entry->disk_path));
    taken_.erase(item.id);
  }

  // Signs the described items' metadata on the workers (the signatures are most of a batch's
  // work under the lock) and stages them in order.
  template <class View, class K, class U>
  bool sign_and_stage(View& view, K& keychain, const U& usernames,
                      std::vector<BatchItem*>& described, std::vector<model::Meta>& metas) {
    if (described.empty()) return false;
    auto account = keychain.cached_account();
    auto pk = keychain.cached_public_key();
    std::vector<std::size_t> order(described.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    auto signed_metas = runtime::parallel_map(order, kBodiesAtOnce, [&](std::size_t i) {
      if (!account) return Result<model::SignedMeta>(std::unexpected(account.error()));
      if (!pk) return Result<model::SignedMeta>(std::unexpected(pk.error()));
      return model::sign_file_metadata(metas[i], *account, &*pk);
    });
    bool any = false;
    for (std::size_t i = 0; i < described.size(); ++i) {
      BatchItem& item = *described[i];
      auto staged = [&]() -> Result<void> {
        if (!signed_metas[i]) return import_pass(signed_metas[i]);
        tree::log_new_file(model::meta_file_type(metas[i]), item.id);
        if (auto r = tree::staged_insert_keeping_access_indexes(view, std::move(*signed_metas[i]));
            !r)
          return r;
        auto f = tree::to_file(view, keychain, item.id, usernames);
        if (!f) return import_pass(f);
        item.file = std::move(*f);
        return {};
      }();
      if (staged) {
        any = true;
      } else {
        item.err = std::move(staged.error());
        forget_described(item);
      }
    }
    described.clear();
    metas.clear();
    return any;
  }

  // Stages the batch's items in order: each described over the tree the ones before it left,
  // then signed together, a folder of the batch before the first item made in it.
  template <class View, class K, class U>
  bool stage_items(View& view, K& keychain, const U& usernames, std::vector<BatchItem>& items) {
    std::vector<BatchItem*> described;
    std::vector<model::Meta> metas;
    std::unordered_set<Uuid> described_folders;
    bool any = false;
    for (auto& it : items) {
      if (it.err) continue;
      if (auto p = parent_of(*it.entry); p && described_folders.contains(*p)) {
        any = sign_and_stage(view, keychain, usernames, described, metas) || any;
        described_folders.clear();
      }
      auto meta = describe_item(view, keychain, it);
      if (!meta) {
        it.err = std::move(meta.error());
        continue;
      }
      if (std::holds_alternative<kind::Folder>(it.entry->kind)) described_folders.insert(it.id);
      described.push_back(&it);
      metas.push_back(std::move(*meta));
    }
    return sign_and_stage(view, keychain, usernames, described, metas) || any;
  }

  // Stages every item on a layer over the local view, validates the whole once and writes the
  // layer into the local changes. False when the batch did not validate: nothing is written then.
  // `remember`: the tree left is remembered as valid (its digest costs a pass over the tree).
  bool stage_and_commit(std::vector<BatchItem>& items, bool remember) {
    auto tx = core::rw_transaction(core_);
    if (!tx) {
      left_.reset();
      for (auto& it : items)
        if (!it.err) it.err = tx.error();
      return true;
    }
    // The tree this run's last batch left, when nothing has written since: that batch validated
    // it, so this one is examined near itself without a digest of the whole, over the same
    // local view (which lists every local change's id: rebuilt, it would cost a pass per batch).
    const core::CoreV5& tables = std::as_const(tx->db());
    const Left now{tables.table<core::kLocalMetadata>().last_modified(),
                   tables.table<core::kBaseMetadata>().last_modified()};
    const bool vouched = left_ && view_ && *left_ == now;
    left_.reset();
    // What the data directory knows of the tree: valid as the last validated commit left it (of
    // this run or of the command before), and the index this process keeps of it.
    auto known = tx->known_tree();
    if (!vouched) {
      view_.reset();
      view_.emplace(service::local_view(tx->db()));
    }
    // Bodies go into place under the write lock, so that no prune of bodies that no metadata
    // names can run between the rename and the commit that names them.
    // Each body was flushed before the lock; the renames go in one after another (they all
    // change one folder) and the folder is synced once for the batch.
    std::vector<BatchItem*> stored;
    std::vector<const core::PendingDocWrite*> pending;
    for (auto& it : items) {
      if (it.err || !it.pending) continue;
      stored.push_back(&it);
      pending.push_back(&*it.pending);
    }
    auto committed_bodies = core_.docs.commit_pending_doc_files(pending);
    for (std::size_t i = 0; i < stored.size(); ++i) {
      stored[i]->moved = committed_bodies[i].renamed;
      if (!committed_bodies[i].result)
        stored[i]->err = std::move(committed_bodies[i].result.error());
    }

    service::WriteView& view = *view_;
    using Batch = tree::CachingTree<tree::LayeredTree<service::WriteView&, tree::MetaList>>;
    Batch batch(tree::LayeredTree<service::WriteView&, tree::MetaList>(view, tree::MetaList()));
    auto keychain = core_.keychain;
    const auto& usernames = tx->db().table<core::kUsernames>();
    batch_folder_keys_.clear();
    const bool any = stage_items(batch, keychain, usernames, items);
    if (!any) {
      (void)tx->abort();
      return true;
    }
    auto pk = keychain.cached_public_key();
    // Each batch after the first is examined near its own files: the tree it is staged on is
    // the one the batch before left, known valid.
    std::optional<tree::TreeDigest> after;
    const bool known_valid = pk && (vouched || known.user == *pk);
    Result<void> valid =
        !pk ? Result<void>(std::unexpected(std::move(pk.error())))
        : known_valid
            ? tree::validate_over_vouched(batch, *pk, remember ? &after : nullptr, known.index)
            : tree::validate_over_known(batch, *pk, &after);
    if (!valid) {
      (void)tx->abort();
      return false;
    }
    auto [local, staged] = std::move(batch).take().take();
    std::vector<Uuid> ids;
    if (known.index) {
      for (const auto& v : staged.items()) {
        ids.push_back(tree::signed_id(v));
        if (const auto* was = std::as_const(local).maybe_find(ids.back()))
          known.index->remove(ids.back(), tree::meta_of(*was));
      }
    }
    auto written = local.staged_insert_all(std::move(staged).take());
    if (written) {
      for (const auto& id : ids)
        if (const auto* now_shown = std::as_const(local).maybe_find(id))
          known.index->add(id, tree::meta_of(*now_shown));
      known.user = *pk;
      tx->tree_left_valid(known);
    }
    if (written && after) tree::remember_valid(*after, *pk);
    Result<void> committed = written ? tx->commit() : Result<void>(std::unexpected(written.error()));
    if (!written) (void)tx->abort();
    if (committed) {
      left_ = Left{tables.table<core::kLocalMetadata>().last_modified(),
                   tables.table<core::kBaseMetadata>().last_modified()};
    } else {
      view_.reset();
    }
    if (!committed) {
      // A failed commit may still have reached the log; the bodies stay, and the prune of bodies
      // no metadata names takes them when the record did not.
      for (auto& it : items) {
        if (!it.file) continue;
        it.file.reset();
        it.err = committed.error();
        it.pending.reset();
      }
      for (const auto& k : batch_folder_keys_) known_folders_.erase(k);
      taken_.clear();
      return true;
    }
    // The events each new file of its own transaction would have sent, in the same order.
    for (const auto& it : items) {
      if (!it.file) continue;
      core::meta_changed(core_.events, core::actor::User{});
      if (it.hmac) core::doc_written(core_.events, it.id, core::actor::User{});
    }
    return true;
  }

  // The batch's items, each document's body written and flushed (or the item failed). Touches
  // nothing but the items and the store, so that it can run beside the batch before.
  std::vector<BatchItem> prepared_items(const std::vector<const ImportEntry*>& batch) const {
    std::vector<BatchItem> items(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      items[i].entry = batch[i];
      items[i].id = Uuid::new_v4();
      items[i].key = model::new_aes_key();
    }
    std::vector<BatchItem*> all;
    for (auto& it : items) all.push_back(&it);
    runtime::parallel_map(all, kBodiesAtOnce, [&](BatchItem* it) {
      prepare(*it);
      return true;
    });
    // Every body of the batch is written before the first waits for the device, so the flushes
    // find the data on its way, and one journal commit of the file system serves many of them.
    runtime::parallel_map(all, kBodiesAtOnce, [&](BatchItem* it) {
      flush_body(*it);
      return true;
    });
    return items;
  }

  void perform_batch(const std::vector<const ImportEntry*>& batch, std::vector<BatchItem>& items,
                     bool remember) {
    if (!stage_and_commit(items, remember)) {
      // Some item breaks a rule the batch's checks did not foresee (another writer may have
      // changed the folders meanwhile): nothing of the batch was written, and each item is
      // performed again on its own, so that only the ones that break the rule fail.
      for (auto& it : items) remove_body(it);
      for (const auto& k : batch_folder_keys_) known_folders_.erase(k);
      taken_.clear();
      for (const auto* e : batch) perform_one(*e);
      return;
    }
    for (auto& it : items) {
      if (progress_) progress_(prog::Started{display_path(it.entry->disk_path)});
      if (it.file) {
        if (progress_) progress_(prog::Finished{std::move(*it.file)});
        continue;
      }
      remove_body(it);
      report_failure(*it.entry, *it.err);
    }
  }

  const core::Ks& core_;
  const ImportPlan& plan_;
  const ImportObserver& progress_;
  const detail::ImportBatching& batching_;
  std::unordered_set<std::string> plan_folders_;
  std::unordered_map<std::string, Uuid> known_folders_;
  std::vector<std::string> batch_folder_keys_;
  std::unordered_map<Uuid, std::unordered_set<std::string>> taken_;
  std::vector<fs::path> failed_;
  // What the two metadata tables' last changes were when this run's last batch committed, and
  // the local view it wrote through.
  struct Left {
    std::uint64_t local = 0, base = 0;
    bool operator==(const Left&) const = default;
  };
  std::optional<Left> left_;
  std::optional<service::WriteView> view_;
};

// Held by an import from before its planning to its last write: a second import of the same
// folder that planned while the first was performing would not see what the first made, and
// would import everything again beside it ("corpus" and "corpus-1"). Planning inside the
// database's own writer lock would hold every other writer off for the whole import; this lock
// orders importers only. The descriptor is closed on exec, and the lock ends with the process.
class ImportLock {
 public:
  explicit ImportLock(int fd) : fd_(fd) {}
  ImportLock(ImportLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ImportLock(const ImportLock&) = delete;
  ImportLock& operator=(const ImportLock&) = delete;
  ImportLock& operator=(ImportLock&&) = delete;
  ~ImportLock() {
    if (fd_ >= 0) ::close(fd_);
  }

 private:
  int fd_;
};

Result<ImportLock> lock_imports(const core::Ks& core) {
  const std::string& data_dir = core.docs.writeable_path();
  const fs::path path = (data_dir.empty() ? fs::path(".") : fs::path(data_dir)) / kImportLockFile;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return std::unexpected(ks_err_from_errno(errno));
  ImportLock lock(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
    return fail(KsErrKind::unexpected("the import lock is not a regular file"));
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
  if (errno != EWOULDBLOCK) return std::unexpected(ks_err_from_errno(errno));
  KS_LOG(diag::Level::Info, kImportExportTarget, "waiting for another import to end");
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::unexpected(ks_err_from_errno(errno));
  }
  return lock;
}

}  // namespace

Result<void> import_planned(const core::Ks& core, const ImportPlan& plan,
                            const ImportObserver& progress) {
  return detail::import_planned_with(core, plan, progress, detail::ImportBatching{});
}

Result<void> detail::import_planned_with(const core::Ks& core, const ImportPlan& plan,
                                         const ImportObserver& progress,
                                         const ImportBatching& batching) {
  return service::in_service_span(
      kImportExportTarget, "import_planned", [] { return std::vector<diag::Field>{}; },
      [&] { return PlanRun(core, plan, progress, batching).run(); });
}

Result<void> import_files(const core::Ks& core, const std::vector<fs::path>& sources,
                          const Uuid& dest, const ImportObserver& progress,
                          ExistingPolicy existing) {
  return service::in_service_span(
      kImportExportTarget, "import_files",
      [&] {
        return std::vector<diag::Field>{
            service::name_field("sources", sources_field_text(sources)),
            diag::field("dest", dest), diag::field("existing", existing)};
      },
      [&]() -> Result<void> {
        auto lock = lock_imports(core);
        if (!lock) return import_pass(lock);
        // Plans with what other processes committed: an import that ended while this one
        // waited for the lock. A read sees only what this process has replayed; a write
        // transaction replays the rest first.
        {
          auto caught_up = core::rw_transaction(core);
          if (!caught_up) return import_pass(caught_up);
          if (auto c = caught_up->commit(); !c) return import_pass(c);
        }
        auto plan = detail::plan_import_unmeasured(core, sources, dest, existing);
        if (!plan) return import_pass(plan);
        // What the planning could not read, and what it will not import (a symbolic link is
        // never followed, inside a source as much as named as one), fails here; hidden items
        // are left out on purpose.
        std::vector<fs::path> failed;
        for (const auto& e : plan->entries) {
          const auto* skip = std::get_if<act::Skip>(&e.action);
          if (skip && skip->reason != SkipReason::Hidden) failed.push_back(e.disk_path);
        }
        const std::uint64_t total = processed_count(*plan) + failed.size();
        auto performed = import_planned(core, *plan, progress);
        if (!performed) {
          const ImportFailure* f = performed.error().kind().import_failure();
          if (!f) return performed;
          failed.insert(failed.end(), f->paths.begin(), f->paths.end());
        }
        if (failed.empty()) return {};
        return fail(KsErrKind::import_failed(std::move(failed), total));
      });
}

}  // namespace ks::transfer
