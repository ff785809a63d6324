// `edit`: a document in an external editor. The document is decrypted into a file of its own in
// a fresh folder that only this user can enter; each time the editor saves the file it is stored
// back into the document (merged with what changed there meanwhile), and once more when the
// editor exits successfully. The folder and the file go at the end, unless the file holds a
// save that could not be stored: then it stays and the command names it.
#include "cli/edit.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <variant>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/utf8.h"
#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/merging_write.h"
#include "cli/output.h"
#include "ks/service/document_bodies.h"
#include "ks/service/documents.h"
#include "os/child_process.h"
#include "os/io_error.h"
#include "os/save_watch.h"

namespace kestrelle {

namespace fs = std::filesystem;

std::string edit_file_name(std::string_view document_name) {
  constexpr std::size_t kNameMax = 255;  // bytes of one file name
  constexpr std::size_t kLongestKeptExtension = 32;
  std::string out;
  out.reserve(document_name.size());
  for (char c : document_name) out += (c == '/' || c == '\0') ? '_' : c;
  if (out.empty()) return "untitled";
  if (out == "." || out == "..") return std::string(out.size(), '_');
  if (out.size() <= kNameMax) return out;
  std::string extension;
  if (auto dot = out.rfind('.');
      dot != std::string::npos && dot > 0 && out.size() - dot <= kLongestKeptExtension)
    extension = out.substr(dot);
  std::size_t keep = kNameMax - extension.size();
  // Never cut a character in two: step back to the start of the one the cut falls in.
  while (keep > 0 && (static_cast<unsigned char>(out[keep]) & 0xC0) == 0x80) --keep;
  return out.substr(0, keep) + extension;
}

std::string editor_shell_command(const Editor& editor) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, editor::Vim>) return "vim";
        if constexpr (std::is_same_v<E, editor::Nvim>) return "nvim";
        if constexpr (std::is_same_v<E, editor::Emacs>) return "emacs";
        if constexpr (std::is_same_v<E, editor::Helix>) return "hx";
        if constexpr (std::is_same_v<E, editor::Nano>) return "nano";
        if constexpr (std::is_same_v<E, editor::Sublime>) return "subl --wait";
        if constexpr (std::is_same_v<E, editor::Code>) return "code --wait";
        if constexpr (std::is_same_v<E, editor::Custom>) return e.command;
      },
      editor);
}

namespace {

// What the saves of one run share: the bytes last stored into the document (at first, the
// document as read). Held for the whole of a save, so saves run one after another and each
// merges against the one before.
struct EditBase {
  std::mutex mutex;
  base::Bytes stored;
};

// The run's folder and file. Both are removed when the run ends, unless `keep` is set (the file
// holds what could not be stored); remove() does it early and reports a failure.
struct EditScratch {
  fs::path dir;
  fs::path file;
  bool keep = false;
  bool removed = false;

  CommandResult remove() {
    removed = true;
    std::error_code ec;
    fs::remove_all(dir, ec);  // with what the editor left beside the file (backups, swap files)
    if (ec) return fail(os::IoError::from_error_code(ec).message);
    return {};
  }
  ~EditScratch() {
    if (!keep && !removed && !dir.empty()) (void)remove();
  }
};

std::string edit_io_text(const os::IoError& e) {
  return base::debug_pretty(e);
}

CliError couldnt_open_temp(const os::IoError& e) {
  return cli_error("couldn't open temporary file for writing: " + edit_io_text(e));
}

// A new folder, named by a random UUID, in the system's folder for temporary files; only its
// owner may enter it.
std::expected<fs::path, CliError> make_temp_folder() {
  std::error_code ec;
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) return std::unexpected(couldnt_open_temp(os::IoError::from_error_code(ec)));
  fs::path dir = tmp / base::Uuid::new_v4().to_string();
  if (::mkdir(dir.c_str(), 0700) != 0)
    return std::unexpected(couldnt_open_temp(os::IoError::last_os_error()));
  return dir;
}

std::expected<std::string, os::IoError> read_edit_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os::IoError::last_os_error());
  std::string text;
  char buf[64 * 1024];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      os::IoError e = os::IoError::last_os_error();
      ::close(fd);
      return std::unexpected(std::move(e));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

// One store of the file into the document.
CommandResult save_temp_file(const ks::core::Ks& core, const fs::path& path, EditBase& edit_base,
                             const base::Uuid& id) {
  auto text = read_edit_file(path);
  if (text && !base::is_utf8(*text))
    text = std::unexpected(
        os::IoError::custom(os::IoErrorKind::InvalidData, "stream did not contain valid UTF-8"));
  if (!text) {
    return fail(fmt::format("could not read from temporary file, not deleting {}, err: {}",
                            path.string(), edit_io_text(text.error())));
  }
  std::lock_guard lock(edit_base.mutex);
  auto written = write_with_base(core, id, edit_base.stored, base::as_bytes(*text));
  if (!written) return std::unexpected(std::move(written.error()));
  edit_base.stored.assign(text->begin(), text->end());
  return {};
}

// True when the file holds exactly what was last stored, so removing it loses nothing.
bool edit_file_is_stored(const fs::path& path, EditBase& edit_base) {
  auto text = read_edit_file(path);
  std::lock_guard lock(edit_base.mutex);
  return text && base::as_text(edit_base.stored) == *text;
}

std::unique_ptr<os::SaveWatch> watch_temp_file(const ks::core::Ks& core, const base::Uuid& id,
                                               const fs::path& path,
                                               std::shared_ptr<EditBase> edit_base) {
  auto watch = os::SaveWatch::create(
      [core, id, path, edit_base] {
        if (auto saved = save_temp_file(core, path, *edit_base, id); !saved)
          print_stderr("autosave failed: " + base::debug_string(saved.error()) + "\n");
      },
      [](const os::IoError& e) { print_stderr("file watcher failed: " + edit_io_text(e) + "\n"); });
  if (!watch) {
    print_stdout("file watcher failed to initialize: " + edit_io_text(watch.error()) + "\n");
    return nullptr;
  }
  if (auto watching = (*watch)->watch(path); !watching)
    print_stdout("file watcher failed to watch: " + edit_io_text(watching.error()) + "\n");
  return std::move(*watch);
}

// While a program that shares our terminal runs, Ctrl-C and Ctrl-\ are its own: they must not
// end this process and leave the editor writing to a file nobody stores any more. SIGCHLD goes
// back to its default meanwhile: inherited as ignored, it would have the kernel reap the editor
// and leave no exit status to tell success from failure.
struct TerminalSignalsToChild {
  struct sigaction old_int {
  }, old_quit{}, old_chld{};
  TerminalSignalsToChild() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
    struct sigaction by_default {};
    by_default.sa_handler = SIG_DFL;
    ::sigaction(SIGCHLD, &by_default, &old_chld);
  }
  ~TerminalSignalsToChild() {
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    ::sigaction(SIGCHLD, &old_chld, nullptr);
  }
};

// Runs the editor on `path` through the shell, the path as the shell's "$1" so that no character
// of it is ever read as shell syntax, and waits for it; true when it exited with status 0.
std::expected<bool, CliError> launch_editor(const Editor& editor, const fs::path& path) {
  TerminalSignalsToChild signals;
  auto child = os::spawn({.argv = {"/bin/sh", "-c", editor_shell_command(editor) + " \"$1\"",
                                   "kestrelle", path.string()},
                          .stdin_mode = os::ChildStdin::Inherit,
                          .stdout_mode = os::ChildOutput::Inherit,
                          .stderr_mode = os::ChildOutput::Inherit,
                          .default_signals = {SIGINT, SIGQUIT, SIGCHLD}});
  if (!child) return fail("Error: Failed to run editor: " + os::errno_message(child.error()));
  // An editor whose status cannot be collected has not been seen to succeed.
  auto waited = os::wait_child(child->pid);
  if (!waited) return fail("Error: Failed to run editor: " + os::errno_message(waited.error()));
  return os::exit_code(*waited) == 0;
}

}  // namespace

CommandResult cmd_edit(Runtime& rt, const Editor& editor, const std::string& target) {
  auto doc = open_document(rt, target);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const ks::core::Ks& core = doc->core;
  const ks::tree::File& file = doc->file;
  base::Bytes& content = doc->content;
  // Nothing the user types could be stored: say so before the editor opens, not at every save.
  if (auto writable = ks::service::check_document_writable(core, file.id); !writable)
    return std::unexpected(cli_error_from_ks_err(writable.error()));

  auto dir = make_temp_folder();
  if (!dir) return std::unexpected(std::move(dir.error()));
  EditScratch scratch{*dir, *dir / edit_file_name(file.name)};
  const std::string shown_path = scratch.file.string();
  {
    const int fd =
        ::open(scratch.file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(couldnt_open_temp(os::IoError::last_os_error()));
    const auto* at = content.data();
    std::size_t left = content.size();
    int err = 0;
    while (left > 0 && err == 0) {
      const ssize_t n = ::write(fd, at, left);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        err = errno;
      } else {
        at += n;
        left -= static_cast<std::size_t>(n);
      }
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0 && errno != EINTR) err = errno;
    if (err != 0) return fail(os::errno_message(err));
  }

  auto edit_base = std::make_shared<EditBase>();
  edit_base->stored = std::move(content);
  auto watch = watch_temp_file(core, file.id, scratch.file, edit_base);
  auto ok = launch_editor(editor, scratch.file);
  if (watch) {
    // Saves the editor made before it exited are stored by now.
    if (auto unwatched = watch->unwatch(); !unwatched)
      print_stderr("file watcher failed to unwatch: " + edit_io_text(unwatched.error()) + "\n");
    watch.reset();
  }
  if (!ok) {
    // What the editor wrote and no autosave stored stays on disk.
    if (!edit_file_is_stored(scratch.file, *edit_base)) {
      print_stderr(ok.error().msg + "\n");
      scratch.keep = true;
      return fail("your copy is kept at " + shown_path);
    }
    return std::unexpected(std::move(ok.error()));
  }

  if (!*ok) {
    const std::string problem = "Your editor indicated a problem, aborting and cleaning up";
    // What the autosaves stored stays stored; a save they could not store stays on disk.
    if (!edit_file_is_stored(scratch.file, *edit_base)) {
      print_stderr(problem + "\n");
      scratch.keep = true;
      return fail("your copy is kept at " + shown_path);
    }
    if (auto removed = scratch.remove(); !removed) {
      print_stderr(problem + "\n");
      return removed;
    }
    return fail(problem);
  }

  if (auto saved = save_temp_file(core, scratch.file, *edit_base, file.id); !saved) {
    print_stderr(base::debug_string(saved.error()) + "\n");
    scratch.keep = true;
    return fail("your copy is kept at " + shown_path);
  }
  print_stdout("Document encrypted and saved. Cleaning up temporary file.\n");
  return scratch.remove();
}

}  // namespace kestrelle
