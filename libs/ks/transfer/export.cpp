#include "ks/transfer/export.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <semaphore>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ks/core/ks.h"
#include "ks/runtime/parallel_map.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/files_frame.h"
#include "ks/service/paths.h"
#include "ks/transfer/disk.h"
#include "ks/transfer/import_plan.h"

namespace ks::transfer {

namespace fs = std::filesystem;
using base::Uuid;

namespace {

template <class T>
std::unexpected<KsErr> export_pass(Result<T>& r) {
  return std::unexpected(std::move(r.error()));
}

// Every export of the process shares these: at most this many documents are read and written,
// and so held in memory, at once.
std::counting_semaphore<kExportPermits>& export_permits() {
  static std::counting_semaphore<kExportPermits> permits(kExportPermits);
  return permits;
}

struct ExportPermit {
  ExportPermit() { export_permits().acquire(); }
  ~ExportPermit() { export_permits().release(); }
  ExportPermit(const ExportPermit&) = delete;
  ExportPermit& operator=(const ExportPermit&) = delete;
};

// One item still to visit: the file, the directory it goes into, whether it is reported, and the
// tree path of the folder the walk came through ("/" for the item the export was called with).
struct ExportItem {
  Uuid id;
  fs::path dest;
  bool report = true;
  std::string walked_parent = "/";
};

// A document whose file is written once the walk is done.
struct DocumentJob {
  Uuid id;
  fs::path path;
};

class ExportWalk {
 public:
  ExportWalk(const core::Ks& core, bool edit, const ExportCallbacks& callbacks)
      : core_(core), edit_(edit), callbacks_(callbacks) {}

  Result<void> run(const Uuid& id, const fs::path& dest) {
    pending_.push_back(ExportItem{id, dest, static_cast<bool>(callbacks_.progress)});
    while (!pending_.empty()) {
      ExportItem item = std::move(pending_.back());
      pending_.pop_back();
      if (auto r = visit(item); !r) note_failure(std::move(r.error()));
    }
    write_documents();
    if (first_failure_) return std::unexpected(std::move(*first_failure_));
    return {};
  }

 private:
  void note_failure(KsErr err) {
    std::lock_guard lock(failure_mu_);
    if (!first_failure_) first_failure_ = std::move(err);
  }

  Result<void> visit(const ExportItem& item) {
    auto file = service::get_file_by_id(core_, item.id);
    if (!file) return export_pass(file);
    const bool folder = model::is_folder(file->file_type);
    const auto* link = model::as_link(file->file_type);
    const std::string walked = item.walked_parent + file->name + (folder ? "/" : "");
    // A folder or link met again (through a link, or a parent chain that loops) would export
    // its subtree once more, or for ever.
    if ((folder || link) && !seen_.insert(item.id).second) {
      report_skipped(item, walked);
      return {};
    }
    if (!is_plain_component(file->name)) return fail(KsErrKind::DiskPathInvalid);
    std::string shown = walked;
    if (item.report) {
      auto path = tree_path(file->id, walked);
      if (!path) return export_pass(path);
      shown = std::move(*path);
      callbacks_.progress(ExportFileInfo{item.dest, shown});
    }
    const fs::path own = item.dest / file->name;
    if (link) {
      pending_.push_back(ExportItem{link->target, item.dest, item.report, item.walked_parent});
      return {};
    }
    if (folder) {
      if (auto made = create_one_folder(own); !made) return made;
      auto kids = service::get_children_in_tx(core_, file->id);
      if (!kids) return export_pass(kids);
      for (auto it = kids->rbegin(); it != kids->rend(); ++it)
        pending_.push_back(ExportItem{it->id, own, item.report, shown});
      return {};
    }
    documents_.push_back(DocumentJob{file->id, own});
    // An attachments folder that lives elsewhere in the tree goes beside its document; one in
    // the same folder is exported as that folder's child.
    auto attachments = service::get_attachments_folder(core_, file->id);
    if (!attachments) return export_pass(attachments);
    if (*attachments && (*attachments)->parent != file->parent)
      pending_.push_back(ExportItem{(*attachments)->id, item.dest, false, item.walked_parent});
    return {};
  }

  // The item's path in the tree. A file whose chain of parents loops through links has none;
  // the way the export came stands in for it then.
  Result<std::string> tree_path(const Uuid& id, const std::string& walked) {
    auto path = service::get_path_by_id(core_, id);
    if (!path && path.error().kind() == KsErrKind::FileParentNonexistent) return walked;
    return path;
  }

  void report_skipped(const ExportItem& item, const std::string& walked) {
    KS_LOG(diag::Level::Warn, kImportExportTarget, "export met a folder again, skipped",
           diag::field("id", item.id));
    if (callbacks_.skipped_link) callbacks_.skipped_link(SkippedLink{item.id, walked, item.dest});
  }

  void write_documents() {
    runtime::parallel_map(documents_, kExportPermits, [&](const DocumentJob& job) {
      ExportPermit permit;
      auto content = service::read_document(core_, job.id, true);
      if (!content) {
        note_failure(std::move(content.error()));
        return false;
      }
      if (auto w = write_new_file(job.path, *content, edit_); !w) {
        note_failure(std::move(w.error()));
        return false;
      }
      return true;
    });
  }

  const core::Ks& core_;
  bool edit_;
  const ExportCallbacks& callbacks_;
  std::vector<ExportItem> pending_;
  std::unordered_set<Uuid> seen_;
  std::vector<DocumentJob> documents_;
  std::mutex failure_mu_;
  std::optional<KsErr> first_failure_;
};

}  // namespace

bool ExportFileInfo::debug_fmt(base::Formatter& f) const {
  return f.debug_struct("ExportFileInfo")
      .field("disk_path", display_path(disk_path))
      .field("kestrelle_path", kestrelle_path)
      .finish();
}

bool is_plain_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

Result<void> export_file(const core::Ks& core, const Uuid& id, fs::path dest, bool edit,
                         const ExportCallbacks& callbacks) {
  return service::in_service_span(
      kImportExportTarget, "export_file",
      [&] {
        return std::vector<diag::Field>{diag::field("id", id),
                                        service::name_field("dest", display_path(dest)),
                                        diag::field("edit", edit)};
      },
      [&]() -> Result<void> {
        struct stat st {};
        if (::stat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode))
          return fail(KsErrKind::DiskPathInvalid);
        ExportWalk walk(core, edit, callbacks);
        return walk.run(id, dest);
      });
}

}  // namespace ks::transfer
