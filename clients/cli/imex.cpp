// `import` and `export`: files from the disk into the tree, and from the tree to the disk. Both
// change only local state; the next sync takes imported files to the server.
#include "cli/imex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <variant>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/utf8.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/output.h"
#include "cli/style.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/transfer/disk.h"

namespace kestrelle {

namespace fs = std::filesystem;
namespace transfer = ks::transfer;

CliError cli_error_from_errno(int err) {
  return cli_error(fmt::format("{} (os error {})", std::strerror(err), err));
}

CliError cli_error_from_io(const std::error_code& ec) {
  // In both of these categories the value is an errno number, so the message gets the "(os error
  // N)" form. Numbers of other categories mean something else, so just their message is shown.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return cli_error_from_errno(ec.value());
  return cli_error(ec.message());
}

std::string shown_on_stdout(std::string_view text) {
  if (::isatty(STDOUT_FILENO) == 1) return terminal_safe(text);
  return base::utf8_lossy(text);
}

// Keeps the running position between calls. The total has to be known before the first item starts
// for "(1/3)" to be right, and whatever is neither a total nor a start prints "done.".
void ImportPrinter::operator()(const transfer::ImportProgress& p) {
  namespace prog = transfer::import_progress;
  if (const auto* t = std::get_if<prog::Total>(&p)) {
    total = t->count;
  } else if (const auto* s = std::get_if<prog::Started>(&p)) {
    // Counted before printing, so the first item shows as 1.
    ++count;
    print_stdout(fmt::format("({}/{}) importing: {}... ", count, total, shown_on_stdout(s->path)));
  } else {
    print_stdout("done.\n");
  }
}

void print_export_progress(const transfer::ExportFileInfo& info) {
  print_stdout(base::debug_string(info) + "\n");
}

bool dest_is_directory(const fs::path& dest) {
  struct stat st {};
  if (::stat(dest.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  const std::string& text = dest.native();
  // The text test lets "out/" count as a directory before it exists; `cmd_export` then has it
  // created. An empty path or one that is not UTF-8 does not pass this test and counts only if
  // `stat` finds a directory.
  return base::is_utf8(text) && !text.empty() && (text.back() == '/' || text.back() == '\\');
}

namespace {

// Goes to standard error, apart from the progress lines on standard output. The path is defused
// whether or not standard error is a terminal.
void print_skipped_link(const transfer::SkippedLink& s) {
  print_stderr(fmt::format("skipped link '{}': it leads back to a file this export already met\n",
                           terminal_safe(s.kestrelle_path)));
}

const transfer::ExportCallbacks& export_printers() {
  static const transfer::ExportCallbacks callbacks{print_export_progress, print_skipped_link};
  return callbacks;
}

// A directory to export into: created with its parents when it cannot be looked at.
CommandResult prepare_export_directory(const fs::path& dest) {
  struct stat st {};
  // A failure of any kind leads to the attempt to create the directory, so if the path cannot be
  // reached, the error reported is the one from creating it.
  if (::stat(dest.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(dest, ec);
    if (ec) return std::unexpected(cli_error_from_io(ec));
    return {};
  }
  if (S_ISREG(st.st_mode))
    return fail(
        "destination exists as a file; use a directory as dest, or export a single document to "
        "that file path");
  return {};
}

// Writes one document to exactly the path `dest`. Missing parent folders are made first, then an
// existing destination is refused unless `force` is set, and the document is read before anything
// is written at the path.
CommandResult export_document_to_file(const ks::core::Ks& core, const base::Uuid& id,
                                      const fs::path& dest, bool force) {
  const fs::path parent = dest.parent_path();
  struct stat st {};
  // A bare name such as "a.md" has an empty parent: nothing needs creating, and the folder opened
  // below is ".".
  if (!parent.empty() && ::stat(parent.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return std::unexpected(cli_error_from_io(ec));
  }
  const std::string shown = base::utf8_lossy(dest.native());
  // This early test spares reading the document when the answer is already known. It cannot settle
  // the matter, as a file may still appear before the write; that case comes back as EEXIST below.
  if (::stat(dest.c_str(), &st) == 0 && !force)
    return fail(fmt::format("destination '{}' already exists (pass --force to overwrite)", shown));
  auto content = ks::service::read_document(core, id, true);
  if (!content) return std::unexpected(cli_error_from_ks_err(content.error()));
  // Not through a symbolic link at the path (it may point anywhere, or nowhere yet), and not into
  // a FIFO, socket or device. Written whole under a temporary name and then moved into place, so
  // an export cut short leaves no partial file under the name; without --force a file made at
  // the path meanwhile is not replaced.
  const int dir_fd = ::open(parent.empty() ? "." : parent.c_str(),
                            O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return std::unexpected(cli_error_from_errno(errno));
  const ks::transfer::DirFd folder(dir_fd);
  auto written = ks::transfer::write_file_into_place(folder.get(), dest.filename().native(),
                                                      *content, force);
  // The error is an errno number. The ones that tell what stands at the destination get a message
  // of their own, the rest the system's text.
  if (!written) {
    const int err = written.error();
    if (err == ELOOP)
      return fail(fmt::format(
          "destination '{}' is a symbolic link; export to the file it points to instead", shown));
    if (err == EINVAL || err == EISDIR)
      return fail(fmt::format("destination '{}' is not a regular file", shown));
    if (err == EEXIST)
      return fail(fmt::format("destination '{}' already exists (pass --force to overwrite)", shown));
    return std::unexpected(cli_error_from_errno(err));
  }
  print_stdout(fmt::format("wrote {}\n", shown));
  return {};
}

}  // namespace

// The account and the destination folder are checked before the disk is read, so a wrong `dest`
// ends the command with nothing imported.
CommandResult cmd_import(Runtime& rt, const Path& disk_path, const std::string& dest) {
  auto core = open_cli_core(rt);
  if (!core) return std::unexpected(core.error());
  if (auto gate = require_account_and_root(*core); !gate) return gate;
  auto folder = resolve_target(*core, dest);
  if (!folder) return std::unexpected(folder.error());
  ImportPrinter printer;
  // The lambda refers to the one `printer`, so its count and total carry over from one progress
  // call to the next.
  auto done = transfer::import_files(*core, {disk_path}, folder->id,
                                     [&](const transfer::ImportProgress& p) { printer(p); },
                                     transfer::ExistingPolicy::Update);
  if (!done) return std::unexpected(cli_error_from_ks_err(done.error()));
  return {};
}

// Chooses between two ways out. A document with a `dest` that is not a directory is written to
// that very path: "out.md" becomes the file. Everything else goes into `dest` as a directory,
// either the item itself or, with `contents`, its children one by one.
CommandResult cmd_export(Runtime& rt, const std::string& target, const Path& dest, bool force,
                         bool contents) {
  auto core = open_cli_core(rt);
  if (!core) return std::unexpected(core.error());
  if (auto gate = require_account_and_root(*core); !gate) return gate;
  auto file = resolve_target(*core, target);
  if (!file) return std::unexpected(file.error());
  // Printed after the target is resolved, so a wrong target gives an error without this line
  // before it.
  print_stdout(fmt::format("exporting '{}'...\n", shown_on_stdout(file->name)));

  const bool document = ks::model::is_document(file->file_type);
  if (document && !dest_is_directory(dest))
    return export_document_to_file(*core, file->id, dest, force);

  if (auto ready = prepare_export_directory(dest); !ready) return ready;
  if (!contents) {
    auto done = transfer::export_file(*core, file->id, dest, force, export_printers());
    if (!done) return std::unexpected(cli_error_from_ks_err(done.error()));
    return {};
  }
  if (!ks::model::is_folder(file->file_type))
    return fail("--contents only applies when exporting a folder");
  // The folder itself is not exported here, so its children land directly in `dest`.
  auto children = ks::service::get_children(*core, file->id);
  if (!children) return std::unexpected(cli_error_from_ks_err(children.error()));
  if (children->empty()) {
    print_stdout("folder is empty, nothing to export\n");
    return {};
  }
  // The first failure ends the loop; children exported before it stay on the disk.
  for (const auto& child : *children) {
    auto done = transfer::export_file(*core, child.id, dest, force, export_printers());
    if (!done) return std::unexpected(cli_error_from_ks_err(done.error()));
  }
  return {};
}

}  // namespace kestrelle
