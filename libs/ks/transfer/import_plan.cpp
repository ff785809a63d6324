/*
 * Turns disk paths and a destination folder into a flat, ordered list of entries, each with an
 * action and, for documents, sizes. Both public planning calls go through one function that checks
 * the destination and then runs a Planner. The Planner keeps an explicit stack of pending items; a
 * folder to create or reuse pushes its own entries together with the tree folder they are matched
 * against. Trouble with a single disk item ends up as a Skip in its entry, while errors from the
 * tree or from compression end the whole plan.
 */
#include "ks/transfer/import_plan.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/utf8.h"
#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/model/aes_gcm.h"
#include "ks/model/document_content.h"
#include "ks/service/files.h"
#include "ks/service/files_frame.h"
#include "ks/transfer/disk.h"
#include "ks/tree/tree_keys.h"

namespace ks::transfer {

namespace fs = std::filesystem;
using base::Uuid;
using tree::File;
namespace act = import_action;
namespace kind = import_entry_kind;

namespace {

// Carries an error over to a function whose result holds another value type. The result must
// already have failed, and its error is moved out.
template <class T>
std::unexpected<KsErr> plan_pass(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// The planner's walk: one item still to plan.
struct PlanItem {
  fs::path path;
  // Empty under Copy and below a folder that will itself be created; find_match then answers "no
  // match" without reading the tree.
  std::optional<Uuid> match_folder;
  // Lifts the hidden check: a source such as ".dot.md" named by the user is planned, while the
  // same name met in a listing is skipped.
  bool top_level = false;
};

// Removes the fixed allowance so that the result compares with an encrypted body's length. A size
// at or below the allowance gives 0, because the unsigned subtraction would wrap.
std::uint64_t stored_size_of(const File& f) {
  return f.size_bytes > tree::kFileSizeAllowance ? f.size_bytes - tree::kFileSizeAllowance : 0;
}

// The sources for span fields: paths are the user's, shown only when names are.
std::string sources_text(const std::vector<fs::path>& sources) {
  std::vector<std::string> shown;
  shown.reserve(sources.size());
  for (const auto& s : sources) shown.push_back(display_path(s));
  return base::debug_string(shown);
}

class Planner {
 public:
  Planner(const core::Ks& core, ExistingPolicy existing, bool measure)
      : core_(core), existing_(existing), measure_(measure), size_key_(model::new_aes_key()) {}

  Result<std::vector<ImportEntry>> run(const std::vector<fs::path>& sources, const Uuid& dest) {
    std::vector<PlanItem> pending;
    const auto kept = kept_sources(sources);
    // The stack is popped from the back, so sources A, B are pushed as B, A, and A's whole subtree
    // is planned before B.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it)
      pending.push_back(PlanItem{
          *it, existing_ == ExistingPolicy::Update ? std::optional(dest) : std::nullopt, true});
    std::vector<ImportEntry> entries;
    while (!pending.empty()) {
      PlanItem item = std::move(pending.back());
      pending.pop_back();
      auto entry = plan_one(item);
      if (!entry) return plan_pass(entry);
      // Has to run before the entry is stored: a folder that cannot be listed has its action
      // changed to Skip here.
      if (std::holds_alternative<kind::Folder>(entry->kind)) list_into(*entry, pending);
      entries.push_back(std::move(*entry));
    }
    return entries;
  }

 private:
  // A source inside another (different) source is met again in that one's walk.
  static std::vector<fs::path> kept_sources(const std::vector<fs::path>& sources) {
    std::vector<fs::path> kept;
    for (const auto& s : sources) {
      const bool inside = std::any_of(sources.begin(), sources.end(), [&](const fs::path& other) {
        return is_ancestor_path(other, s);
      });
      if (!inside) kept.push_back(s);
    }
    return kept;
  }

  // Starts from an unreadable document with zero sizes, which the early returns hand back as it
  // is. Sizes are gathered in a local and copied in only once the action is settled.
  Result<ImportEntry> plan_one(const PlanItem& item) {
    ImportEntry entry{kind::Document{}, item.path, false, act::Skip{SkipReason::Unreadable}};
    struct stat st {};
    // lstat describes a link itself and not its target, so a link ends as Unsupported and cannot
    // lead the walk in a circle.
    if (::lstat(item.path.c_str(), &st) != 0) return entry;
    const bool folder = S_ISDIR(st.st_mode);
    const bool regular = S_ISREG(st.st_mode);
    if (folder) entry.kind = kind::Folder{};

    auto name = final_name(item.path);
    if (!name || !base::is_utf8(*name)) return entry;
    if (!item.top_level && is_hidden_entry(*name)) {
      entry.action = act::Skip{SkipReason::Hidden};
      return entry;
    }
    auto match = find_match(item.match_folder, *name);
    if (!match) return plan_pass(match);

    if (folder) {
      // A match of the other type does not count: a disk folder whose name belongs to a document
      // in the tree is planned as new.
      if (*match && model::is_folder((*match)->file_type))
        entry.action = act::Unchanged{(*match)->id};
      else
        entry.action = act::Create{};
      return entry;
    }
    // Must come before the read, since opening a pipe without a writer would block the planner.
    if (!regular) {
      entry.action = act::Skip{SkipReason::Unsupported};
      return entry;
    }
    auto content = read_whole_file(item.path);
    if (!content) return entry;
    kind::Document sizes;
    sizes.disk_size = content->size();
    const File* doc = *match && model::is_document((*match)->file_type) ? *match : nullptr;
    if (doc) {
      // Compared before measuring, so an unchanged document is not compressed and reports the size
      // already stored.
      auto same = unchanged(doc->id, *content);
      if (!same) return plan_pass(same);
      if (*same) {
        sizes.encrypted_size = stored_size_of(*doc);
        entry.kind = sizes;
        entry.action = act::Unchanged{doc->id};
        return entry;
      }
    }
    Result<std::uint64_t> encrypted = measure_ ? encrypted_size_of(size_key_, *content) : 0;
    if (!encrypted) return plan_pass(encrypted);
    sizes.encrypted_size = *encrypted;
    if (doc) {
      const std::uint64_t old = stored_size_of(*doc);
      // Growing from 40 to 100 bytes adds 60; shrinking from 100 to 40 adds 0.
      sizes.usage_increase = *encrypted > old ? *encrypted - old : 0;
      entry.action = act::Update{doc->id};
    } else {
      // A new document brings its own allowance, which an updated one already carries.
      sizes.usage_increase = *encrypted + tree::kFileSizeAllowance;
      entry.action = act::Create{};
    }
    entry.kind = sizes;
    return entry;
  }

  // The child of `folder` named `name` byte for byte (case counts), read once per folder.
  Result<const File*> find_match(const std::optional<Uuid>& folder, const std::string& name) {
    // The returned pointer leads into children_cache_. It stays good for the planner's life, since
    // a map insertion moves no stored vector and the vectors are not changed afterwards.
    if (!folder) return nullptr;
    auto it = children_cache_.find(*folder);
    if (it == children_cache_.end()) {
      auto kids = service::get_children_in_tx(core_, *folder);
      if (!kids) return plan_pass(kids);
      it = children_cache_.emplace(*folder, std::move(*kids)).first;
    }
    for (const auto& f : it->second)
      if (f.name == name) return &f;
    return nullptr;
  }

  // The disk content equals the document's: same HMAC under its key, or empty content for a
  // document never written.
  Result<bool> unchanged(const Uuid& id, base::ByteView content) {
    std::optional<model::Hmac> recorded;
    model::AesKey key{};
    {
      // The transaction ends with this block. The HMAC and the key are copied out first, so
      // hashing a large file does not hold it open.
      auto tx = core::ro_transaction(core_);
      auto view = service::local_view(tx.db());
      const model::SignedMeta* meta = view.maybe_find(id);
      if (!meta) return fail(KsErrKind::FileNonexistent);
      recorded = model::meta_doc_hmac(tree::meta_of(*meta));
      auto keychain = core_.keychain;
      auto k = tree::decrypt_key(view, id, keychain);
      if (!k) return plan_pass(k);
      key = *k;
    }
    if (!recorded) return content.empty();
    return model::hmac_equal(model::document_hmac(key, content), *recorded);
  }

  // A folder to create or reuse has its entries planned next, in byte order of their names.
  void list_into(ImportEntry& entry, std::vector<PlanItem>& pending) {
    // Entries of a reused folder are matched against that folder's children; those of a new folder
    // get no match folder, so everything below it is new too.
    std::optional<Uuid> match_folder;
    if (const auto* u = std::get_if<act::Unchanged>(&entry.action))
      match_folder = u->id;
    else if (!std::holds_alternative<act::Create>(entry.action))
      return;
    auto names = list_folder_names(entry.disk_path);
    if (!names) {
      entry.action = act::Skip{SkipReason::Unreadable};
      return;
    }
    // Listing order is not defined, so it is sorted here. Names a, b, sub are pushed as sub, b, a
    // and come off the stack as a, b, sub.
    std::sort(names->begin(), names->end());
    for (auto it = names->rbegin(); it != names->rend(); ++it)
      pending.push_back(PlanItem{entry.disk_path / *it, match_folder, false});
  }

  const core::Ks& core_;
  ExistingPolicy existing_;
  bool measure_;
  // Fills the key parameter of encrypted_size_of, which ignores it, so its value has no effect on
  // the plan.
  model::AesKey size_key_;
  std::unordered_map<Uuid, std::vector<File>> children_cache_;
};

}  // namespace

bool is_hidden_entry(std::string_view name) {
  return !name.empty() && name.front() == '.';
}

Result<std::uint64_t> encrypted_size_of(const model::AesKey&, base::ByteView content) {
  // Encryption keeps the length: the stored value is the compressed content framed (an 8-byte
  // length) and sealed (a 16-byte tag). Only the compression has to run to know it; the key
  // plays no part in it.
  auto compressed = model::deflate_document(content);
  if (!compressed) return plan_pass(compressed);
  // With the 24 bytes named above, content that compresses to 30 bytes is stored as 54.
  return compressed->size() + model::kEncryptedValueOverhead;
}

namespace {

Result<ImportPlan> plan_in_span(const core::Ks& core, const std::vector<fs::path>& sources,
                                const Uuid& dest, ExistingPolicy existing, bool measure) {
  return service::in_service_span(
      kImportExportTarget, "plan_import",
      [&] {
        return std::vector<diag::Field>{service::name_field("sources", sources_text(sources)),
                                        diag::field("dest", dest),
                                        diag::field("existing", existing)};
      },
      [&]() -> Result<ImportPlan> {
        // Checked before any source is touched, so a bad destination fails the call even when
        // there are no sources.
        auto dest_file = service::get_file_by_id(core, dest);
        if (!dest_file) return plan_pass(dest_file);
        if (!model::is_folder(dest_file->file_type))
          return fail(KsErrKind::validation(ValidationFailure::non_folder_with_children(dest)));
        Planner planner(core, existing, measure);
        auto entries = planner.run(sources, dest);
        if (!entries) return plan_pass(entries);
        return ImportPlan{std::move(*entries), dest};
      });
}

}  // namespace

Result<ImportPlan> plan_import(const core::Ks& core, const std::vector<fs::path>& sources,
                               const Uuid& dest, ExistingPolicy existing) {
  return plan_in_span(core, sources, dest, existing, true);
}

Result<ImportPlan> detail::plan_import_unmeasured(const core::Ks& core,
                                                  const std::vector<fs::path>& sources,
                                                  const Uuid& dest, ExistingPolicy existing) {
  return plan_in_span(core, sources, dest, existing, false);
}

}  // namespace ks::transfer
