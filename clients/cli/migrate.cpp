// `migrate-from bear`: the notes of a Bear Markdown export (with its "export attachments"
// option) into the tree. Each note goes into the folder its longest hashtag names, created when
// missing (the root for a note without tags), with its images folder beside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/utf8.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/hashtags.h"
#include "cli/imex.h"
#include "cli/output.h"
#include "cli/style.h"
#include "ks/service/paths.h"

namespace kestrelle {

namespace fs = std::filesystem;
namespace transfer = ks::transfer;

namespace {

constexpr std::string_view kNoteSuffix = ".md";

// Why a note was not read: the errno of the open or the read, or that the entry is not a
// regular file.
struct NoteUnread {
  bool not_regular = false;
  int err = 0;
};

// The whole note, read as the import reads files: never through a symbolic link, and only from a
// regular file (a FIFO, socket or device named like a note could block the read or never end).
std::expected<std::string, NoteUnread> read_note_bytes(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP || errno == ENXIO) return std::unexpected(NoteUnread{true, 0});
    return std::unexpected(NoteUnread{false, errno});
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int err = errno;
    ::close(fd);
    if (!S_ISREG(st.st_mode)) return std::unexpected(NoteUnread{true, 0});
    return std::unexpected(NoteUnread{false, err});
  }
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(NoteUnread{false, err});
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// The folder of the tree a note goes to: found, or created with the folders on the way.
std::expected<ks::tree::File, CliError> destination_folder(const ks::core::Ks& core,
                                                           const std::string& path) {
  auto found = ks::service::get_by_path(core, path);
  if (found) return std::move(*found);
  auto made = ks::service::ensure_at_path(core, path + "/");
  if (!made) return std::unexpected(cli_error_from_ks_err(made.error()));
  return std::move(*made);
}

// The entries of the export folder, in the order the system lists them.
class ExportListing {
 public:
  explicit ExportListing(DIR* dir) : dir_(dir) {}
  ~ExportListing() { ::closedir(dir_); }
  ExportListing(const ExportListing&) = delete;
  ExportListing& operator=(const ExportListing&) = delete;

  // The next name; none at the end; the errno of a failed read.
  std::expected<std::optional<std::string>, int> next() {
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(dir_);
      if (e == nullptr) {
        if (errno != 0) return std::unexpected(errno);
        return std::optional<std::string>();
      }
      std::string_view n = e->d_name;
      if (n != "." && n != "..") return std::optional<std::string>(n);
    }
  }

 private:
  DIR* dir_;
};

// A note the migration passed over, or brought in only in part, and why.
struct NoteProblem {
  std::string name;
  std::string reason;
};

struct NoteRun {
  const ks::core::Ks& core;
  ColorChoice colors;
  std::shared_ptr<std::atomic<std::uint64_t>> notes = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::vector<NoteProblem> problems;

  std::string paint(std::string_view text, Style style) const {
    return styled(shown_on_stdout(text), style, colors);
  }

  // Counts the markdown files made, by the name they had on disk: a note whose name was taken
  // already in its folder is made under another ("note.md-1"), and is imported all the same.
  transfer::ImportObserver counter() const {
    auto n = notes;
    auto markdown = std::make_shared<bool>(false);  // the entry last started
    return [n, markdown](const transfer::ImportProgress& p) {
      if (const auto* started = std::get_if<transfer::import_progress::Started>(&p))
        *markdown = std::string_view(started->path).ends_with(kNoteSuffix);
      else if (std::holds_alternative<transfer::import_progress::Finished>(p) && *markdown)
        ++*n;
    };
  }

  // One note's trouble ends that note, never the migration: it is said now and listed again at
  // the end.
  void problem(const std::string& name, std::string reason) {
    print_stdout(fmt::format("Skipping {}: {}\n", paint(name, Style::kWarning),
                             shown_on_stdout(reason)));
    print_stdout("\n");
    problems.push_back(NoteProblem{name, std::move(reason)});
  }

  void note(const fs::path& folder, const std::string& name) {
    const fs::path entry = folder / name;
    // Not through a link: what a link names is no entry of the export.
    struct stat st {};
    if (::lstat(entry.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    if (!base::is_utf8(name)) {
      print_stdout(fmt::format("Skipping {}, its name is not valid UTF-8\n",
                               paint(name, Style::kWarning)));
      print_stdout("\n");
      return;
    }
    if (!std::string_view(name).ends_with(kNoteSuffix)) {
      print_stdout(
          fmt::format("Skipping {}, not a markdown file\n", paint(name, Style::kWarning)));
      print_stdout("\n");
      return;
    }
    print_stdout(fmt::format("Importing {}\n", paint(name, Style::kPath)));
    auto bytes = read_note_bytes(entry);
    if (!bytes) {
      if (bytes.error().not_regular)
        problem(name, "not a regular file");
      else
        problem(name, "it couldn't be read: " + cli_error_from_errno(bytes.error().err).msg);
      return;
    }
    const std::string text = base::utf8_lossy(*bytes);
    if (text.find("\xEF\xBF\xBD") != std::string::npos)
      print_stdout(fmt::format("{} contained invalid characters that were replaced\n",
                               paint(name, Style::kWarning)));
    const auto tags = extract_hashtags(text);
    const std::string destination = destination_of_tags(tags);
    print_stdout(fmt::format("Destination {}, candidates: {}\n", paint(destination, Style::kPath),
                             shown_on_stdout(base::debug_string(tags))));

    auto dest = destination_folder(core, destination);
    if (!dest) {
      problem(name, dest.error().msg);
      return;
    }
    if (auto done = transfer::import_files(core, {entry}, dest->id, counter()); !done) {
      problem(name, cli_error_from_ks_err(done.error()).msg);
      return;
    }

    // The images sit beside the note under its name without ".md". For ".md", "..md" and
    // "...md" that would be the export folder itself or the folder above it.
    const std::string images_name = name.substr(0, name.size() - kNoteSuffix.size());
    const fs::path images = folder / images_name;
    if (images_name.empty() || images_name == "." || images_name == "..") {
      print_stdout(fmt::format("Images of {} not looked for: {} is not a folder of its own\n",
                               paint(name, Style::kWarning), shown_on_stdout(images.native())));
    } else if (::lstat(images.c_str(), &st) != 0) {
      print_stdout("No images found\n");
    } else {
      print_stdout(fmt::format("Images from: {}\n", paint(images.native(), Style::kPath)));
      // The import takes every image it can; the ones it could not are this note's trouble.
      if (auto done = transfer::import_files(core, {images}, dest->id, counter()); !done) {
        const std::string why = cli_error_from_ks_err(done.error()).msg;
        print_stdout(fmt::format("Not every image of {} was imported: {}\n",
                                 paint(name, Style::kWarning), shown_on_stdout(why)));
        problems.push_back(NoteProblem{name, "imported without every image: " + why});
      }
    }
    print_stdout("\n");
  }
};

}  // namespace

CommandResult cmd_migrate_bear(Runtime& rt, const Path& disk_path) {
  auto core = open_cli_core(rt);
  if (!core) return std::unexpected(core.error());
  if (auto gate = require_account_and_root(*core); !gate) return gate;
  DIR* dir = ::opendir(disk_path.c_str());
  if (dir == nullptr) return std::unexpected(cli_error_from_errno(errno));
  ExportListing listing(dir);
  NoteRun run{*core, stdout_color_choice()};
  for (;;) {
    auto name = listing.next();
    if (!name) return std::unexpected(cli_error_from_errno(name.error()));
    if (!*name) break;
    run.note(disk_path, **name);
  }
  print_stdout(fmt::format("{} notes imported\n",
                           styled(std::to_string(run.notes->load()), Style::kCount, run.colors)));
  if (run.problems.empty()) return {};
  print_stdout(fmt::format("{} notes skipped or not fully imported:\n", run.problems.size()));
  for (const auto& p : run.problems)
    print_stdout(fmt::format("  {}: {}\n", run.paint(p.name, Style::kWarning),
                             shown_on_stdout(p.reason)));
  return fail(fmt::format("the migration is not complete: {} notes skipped or not fully imported",
                          run.problems.size()));
}

}  // namespace kestrelle
