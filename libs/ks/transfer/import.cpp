#include "ks/transfer/import.h"

#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.h"
#include "ks/core/events.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/model/aes_gcm.h"
#include "ks/model/document_content.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/files_frame.h"
#include "ks/transfer/disk.h"
#include "ks/tree/edits.h"
#include "ks/tree/tree_files.h"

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

// Stages the new file, with its content's HMAC and size already in its one metadata record, so
// that no version of it ever names no content.
template <class View>
Result<void> stage_imported(View& view, core::Keychain& keychain, const Uuid& id,
                            const model::AesKey& key, const Uuid& parent, std::string_view name,
                            const model::EncryptedDocumentWithHmac* encrypted) {
  if (name.size() > service::kMaxFileNameBytes) return fail(KsErrKind::FileNameTooLong);
  model::FileType type = encrypted ? model::FileType(model::file_type::Document{})
                                   : model::FileType(model::file_type::Folder{});
  auto m = tree::stage_new_file(view, id, key, parent, name, std::move(type), std::nullopt,
                                keychain);
  if (!m) return import_pass(m);
  model::SignedMeta signed_meta = std::move(*m);
  if (encrypted) {
    model::Meta meta = tree::meta_of(signed_meta);
    model::meta_doc_hmac(meta) = encrypted->hmac;
    model::meta_doc_size(meta) = encrypted->body.value.size();
    auto s = tree::sign_meta(std::move(meta), keychain);
    if (!s) return import_pass(s);
    signed_meta = std::move(*s);
  }
  return tree::detail::commit_one(view, std::move(signed_meta), keychain, service::ServiceCommit{});
}

// Takes back the body of a file whose metadata was never committed. Only this import knows the
// fresh id, so nothing else can name the body.
void remove_unnamed_body(const core::Ks& core, const Uuid& id, const model::Hmac& hmac,
                         const core::PendingDocWrite& pending, bool moved) {
  if (moved) {
    log_and_ignore(core.docs.delete_doc_file(id, hmac));
    return;
  }
  std::error_code ec;
  fs::remove(pending.pending_path, ec);
  if (ec) log_and_ignore(Result<void>(std::unexpected(ks_err_from_io_error(ec))));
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
    if (pending) remove_unnamed_body(core, id, encrypted->hmac, *pending, moved);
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

Result<void> perform_plan(const core::Ks& core, const ImportPlan& plan,
                          const ImportObserver& progress) {
  const std::uint64_t total = processed_count(plan);
  if (progress) progress(prog::Total{total});

  std::unordered_set<std::string> plan_folders;
  for (const auto& e : plan.entries)
    if (std::holds_alternative<kind::Folder>(e.kind)) plan_folders.insert(path_key(e.disk_path));
  std::unordered_map<std::string, Uuid> known_folders;
  std::vector<fs::path> failed;

  for (const auto& e : plan.entries) {
    const bool folder = std::holds_alternative<kind::Folder>(e.kind);
    if (const auto* u = std::get_if<act::Unchanged>(&e.action); u && folder)
      known_folders[path_key(e.disk_path)] = u->id;
    if (!is_processed(e)) continue;

    std::optional<Uuid> parent = plan.dest;
    if (auto pk = parent_key(e.disk_path); pk && plan_folders.contains(*pk)) {
      auto it = known_folders.find(*pk);
      parent = it == known_folders.end() ? std::nullopt : std::optional(it->second);
    }
    if (progress) progress(prog::Started{display_path(e.disk_path)});
    Result<File> done = parent ? apply_import_entry(core, e, *parent)
                               : Result<File>(std::unexpected(
                                     ks_err_from_kind(KsErrKind::FileParentNonexistent)));
    if (!done) {
      log_import_failure(done.error(), e.disk_path);
      failed.push_back(e.disk_path);
      continue;
    }
    if (folder) known_folders[path_key(e.disk_path)] = done->id;
    if (progress) progress(prog::Finished{std::move(*done)});
  }
  if (failed.empty()) return {};
  return fail(KsErrKind::import_failed(std::move(failed), total));
}

}  // namespace

Result<void> import_planned(const core::Ks& core, const ImportPlan& plan,
                            const ImportObserver& progress) {
  return service::in_service_span(
      kImportExportTarget, "import_planned", [] { return std::vector<diag::Field>{}; },
      [&] { return perform_plan(core, plan, progress); });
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
        auto plan = plan_import(core, sources, dest, existing);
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
