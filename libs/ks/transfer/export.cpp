#include "ks/transfer/export.h"

#include <sys/stat.h>

#include <mutex>
#include <optional>
#include <semaphore>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ks/core/ks.h"
#include "ks/core/transactions.h"
#include "ks/runtime/parallel_map.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/files_frame.h"
#include "ks/service/paths.h"
#include "ks/transfer/disk.h"
#include "ks/transfer/import_plan.h"
#include "ks/tree/tree_access.h"
#include "ks/tree/tree_files.h"
#include "ks/tree/tree_shape.h"

namespace ks::transfer {

namespace fs = std::filesystem;
using base::Uuid;
using tree::File;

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

// One item still to visit: the file, the directory it goes into (an index into the walk's
// directories), whether it is reported, and the tree path of the folder the walk came through
// ("/" for the item the export was called with).
struct ExportItem {
  Uuid id;
  std::size_t dir = 0;
  bool report = true;
  std::string walked_parent = "/";
};

// What the export does, in walking order, once the tree has been read.
struct ExportOp {
  enum class Kind : std::uint8_t { Report, Folder, Document, Skipped };
  Kind kind = Kind::Report;
  std::size_t dir = 0;       // the directory the op works in
  std::size_t made_dir = 0;  // Folder: the directory it makes
  Uuid id;
  std::string name;
  std::string kestrelle_path;
};

// The directories of one export: `dest` first, then one per folder, each opened from its
// parent's descriptor when it is made, and closed once no later op works in it.
struct ExportDir {
  fs::path shown;  // for the reports only; nothing is opened by this path
  std::size_t parent = 0;
  std::optional<DirFd> fd;
  bool failed = false;
  std::size_t last_use = 0;
};

struct DocumentJob {
  Uuid id;
  std::size_t dir = 0;
  std::string name;
};

// At most this many documents wait between being reported and being written, so that the
// directories they go into can be closed soon after.
constexpr std::size_t kDocumentsPerRound = 64;

class ExportWalk {
 public:
  ExportWalk(const core::Ks& core, bool edit, const ExportCallbacks& callbacks)
      : core_(core), edit_(edit), callbacks_(callbacks) {}

  Result<void> run(const Uuid& id, const fs::path& dest) {
    dirs_.push_back(ExportDir{dest, 0, std::nullopt, false, 0});
    // The tree is read in one transaction and one view, so each index over it (links,
    // attachments folders, folder paths) is built once for the whole export. Documents are read
    // and everything is written after it is released: a read of a document takes a transaction
    // of its own.
    {
      auto tx = core::ro_transaction(core_);
      auto view = service::local_view(tx.db());
      auto keychain = core_.keychain;
      const auto& usernames = tx->table<core::kUsernames>();
      pending_.push_back(ExportItem{id, 0, static_cast<bool>(callbacks_.progress)});
      while (!pending_.empty()) {
        ExportItem item = std::move(pending_.back());
        pending_.pop_back();
        if (auto r = visit(view, keychain, usernames, item); !r) note_failure(std::move(r.error()));
      }
    }
    perform();
    if (first_failure_) return std::unexpected(std::move(*first_failure_));
    return {};
  }

 private:
  void note_failure(KsErr err) {
    std::lock_guard lock(failure_mu_);
    if (!first_failure_) first_failure_ = std::move(err);
  }

  void add_op(ExportOp op) {
    dirs_[op.dir].last_use = ops_.size();
    ops_.push_back(std::move(op));
  }

  // As get_file_by_id gives it: live, and reachable with a grant of the account.
  template <class View, class K, class U>
  Result<File> live_file(View& view, K& keychain, const U& usernames, const Uuid& id) {
    auto deleted = tree::is_deleted(view, id);
    if (!deleted) return export_pass(deleted);
    if (*deleted) return fail(KsErrKind::FileNonexistent);
    auto pk = keychain.cached_public_key();
    if (!pk) return export_pass(pk);
    auto mode = tree::find_owned(view, *pk, id);
    if (!mode) return export_pass(mode);
    if (!*mode) return fail(KsErrKind::FileNonexistent);
    return tree::to_file(view, keychain, id, usernames);
  }

  template <class View, class K, class U>
  Result<void> visit(View& view, K& keychain, const U& usernames, const ExportItem& item) {
    auto file = live_file(view, keychain, usernames, item.id);
    if (!file) return export_pass(file);
    const bool folder = model::is_folder(file->file_type);
    const auto* link = model::as_link(file->file_type);
    const std::string walked = item.walked_parent + file->name + (folder ? "/" : "");
    // A folder or link met again (through a link, or a parent chain that loops) would export
    // its subtree once more, or for ever.
    if ((folder || link) && !seen_.insert(item.id).second) {
      add_op(ExportOp{ExportOp::Kind::Skipped, item.dir, 0, item.id, {}, walked});
      return {};
    }
    if (!is_plain_component(file->name)) return fail(KsErrKind::DiskPathInvalid);
    std::string shown = walked;
    if (item.report) {
      auto path = tree::path_of(view, file->id, keychain);
      // A file whose chain of parents loops through links has no path; the way the export came
      // stands in for it then.
      if (path)
        shown = std::move(*path);
      else if (path.error().kind() != KsErrKind::FileParentNonexistent)
        return export_pass(path);
      add_op(ExportOp{ExportOp::Kind::Report, item.dir, 0, file->id, {}, shown});
    }
    if (link) {
      pending_.push_back(ExportItem{link->target, item.dir, item.report, item.walked_parent});
      return {};
    }
    if (folder) {
      const std::size_t made = dirs_.size();
      dirs_.push_back(ExportDir{dirs_[item.dir].shown / file->name, item.dir, std::nullopt, false,
                                ops_.size()});
      add_op(ExportOp{ExportOp::Kind::Folder, item.dir, made, file->id, file->name, {}});
      auto kids = tree::visible_children(view, file->id);
      if (!kids) return export_pass(kids);
      std::vector<Uuid> live;
      for (const auto& k : *kids) {
        auto deleted = tree::is_deleted(view, k);
        if (!deleted) return export_pass(deleted);
        if (!*deleted) live.push_back(k);
      }
      for (auto it = live.rbegin(); it != live.rend(); ++it)
        pending_.push_back(ExportItem{*it, made, item.report, shown});
      return {};
    }
    add_op(ExportOp{ExportOp::Kind::Document, item.dir, 0, file->id, file->name, {}});
    // An attachments folder that lives elsewhere in the tree goes beside its document; one in
    // the same folder is exported as that folder's child.
    auto attachments = tree::find_attachments_folder(view, file->id);
    if (!attachments) return export_pass(attachments);
    if (*attachments) {
      auto att = tree::to_file(view, keychain, **attachments, usernames);
      if (!att) return export_pass(att);
      if (att->parent != file->parent)
        pending_.push_back(ExportItem{att->id, item.dir, false, item.walked_parent});
    }
    return {};
  }

  // The directory an op works in, opened when first needed (the destination) or made by its
  // folder's op; none when that failed, and the failure is already noted.
  ExportDir* ready_dir(std::size_t index) {
    ExportDir& d = dirs_[index];
    if (d.failed) return nullptr;
    if (!d.fd && index == 0) {
      auto fd = open_directory(d.shown);
      if (!fd) {
        d.failed = true;
        note_failure(std::move(fd.error()));
        return nullptr;
      }
      d.fd = std::move(*fd);
    }
    return d.fd ? &d : nullptr;
  }

  void perform() {
    for (std::size_t i = 0; i < ops_.size(); ++i) {
      const ExportOp& op = ops_[i];
      ExportDir* dir = ready_dir(op.dir);
      if (dir == nullptr) {
        // What lies below a directory that could not be made is not written either.
        if (op.kind == ExportOp::Kind::Folder) dirs_[op.made_dir].failed = true;
      } else {
        switch (op.kind) {
          case ExportOp::Kind::Report:
            callbacks_.progress(ExportFileInfo{dir->shown, op.kestrelle_path});
            break;
          case ExportOp::Kind::Skipped:
            report_skipped(op, dir->shown);
            break;
          case ExportOp::Kind::Folder: {
            auto made = make_or_open_directory_at(*dir->fd, op.name);
            if (!made) {
              dirs_[op.made_dir].failed = true;
              note_failure(std::move(made.error()));
            } else {
              dirs_[op.made_dir].fd = std::move(*made);
            }
            break;
          }
          case ExportOp::Kind::Document:
            documents_.push_back(DocumentJob{op.id, op.dir, op.name});
            if (documents_.size() >= kDocumentsPerRound) write_documents();
            break;
        }
      }
      if (dirs_[op.dir].last_use == i) done_dirs_.push_back(op.dir);
      if (op.kind == ExportOp::Kind::Folder && dirs_[op.made_dir].last_use == i)
        done_dirs_.push_back(op.made_dir);
    }
    write_documents();
  }

  void report_skipped(const ExportOp& op, const fs::path& shown_dir) {
    KS_LOG(diag::Level::Warn, kImportExportTarget, "export met a folder again, skipped",
           diag::field("id", op.id));
    if (callbacks_.skipped_link)
      callbacks_.skipped_link(SkippedLink{op.id, op.kestrelle_path, shown_dir});
  }

  void write_documents() {
    runtime::parallel_map(documents_, kExportPermits, [&](const DocumentJob& job) {
      ExportPermit permit;
      auto content = service::read_document(core_, job.id, true);
      if (!content) {
        note_failure(std::move(content.error()));
        return false;
      }
      if (auto w = write_file_at(*dirs_[job.dir].fd, job.name, *content, edit_); !w) {
        note_failure(std::move(w.error()));
        return false;
      }
      return true;
    });
    documents_.clear();
    // Directories that no later op works in are closed only now: the documents just written
    // went into some of them.
    for (std::size_t d : done_dirs_) dirs_[d].fd.reset();
    done_dirs_.clear();
  }

  const core::Ks& core_;
  bool edit_;
  const ExportCallbacks& callbacks_;
  std::vector<ExportItem> pending_;
  std::unordered_set<Uuid> seen_;
  std::vector<ExportOp> ops_;
  std::vector<ExportDir> dirs_;
  std::vector<std::size_t> done_dirs_;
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
