// `cat`: a document's bytes, unchanged, on standard output. `write`: standard input into a
// document, as it arrives or merged with the version that was read.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "cli/commands.h"
#include "cli/frame.h"
#include "cli/merging_write.h"
#include "cli/output.h"
#include "cli/stream_writes.h"
#include "cli/target.h"
#include "ks/service/document_bodies.h"
#include "ks/service/documents.h"
#include "ks/service/files.h"
#include "ks/service/paths.h"

namespace kestrelle {

CommandResult cmd_cat(Runtime& rt, const std::string& target) {
  auto doc = open_document(rt, target);
  if (!doc) return std::unexpected(std::move(doc.error()));
  const auto& bytes = doc->content;
  int err =
      write_stdout(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  // A reader that has gone (`| head -c1`) has all it wanted: end at once, successfully. Nothing
  // is left to commit, and the core's threads must not be waited for.
  if (err == EPIPE) std::_Exit(0);
  if (err != 0) return fail(std::strerror(err));
  return {};
}

namespace {

constexpr std::size_t kStdinChunk = 512;

std::expected<ssize_t, CliError> stream_read(char* buf, std::size_t n) {
  while (true) {
    const ssize_t got = ::read(STDIN_FILENO, buf, n);
    if (got >= 0) return got;
    if (errno != EINTR) return fail(std::strerror(errno));
  }
}

// Whether standard input has something to read (or has ended) by `until`.
bool stream_input_by(StreamClock::time_point until) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - StreamClock::now());
    pollfd p{STDIN_FILENO, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::clamp<long>(left.count(), 0, 1 << 30)));
    if (n > 0) return true;
    if (n == 0) return false;
    // Any other failure: let the read say what is wrong.
    if (errno != EINTR) return true;
  }
}

// Where a stream goes: the file the target names, or the path of a document that does not exist
// yet. That document is made by the first store, with its content in the same transaction, so a
// write that ends before it stored anything (killed, or failed) leaves no empty document behind.
using StreamTarget = std::variant<ks::tree::File, std::string>;

// The file `target` names, or the path to make; a folder path that names nothing is made at
// once (it takes no content). Only a target that matches nothing is made: an ambiguous id prefix
// or any other failure is an error.
std::expected<StreamTarget, CliError> find_document_or_path(const ks::core::Ks& core,
                                                            const std::string& target) {
  auto found = resolve_target(core, target);
  if (found) return std::move(*found);
  const TargetForm form = classify_target(target);
  if (auto* full = std::get_if<FullId>(&form)) {
    // An id that names nothing cannot say what to call a new file.
    auto again = ks::service::get_file_by_id(core, full->id);
    if (!again && again.error().kind() == ks::KsErrKind::FileNonexistent)
      return fail("cannot create a file using ids");
    return std::unexpected(std::move(found.error()));
  }
  if (auto* prefix = std::get_if<IdPrefix>(&form)) {
    auto files = ks::service::list_metadatas(core);
    if (!files) return std::unexpected(cli_error_from_ks_err(files.error()));
    std::vector<base::Uuid> ids;
    for (const auto& f : *files) ids.push_back(f.id);
    if (count_id_prefix_matches(prefix->prefix, ids) != 0)
      return std::unexpected(std::move(found.error()));
  } else {
    auto by_path = ks::service::get_by_path(core, std::get<PathTarget>(form).path);
    if (by_path) return std::move(*by_path);
    if (by_path.error().kind() != ks::KsErrKind::FileNonexistent)
      return std::unexpected(std::move(found.error()));
  }
  if (!target.ends_with('/')) {
    // Refused now, before any input is taken that could not be stored.
    if (auto creatable = ks::service::check_creatable_at_path(core, target); !creatable)
      return std::unexpected(cli_error_from_ks_err(creatable.error()));
    return target;
  }
  auto made = ks::service::ensure_at_path(core, target);
  if (!made) return std::unexpected(cli_error_from_ks_err(made.error()));
  return std::move(*made);
}

// Without `append` every store writes everything read so far over the document. With it, every
// store puts what arrived since the last store after the document as it stands then, so writers
// appending at once each keep all of their lines.
CommandResult stream_stdin_to_document(const ks::core::Ks& core, const StreamTarget& target,
                                       bool append) {
  std::optional<base::Uuid> id;
  if (const auto* file = std::get_if<ks::tree::File>(&target)) id = file->id;
  if (append && id) {
    // Only to refuse a folder or a file that cannot be read before any input is taken.
    auto present = ks::service::read_document(core, *id, true);
    if (!present) return std::unexpected(cli_error_from_ks_err(present.error()));
  }
  base::Bytes content;     // without append everything read; with it, what no store has put yet
  char buf[kStdinChunk];
  StreamIo io{.now = [] { return StreamClock::now(); },
              .input_by = stream_input_by,
              .read = [&]() -> std::expected<std::size_t, CliError> {
                auto got = stream_read(buf, sizeof buf);
                if (!got) return std::unexpected(std::move(got.error()));
                content.insert(content.end(), buf, buf + *got);
                return static_cast<std::size_t>(*got);
              },
              .write = [&]() -> CommandResult {
                if (!id) {
                  auto made = ks::service::create_document_at_path(
                      core, std::get<std::string>(target), content, append);
                  if (!made) return std::unexpected(cli_error_from_ks_err(made.error()));
                  id = made->id;
                  if (append) content.clear();
                  return {};
                }
                if (append) {
                  if (content.empty()) return {};
                  auto w = ks::service::append_document(core, *id, content);
                  if (!w) return std::unexpected(cli_error_from_ks_err(w.error()));
                  content.clear();
                } else {
                  auto w = ks::service::write_document(core, *id, content);
                  if (!w) return std::unexpected(cli_error_from_ks_err(w.error()));
                }
                // The body this write replaced is named by nothing now (unless the last sync
                // named it): it goes at once rather than at the next sync's clean-up.
                ks::log_and_ignore(ks::service::drop_replaced_bodies(core, *id));
                return {};
              }};
  if (auto streamed = run_stream_writes(io); !streamed) return streamed;
  if (!id) {
    // Nothing arrived: the document asked for is made, empty.
    auto made = ks::service::ensure_at_path(core, std::get<std::string>(target));
    if (!made) return std::unexpected(cli_error_from_ks_err(made.error()));
  }
  return {};
}

// The base file whole, or the system's text for what went wrong. Only a regular file is read:
// a directory or a device would fail half-way or never end.
std::expected<base::Bytes, std::string> read_base_file(const Path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(std::strerror(errno));
  struct stat st {};
  std::string failure;
  if (::fstat(fd, &st) != 0) {
    failure = std::strerror(errno);
  } else if (S_ISDIR(st.st_mode)) {
    failure = std::strerror(EISDIR);
  } else if (!S_ISREG(st.st_mode)) {
    failure = "not a regular file";
  }
  base::Bytes bytes;
  char buf[64 * 1024];
  while (failure.empty()) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = std::strerror(errno);
    } else if (n == 0) {
      break;
    } else {
      bytes.insert(bytes.end(), buf, buf + n);
    }
  }
  ::close(fd);
  if (!failure.empty()) return std::unexpected(std::move(failure));
  return bytes;
}

}  // namespace

std::expected<bool, CliError> write_with_base(const ks::core::Ks& core, const base::Uuid& id,
                                              base::ByteView base, base::ByteView input) {
  auto written = ks::service::write_from_base(core, id, base, input, ks::core::actor::User{});
  if (written) return written->merged;
  if (written.error().kind() != ks::KsErrKind::ReReadRequired)
    return std::unexpected(cli_error_from_ks_err(written.error()));
  auto named = ks::service::get_file_by_id(core, id);
  if (!named) return std::unexpected(cli_error_from_ks_err(named.error()));
  return fail(fmt::format(
      "{} changed since it was read and the changes can't be merged; nothing was written, "
      "read it again and redo the edit",
      named->name));
}

CommandResult cmd_write(Runtime& rt, const std::string& target, bool append,
                        const std::optional<Path>& base) {
  if (base) {
    if (base->empty()) return fail("--base needs the file you read into, e.g. --base=read.md");
    if (append) return fail("--append and --base can't be used together");
  }
  auto core = open_cli_core(rt);
  if (!core) return std::unexpected(core.error());
  if (auto gate = require_account_and_root(*core); !gate) return gate;
  if (!base) {
    auto found = find_document_or_path(*core, target);
    if (!found) return std::unexpected(std::move(found.error()));
    // A folder takes no content, and an input that happens to be empty must not make it look
    // as if it did.
    if (const auto* file = std::get_if<ks::tree::File>(&*found);
        file && ks::model::is_folder(file->file_type))
      return fail(ks::KsErrKind(ks::KsErrKind::FileNotDocument).user_text());
    return stream_stdin_to_document(*core, *found, append);
  }
  auto base_bytes = read_base_file(*base);
  if (!base_bytes)
    return fail(fmt::format("couldn't read {}: {}", base->string(), base_bytes.error()));
  base::Bytes input;
  char buf[64 * 1024];
  while (true) {
    auto got = stream_read(buf, sizeof buf);
    if (!got) return std::unexpected(std::move(got.error()));
    if (*got == 0) break;
    input.insert(input.end(), buf, buf + *got);
  }
  auto file = resolve_target(*core, target);
  if (!file) return std::unexpected(file.error());
  auto written = write_with_base(*core, file->id, *base_bytes, input);
  if (!written) return std::unexpected(std::move(written.error()));
  if (*written) print_stderr("merged with changes made since the read\n");
  return {};
}

}  // namespace kestrelle
